#include "runtime/saved_screen.hpp"

#include <cerrno>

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

Result<void> ensure_screens_dir(const std::string& state_dir) {
  const std::string dir = state_dir + "/screens";
  // Made only when nothing is there: a dangling link is refused like any other.
  auto made = platform::check_own_dir(dir);
  if (!made && made.error().code == platform::SysErrc::os && made.error().err == ENOENT)
    made = platform::ensure_own_dir(dir);
  if (made) return {};
  if (made.error().code != platform::SysErrc::not_private) return fail(RpcError::internal(made.error().message()));
  return fail(RpcError::app("unavailable", platform::naming_refusal(dir, std::move(made.error())).message(),
                            "remove it; the core makes a folder of its own there"));
}

bool screens_dir_ours(const std::string& state_dir) {
  return platform::check_own_dir(state_dir + "/screens").has_value();
}

std::optional<std::string> saved_screen_text(const std::string& state_dir, const std::string& config_file,
                                             std::uint32_t id) {
  if (!screens_dir_ours(state_dir)) return std::nullopt;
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
  if (!ensure_screens_dir(state_dir)) return false;
  return platform::write_atomic(screen_snapshot_path(state_dir, id), bytes).has_value();
}

}  // namespace zc::runtime
