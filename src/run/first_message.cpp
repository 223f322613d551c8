// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A template run's first message: typed once the program is ready, tagged with where to answer,
// and when it cannot go in, why, kept in the terminal's record.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/address.hpp"
#include "run/refusals.hpp"
#include "run/run.hpp"
#include "run/tags.hpp"
#include "run/typing.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

namespace {

using runtime::Clock;
using runtime::Runtime;
using runtime::Terminal;

// How long output must rest before a quiet-ready program counts as ready, and how often that and
// a settle refusal are looked at again.
constexpr auto kQuietFor = std::chrono::milliseconds(800);
constexpr auto kRecheck = std::chrono::milliseconds(100);

constexpr const char* kExitedFirst = "it exited before it was ready";

const Terminal* find(const runtime::RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  return it == s.registry.terminals.end() ? nullptr : &it->second;
}

bool running(const runtime::RuntimeState& s, uint32_t id) {
  const Terminal* t = find(s, id);
  return t && t->live();
}

std::string look_then_send(std::string_view first, const std::string& address) {
  return std::string(first) + "; check its screen (zc read " + address + "), then zc send " + address;
}

asio::awaitable<void> pause(asio::steady_timer& timer) {
  timer.expires_after(kRecheck);
  co_await timer.async_wait(asio::use_awaitable);
}

// The reason it was not ready, or none once it is (or has ended, which the ready point reports).
asio::awaitable<std::optional<std::string>> until_quiet(Runtime& rt, uint32_t id, Clock::time_point deadline,
                                                        asio::steady_timer& timer) {
  for (;;) {
    {
      auto s = rt.lock();
      const runtime::Live* live = s->lives.find(id);
      if (live && live->last_output && Clock::now() - *live->last_output >= kQuietFor) co_return std::nullopt;
      if (!running(*s, id)) co_return std::nullopt;
    }
    if (Clock::now() >= deadline)
      co_return look_then_send("its output never went quiet", base::format_address(id));
    co_await pause(timer);
  }
}

asio::awaitable<std::optional<std::string>> until_reported(Runtime& rt, uint32_t id, Clock::time_point deadline) {
  for (;;) {
    const uint64_t seen = rt.changed.generation();
    {
      auto s = rt.lock();
      const Terminal* t = find(*s, id);
      if (!t || !t->live()) co_return kExitedFirst;
      if (t->reported) co_return std::nullopt;
      if (Clock::now() >= deadline)
        co_return look_then_send("it never reported its status, so it may be showing a dialog",
                                 base::format_address(id));
    }
    co_await rt.changed.wait(seen, deadline);
  }
}

api::FirstMessage not_sent(Runtime& rt, uint32_t id, std::string reason) {
  api::FirstMessage out{false, std::nullopt, std::move(reason), std::nullopt};
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  if (it != s->registry.terminals.end()) {
    it->second.first_message = out;
    runtime::persist_registry(rt, *s);
  }
  return out;
}

}  // namespace

asio::awaitable<api::FirstMessage> deliver_first_message(std::shared_ptr<Runtime> rt, uint32_t id, std::string text,
                                                         std::optional<std::string> caller, bool ready_quiet,
                                                         std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Plain statements: g++ 12 loses a co_await's result inside a conditional expression.
  std::optional<std::string> unready;
  if (ready_quiet)
    unready = co_await until_quiet(*rt, id, deadline, timer);
  else
    unready = co_await until_reported(*rt, id, deadline);
  if (unready) co_return not_sent(*rt, id, std::move(*unready));
  if (!running(*rt->lock(), id)) co_return not_sent(*rt, id, kExitedFirst);

  const std::string tagged = tag_message(*rt, caller, id, std::move(text), true);
  for (;;) {
    auto typed = co_await send_text(rt, id, tagged, std::nullopt, false, true);
    if (typed) co_return api::FirstMessage{true, typed->started, std::nullopt, typed->turn};
    // Still settling, or a person is half-way through a line: both pass, so try again.
    const bool passing = is_settle_refusal(typed.error()) || is_person_typing_refusal(typed.error());
    if (passing && Clock::now() < deadline) {
      co_await pause(timer);
      continue;
    }
    co_return not_sent(*rt, id, typed.error().message + "; " + typed.error().hint);
  }
}

}  // namespace zc::run
