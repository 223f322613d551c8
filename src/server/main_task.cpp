#include "server/main_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>

#include "platform/console.hpp"
#include "runtime/live.hpp"
#include "server/dispatch.hpp"
#include "remote/session.hpp"
#include "runtime/foreground.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"
#include "runtime/runtime.hpp"
#include "tools/notes/notes.hpp"
#include "platform/stdio.hpp"

namespace zc::server {

namespace {

constexpr auto kKeptPause = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Long enough for the paste gap of any usual program; a longer one is cut as before.
constexpr auto kTypingWait = std::chrono::seconds(6);
constexpr auto kTypingPoll = std::chrono::milliseconds(10);

// What the accept loop and the task that waits for the stop signal share; the stop cancels
// whatever the loop waits on, so it is seen at once.
struct Listening {
  explicit Listening(const asio::any_io_executor& ex) : socket(ex), pause(ex) {}
  asio::posix::stream_descriptor socket;
  asio::steady_timer pause;
  bool stopped = false;
};

asio::awaitable<void> watch_stop(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Listening> l) {
  co_await rt->stop_signal.wait();
  l->stopped = true;
  std::error_code ignored;
  l->socket.cancel(ignored);
  l->pause.cancel();
}

// Accept failures that say nothing about the listening socket itself; the platform's own list
// leaves out EPROTO, which the core retries as well.
bool transient(const platform::SysError& e) {
  return e.code == platform::SysErrc::retry || e.code == platform::SysErrc::foreign_peer || e.err == EPROTO;
}

// Inputs that have begun typing finish before the holders are handed over: a text whose submit
// key never came would stay in the program's input line, and the next text would be glued to it.
// No new input starts typing once the restart is asked for.
asio::awaitable<void> finish_typing(std::shared_ptr<runtime::Runtime> rt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = runtime::Clock::now() + kTypingWait;
  // An input whose turn has come answers its refusal before the core goes, so that its caller is
  // told it was not typed rather than cut off.
  auto typing = [&] {
    auto s = rt->lock();
    return std::ranges::any_of(s->lives, [](const auto& e) {
      return e.second->typing.holding || (e.second->input_lock && e.second->input_lock->busy());
    });
  };
  while (typing() && runtime::Clock::now() < deadline) {
    timer.expires_after(kTypingPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> kept_loop_task(std::shared_ptr<runtime::Runtime> rt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A core start is no loss of its own: the kept terminals waiting then get their shells at once,
  // whatever back-off their last loss set.
  for (bool first = true;; first = false) {
    co_await runtime::recover_kept_terminals(rt, first);
    timer.expires_after(kKeptPause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<void>> serve(platform::Listener listener, std::shared_ptr<runtime::Runtime> rt,
                                    ConnectionTask connection) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<Listening>(ex);
  // The listener keeps the socket's lock; only the fd moves to Asio.
  l->socket.assign(listener.release_socket().release());
  l->socket.non_blocking(true);

  rt->local_call = &local_call;
  rt->method_facts = &method_facts;
  asio::co_spawn(ex, kept_loop_task(rt), asio::detached);
  // Only the first serve of a process finds the watcher's receiver.
  if (auto notes = tools::notes::take_receiver(*rt))
    asio::co_spawn(ex, tools::notes::watch_children(rt, std::move(*notes)), asio::detached);
  remote::start_links(ex, rt);
  asio::co_spawn(ex, runtime::foreground_poll_task(rt), asio::detached);
  asio::co_spawn(ex, runtime::deferred_save_task(rt), asio::detached);
  asio::co_spawn(ex, runtime::unlinked_holders_task(rt), asio::detached);
  asio::co_spawn(ex, watch_stop(rt, l), asio::detached);

  while (!l->stopped) {
    std::error_code ec;
    co_await l->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (l->stopped) break;
    if (ec) co_return fail(RpcError::internal(ec));
    auto accepted = platform::accept_peer_fd(l->socket.native_handle());
    if (accepted) {
      asio::co_spawn(ex, connection(rt, std::move(*accepted)), asio::detached);
      continue;
    }
    if (accepted.error().err == EAGAIN || accepted.error().err == EWOULDBLOCK) continue;
    if (!transient(accepted.error())) co_return fail(RpcError::internal(accepted.error().message()));
    if (accepted.error().code == platform::SysErrc::foreign_peer) continue;
    l->pause.expires_after(kAcceptRetry);
    co_await l->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Handed over: the programs run on in their holders, and the next core (started by a holder's
  // watchdog) adopts them from the snapshots and the registry left behind.
  if (rt->restarting.load()) {
    co_await finish_typing(rt);
    runtime::hand_over(rt);
  }
  if (auto flushed = co_await runtime::await_persisted(*rt); !flushed)
    platform::log_line("core: final registry flush failed: " + flushed.error().message);
  co_return Result<void>{};
}

}  // namespace zc::server
