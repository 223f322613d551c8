/*
 * Stores a terminal's last screen as a file and reads it back as text, with an optional mark
 * behind the snapshot bytes. The mark is parsed from the end: mark_text finds it by its closing
 * magic and length, screen_mark checks its three fields, and snapshot_part cuts it off only when
 * both accept it, so other content passes through whole. Reading checks the folder first and
 * yields nothing if that fails, while writing creates a missing folder.
 */
#include "runtime/saved_screen.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/address.hpp"
#include "settings/config.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::runtime {

namespace {
// A snapshot is at most the history limit's worth of rows plus the screens; anything far beyond
// that is not one of ours.
constexpr std::uint64_t kMaxFile = std::uint64_t{1} << 30;

// The mark is "<holder> <pid> <at>", then its length in two bytes (little-endian), then this.
constexpr std::string_view kMarkMagic = "zcmark01";
constexpr size_t kMarkMax = 200;

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a 5 is accepted and gives exactly UINT64_MAX; a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The mark's text and where it begins, when the content ends with one.
std::optional<std::pair<std::string_view, size_t>> mark_text(std::string_view file) {
  if (file.size() < kMarkMagic.size() + 2 || !file.ends_with(kMarkMagic)) return std::nullopt;
  // A 1000-byte snapshot with a 9-byte text makes a 1019-byte file: the length sits at 1009 and
  // the text starts at 1000.
  const size_t len_at = file.size() - kMarkMagic.size() - 2;
  // Through unsigned char, because a byte such as 0xC8 (200) would be negative where char is
  // signed.
  const size_t len = static_cast<unsigned char>(file[len_at]) | (static_cast<size_t>(static_cast<unsigned char>(file[len_at + 1])) << 8);
  // The second test keeps the subtraction below from wrapping when the length claims more bytes
  // than come before it.
  if (len > kMarkMax || len > len_at) return std::nullopt;
  return std::pair{file.substr(len_at - len, len), len_at - len};
}
}  // namespace

std::string screen_snapshot_path(const std::string& state_dir, std::uint32_t id) {
  return state_dir + "/screens/" + base::format_address(id) + ".snap";
}

Result<void> ensure_screens_dir(const std::string& state_dir) {
  const std::string dir = state_dir + "/screens";
  // Made only when nothing is there: a dangling link is refused like any other.
  auto made = platform::check_own_dir(dir);
  if (!made && made.error().code == platform::SysErrc::os && made.error().err == ENOENT)
    made = platform::ensure_own_dir(dir);
  if (made) return {};
  // Only a refused folder carries advice the user can act on; other system errors are reported as
  // internal.
  if (made.error().code != platform::SysErrc::not_private) return fail(RpcError::internal(made.error().message()));
  return fail(RpcError::app("unavailable", platform::naming_refusal(dir, std::move(made.error())).message(),
                            "remove it; the core makes a folder of its own there"));
}

bool screens_dir_ours(const std::string& state_dir) {
  return platform::check_own_dir(state_dir + "/screens").has_value();
}

std::optional<std::string> saved_screen_text(const std::string& state_dir, const std::string& config_file,
                                             std::uint32_t id) {
  // Checked before the path is used, so the read does not go through a link standing in the
  // folder's place.
  if (!screens_dir_ours(state_dir)) return std::nullopt;
  auto bytes = platform::read_own_file(screen_snapshot_path(state_dir, id), kMaxFile);
  if (!bytes) return std::nullopt;
  auto e = vt::snapshot::restore(snapshot_part(*bytes), settings::config::history_bytes(config_file));
  if (!e) return std::nullopt;
  return e->plain_text();
}

std::optional<std::string> screen_text(const vt::Emulator* live, const std::string& state_dir,
                                       const std::string& config_file, std::uint32_t id) {
  if (live) return live->plain_text();
  return saved_screen_text(state_dir, config_file, id);
}

bool write_snapshot_file(const std::string& state_dir, std::uint32_t id, std::string_view bytes) {
  if (!ensure_screens_dir(state_dir)) return false;
  return platform::write_atomic(screen_snapshot_path(state_dir, id), bytes).has_value();
}

std::string marked_snapshot(std::string snapshot, const ScreenMark& mark) {
  const std::string text = mark.holder + " " + std::to_string(mark.pid) + " " + std::to_string(mark.at);
  snapshot += text;
  // Low byte first, as mark_text reads it: a 9-byte text is stored as 9, then 0.
  snapshot += static_cast<char>(text.size() & 0xFF);
  snapshot += static_cast<char>(text.size() >> 8);
  snapshot += kMarkMagic;
  return snapshot;
}

std::optional<ScreenMark> screen_mark(std::string_view file) {
  auto found = mark_text(file);
  if (!found) return std::nullopt;
  std::string_view text = found->first;
  const size_t a = text.find(' ');
  // Without a first space `a` is npos, and npos + 1 would wrap to 0 and search from the start
  // again.
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos || a == 0) return std::nullopt;
  auto pid = decimal(text.substr(a + 1, b - a - 1));
  // Takes all that follows the second space, so a further space or field makes the number invalid
  // and the mark is refused.
  auto at = decimal(text.substr(b + 1));
  // A pid beyond 32 bits is refused here, as the cast below would silently shorten it.
  if (!pid || !at || *pid > UINT32_MAX) return std::nullopt;
  return ScreenMark{std::string(text.substr(0, a)), static_cast<std::uint32_t>(*pid), *at};
}

std::string_view snapshot_part(std::string_view file) {
  if (screen_mark(file)) return file.substr(0, mark_text(file)->second);
  return file;
}

}  // namespace zc::runtime
