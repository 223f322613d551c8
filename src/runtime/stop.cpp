// Telling every holder the core knows what becomes of its programs when the core ends, and the
// periodic retry of the holders it lost touch with.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/console.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"
#include "platform/stdio.hpp"
#include "runtime/live.hpp"

namespace zc::runtime {

namespace hp = holder::proto;

namespace {

// Hello, the stop word, then everything the holder says thrown away until it closes (or the
// watchdog ends the exchange).
void stop_unlinked(Runtime& rt, const std::string& pipe_name, const std::string& stop_frame) {
  auto pipe = platform::open_pipe(pipe_name);
  if (!pipe) return;
  auto [done_tx, done_rx] = oneshot<std::monostate>();
  if (!start_thread(pipe_watchdog, std::move(done_rx), *pipe, rt.hooks.stop_wait)) return;
  if (!write_whole(*pipe, hp::encode_hello()) || !write_whole(*pipe, stop_frame)) return;
  char buf[8192];
  for (;;) {
    auto n = platform::pipe_read(*pipe, buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

void stop_holders(const std::shared_ptr<Runtime>& rt, bool shutdown) {
  std::lock_guard start(rt->holder_start_lock);
  const std::string stop_frame = hp::encode_stop(shutdown);
  // Each notice with the socket of its holder.
  std::vector<std::pair<QueueReceiver<std::monostate>, std::string>> notices;
  {
    auto s = rt->lock();
    // A history read cut short by the stop leaves the program's view scrolled up otherwise.
    for (auto& [id, live] : s->lives)
      if (std::optional<std::string> bytes = std::exchange(live->stitch_undo, std::nullopt))
        (void)queue_input(*s, id, *bytes);
    for (HolderLink& l : s->holders) {
      l.frames.send(stop_frame);
      if (l.closed_wait) {
        notices.emplace_back(std::move(*l.closed_wait), l.pipe_name);
        l.closed_wait.reset();
      }
    }
  }
  if (shutdown) {
    std::map<std::string, std::string> unlinked;
    {
      auto s = rt->lock();
      unlinked.swap(s->unlinked_holders);
    }
    for (const auto& [instance, pipe_name] : unlinked) stop_unlinked(*rt, pipe_name, stop_frame);
  }
  // A notice, or the link's end, ends each wait early.
  for (auto& [notice, pipe_name] : notices) {
    auto [got, value] = notice.receive_blocking(Clock::now() + rt->hooks.stop_wait);
    // A holder that did not acknowledge may still run its programs: its link broke, or it reads
    // the stop only after everything queued before it (a burst of starts). Told on a connection
    // of its own, it hears at once; one that is gone refuses the connection.
    if (shutdown && got != Got::Value && !pipe_name.empty()) stop_unlinked(*rt, pipe_name, stop_frame);
  }
}

void retry_unlinked_holders(const std::shared_ptr<Runtime>& rt) {
  std::map<std::string, std::string> unlinked;
  {
    auto s = rt->lock();
    unlinked = s->unlinked_holders;
  }
  for (const auto& [instance, pipe_name] : unlinked) {
    std::lock_guard start(rt->holder_start_lock);
    if (is_stopping(*rt)) return;
    {
      // A stop or another pass may have dealt with it meanwhile.
      auto s = rt->lock();
      auto it = s->unlinked_holders.find(instance);
      if (it == s->unlinked_holders.end() || it->second != pipe_name) continue;
    }
    auto pipe = platform::open_pipe(pipe_name);
    if (!pipe) {
      if (pipe.error().code != platform::SysErrc::no_such_socket) continue;
      // Nothing serves its socket any more: the holder is gone, and so are its programs.
      auto s = rt->lock();
      s->unlinked_holders.erase(instance);
      lose_holder(*rt, *s, instance, false);
      continue;
    }
    if (holder_handshake(rt, std::move(*pipe), false, pipe_name, std::nullopt)) {
      // The handshake forgets the Welcome's instance; an entry load keyed by the socket (no
      // Welcome then) must go too, or every pass would link that holder again.
      rt->lock()->unlinked_holders.erase(instance);
      platform::log_line("core: lost the link to holder " + instance + ", reconnected");
    }
  }
}

asio::awaitable<void> unlinked_holders_task(std::shared_ptr<Runtime> rt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(rt->hooks.unlinked_retry);
    co_await timer.async_wait(asio::use_awaitable);
    bool any;
    {
      auto s = rt->lock();
      any = !s->unlinked_holders.empty();
    }
    if (!any) continue;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<Result<void>()> pass = [rt]() -> Result<void> {
      retry_unlinked_holders(rt);
      return {};
    };
    (void)co_await on_blocking_pool(*rt, std::move(pass));
  }
}

}  // namespace zc::runtime
