// The holder's start and end: signals, the state folders, the listening socket, the threads that
// end it (termination signals, the watchdog) and the accept loop.
#include "holder/holder.hpp"

#include <cstdlib>
#include <thread>

#include "settings/paths.hpp"
#include "holder/link.hpp"
#include "holder/programs.hpp"
#include "holder/watchdog.hpp"
#include "platform/console.hpp"
#include "platform/identity.hpp"
#include "platform/stdio.hpp"

namespace zc::holder {


void exit_holder(HolderState& s, const Locked& held) {
  end_all_sessions(s, held);
  if (s.listener) s.listener->remove_files();
  platform::exit_now(0);
}

void exit_holder(HolderState& s) {
  Locked lk = s.lock();
  exit_holder(s, lk);
}

void exit_when_empty(HolderState& s) {
  if (!s.exit_when_empty.load()) return;
  Locked lk = s.lock();
  if (s.terminals.empty()) exit_holder(s, lk);
}

Result<void> main(const std::string& socket) {
  if (platform::is_watcher()) platform::run_watcher();
  // Every program's reader thread hands its chunks to a link's writer thread; with a heap per
  // reader the freed chunks stayed resident, about 0.7 MiB per terminal beyond its kept output.
  platform::share_one_heap();
  platform::set_daemon_signals();
  // Termination requests end the held sessions too; they are taken by one thread.
  platform::block_termination_signals();

  const auto& paths = settings::paths::resolve();
  if (!paths) return fail(paths.error());
  if (auto r = paths->create_dirs(); !r) return fail(r.error());

  auto listener = platform::listen_socket(socket, platform::socket_lock_path(socket));
  if (!listener) return fail(RpcError::internal(socket + ": " + listener.error().message()));
  // Lives as long as the process: threads that end the holder remove its files.
  const platform::Listener* listener_ptr = new platform::Listener(std::move(*listener));

  (void)proto::build_text();  // fixed now, before the file can be replaced
  auto state = std::make_shared<HolderState>();
  state->instance = platform::random_hex();
  state->state_dir = paths->state_dir;
  state->socket = socket;
  state->grace = parse_grace(std::getenv("ZC_HOLDER_GRACE_MS"));
  state->listener = listener_ptr;
  state->forker = std::make_shared<ForkThread>();
  state->lost_at = Clock::now();
  start_watcher(state);

  std::thread([state] {
    (void)platform::wait_for_termination();
    exit_holder(*state);
  }).detach();

  WatchdogHooks hooks;
  const std::string log_path = paths->state_dir + "/core.log";
  // The executable as it was at start; after an update the same path names the new build.
  auto exe = platform::current_exe();
  hooks.start_core = [exe, log_path, dirs = *paths]() -> Result<void> {
    if (auto made = dirs.create_dirs(); !made) return fail(made.error());
    if (!exe) return fail(RpcError::internal(exe.error().message()));
    if (auto r = platform::spawn_detached(*exe, {"serve"}, log_path); !r) return fail(RpcError::internal(r.error().message()));
    return {};
  };
  hooks.exit = [st = state.get()](const Locked& held) { exit_holder(*st, held); };
  hooks.log = platform::log_line;
  std::thread(core_watchdog, state, std::move(hooks)).detach();

  for (;;) {
    auto conn = platform::accept_peer(*listener_ptr);
    if (!conn) {
      if (conn.error().code == platform::SysErrc::retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (conn.error().code == platform::SysErrc::foreign_peer) continue;
      // The holder ends here: so do the programs it holds.
      Locked lk = state->lock();
      end_all_sessions(*state, lk);
      return fail(RpcError::internal(conn.error().message()));
    }
    std::thread(serve_core, state, std::move(*conn)).detach();
  }
}

}  // namespace zc::holder
