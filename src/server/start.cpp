#include "server/start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>

#include "settings/paths.hpp"
#include "platform/console.hpp"
#include "platform/identity.hpp"
#include "runtime/links.hpp"
#include "runtime/load.hpp"
#include "runtime/runtime.hpp"
#include "server/connection.hpp"
#include "server/identity.hpp"
#include "server/lock.hpp"

namespace zc::server {

namespace {

uint64_t epoch_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The thread that takes SIGTERM, SIGINT and SIGHUP: the first asks for a handover, the later ones
// are taken and dropped, so none of them can end the core in the middle of it.
void termination_thread(std::weak_ptr<runtime::Runtime> weak) {
  (void)platform::wait_for_termination();
  if (auto rt = weak.lock()) {
    rt->restarting.store(true);
    rt->stop_signal.notify();
  }
  for (;;) (void)platform::wait_for_termination();
}

}  // namespace

asio::awaitable<void> serve_client(std::shared_ptr<runtime::Runtime> rt, platform::Fd fd) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) co_return;
  (void)fd.release();
  // The connection fires the runtime's own stop signal; the pointer shares the runtime's life.
  std::shared_ptr<wire::Wakeup> stop(rt, &rt->stop_signal);
  co_await serve_connection(rt, std::move(stop), std::move(socket));
}

Result<void> run_core(ConnectionTask connection) {
  platform::set_daemon_signals();
  // Blocked before any thread exists, so every thread of the core inherits the mask and only the
  // termination thread takes them.
  platform::block_termination_signals();

  const auto& resolved = settings::paths::resolve();
  if (!resolved) return fail(RpcError::internal(resolved.error().message));
  const settings::paths::Paths& paths = *resolved;
  if (auto made = paths.create_dirs(); !made) return fail(RpcError::internal(made.error().message));

  auto lock = take_core_lock(paths.state_dir + "/core.lock", paths.socket);
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return {};
  const platform::Fd core_lock = std::move(**lock);

  // The socket is owned before anything else changes: a core of another state folder on the same
  // path must not touch this folder's holders before it fails.
  auto listener = platform::listen_socket(paths.socket, platform::socket_lock_path(paths.socket));
  if (!listener) return fail(RpcError::internal(listener.error().message()));

  auto identity = load_identity(paths.state_dir, usable_machine_id(platform::machine_id()), epoch_ms());
  if (!identity) return fail(std::move(identity.error()));

  auto loaded = runtime::load(paths, identity->id, identity->name);
  if (!loaded) return fail(std::move(loaded.error()));
  std::shared_ptr<runtime::Runtime> rt = std::move(*loaded);

  if (!runtime::start_thread(termination_thread, std::weak_ptr<runtime::Runtime>(rt)))
    return fail(RpcError::internal("cannot start the signal thread"));

  Result<void> result;
  {
    asio::io_context io(1);
    asio::co_spawn(io, serve(std::move(*listener), rt, std::move(connection)),
                   [&](std::exception_ptr thrown, Result<void> r) {
                     result = thrown ? fail(RpcError::internal("the main task failed")) : std::move(r);
                     io.stop();
                   });
    io.run();
    // Blocking work still in flight would post its completion to this run time once it is gone;
    // it ends here, while its completions can still be queued (and dropped with the rest).
    if (rt->blocking) {
      rt->blocking->stop();
      rt->blocking->join();
    }
    // Leaving the block drops every task still waiting (connections, background loops).
  }
  rt.reset();
  return result;
}

}  // namespace zc::server
