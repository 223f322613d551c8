#include "runtime/saved_screen.hpp"

#include "base/address.hpp"
#include "base/config.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::runtime {

namespace {
// A snapshot is at most the history limit's worth of rows plus the screens; anything far beyond
// that is not one of ours.
constexpr std::uint64_t kMaxFile = std::uint64_t{1} << 30;
}  // namespace

std::string screen_snapshot_path(const std::string& state_dir, std::uint32_t id) {
  return state_dir + "/screens/" + base::format_address(id) + ".snap";
}

std::optional<std::string> saved_screen_text(const std::string& state_dir, const std::string& config_file,
                                             std::uint32_t id) {
  auto bytes = platform::read_own_file(screen_snapshot_path(state_dir, id), kMaxFile);
  if (!bytes) return std::nullopt;
  auto e = vt::snapshot::restore(*bytes, base::config::history_bytes(config_file));
  if (!e) return std::nullopt;
  return e->plain_text();
}

std::optional<std::string> screen_text(const vt::Emulator* live, const std::string& state_dir,
                                       const std::string& config_file, std::uint32_t id) {
  if (live) return live->plain_text();
  return saved_screen_text(state_dir, config_file, id);
}

bool write_snapshot_file(const std::string& state_dir, std::uint32_t id, std::string_view bytes) {
  const std::string dir = state_dir + "/screens";
  if (!platform::ensure_own_dir(dir)) return false;
  return platform::write_atomic(screen_snapshot_path(state_dir, id), bytes).has_value();
}

}  // namespace zc::runtime
