// Reaching the session's core: open its socket, explain a core that exists but cannot be used, and
// start one when none answers.
#include <string>
#include <thread>

#include "cli/client.hpp"
#include "platform/client_process.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/saved_screen.hpp"

namespace zc::cli::client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStartPollEvery{10};
constexpr uint64_t kLockFileLimit = 64 * 1024;

bool is_access_error(const platform::SysError& e) {
  // A core that runs as another user: its folder or socket shuts us out, or it answers as a uid
  // this client does not trust.
  return e.code == platform::SysErrc::access_denied || e.code == platform::SysErrc::foreign_peer;
}

RpcError access_error(const platform::SysError& e) {
  return unavailable("the core exists but this process cannot access its socket: " + e.message(),
                     "stop it as its user, then run 'zc server start' as yourself");
}

// A core of this session that listens at another socket path than this shell computes.
std::optional<RpcError> core_elsewhere(const settings::paths::Paths& paths) {
  auto text = platform::read_own_file(paths.state_dir + "/core.lock", kLockFileLimit);
  if (!text || text->empty() || same_path(*text, paths.socket)) return std::nullopt;
  if (!connect_existing(*text)) return std::nullopt;
  return unavailable("the core listens at " + *text + ", but this shell looks at " + paths.socket,
                     "XDG_RUNTIME_DIR or ZC_SOCKET differs from where the core started; set ZC_SOCKET to the first "
                     "path");
}

// A root client would make a core, and folders, that the owner of these folders could not use.
// A folder not made yet is judged by the nearest one above it that exists.
std::optional<RpcError> root_guard(const settings::paths::Paths& paths) {
  if (platform::effective_uid() != 0) return std::nullopt;
  for (std::string dir : {paths.state_dir, platform::parent_dir(paths.socket)}) {
    for (;;) {
      if (dir.empty()) break;
      auto owner = platform::owner_uid(dir);
      if (owner) {
        if (*owner != 0)
          return unavailable("refusing to start a root core in " + dir + ", which belongs to uid " +
                                 std::to_string(*owner) + ": that user could not use it",
                             "run zc as that user");
        break;
      }
      if (owner.error() != std::errc::no_such_file_or_directory || dir == "/")
        return unavailable("cannot check who owns " + dir + ": " + owner.error().message(), "run zc as that user");
      dir = platform::parent_dir(dir);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Connection> connect_existing(const std::string& socket) {
  auto conn = platform::open_pipe(socket);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

RpcError open_error(const platform::SysError& e) {
  if (is_access_error(e)) return access_error(e);
  return unavailable("the core is not reachable: " + e.message(), "run 'zc server start'");
}

Result<Connection> pipe_access_error(const std::string& socket) {
  auto conn = platform::open_pipe(socket);
  if (conn) return std::move(*conn);
  return fail(open_error(conn.error()));
}

Result<Connection> connect_or_start(const settings::paths::Paths& paths, bool force_start) {
  auto conn = platform::open_pipe(paths.socket);
  if (conn) return std::move(*conn);
  if (is_access_error(conn.error())) return fail(access_error(conn.error()));
  if (auto elsewhere = core_elsewhere(paths)) return fail(std::move(*elsewhere));
  if (!force_start) {
    if (auto refused = root_guard(paths)) return fail(std::move(*refused));
  }
  // A core does not start over a screens folder that is not ours: say why now rather than wait.
  if (platform::entry_exists(paths.state_dir + "/screens")) {
    if (auto screens = runtime::ensure_screens_dir(paths.state_dir); !screens) return fail(std::move(screens.error()));
  }
  if (auto started = runtime::spawn_detached(paths, {"serve"}, "core.log"); !started)
    return fail(unavailable("cannot start core: " + started.error().message));
  // Several clients may start a core at once: one wins the lock, the others end at once, and every
  // client reaches the winner here.
  const auto deadline = Clock::now() + limits().start;
  for (;;) {
    if (auto up = platform::open_pipe(paths.socket)) return std::move(*up);
    if (Clock::now() >= deadline) return fail(unavailable("core did not start within 5 s"));
    std::this_thread::sleep_for(kStartPollEvery);
  }
}

}  // namespace zc::cli::client
