// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/send.hpp"

#include "base/address.hpp"
#include "run/refusals.hpp"
#include "run/tags.hpp"
#include "run/typing.hpp"
#include "run/wait.hpp"
#include "run/wait_engine.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

using runtime::Terminal;

namespace {

// What a sent text leaves behind for later waits and notes: the caller told its parent, the
// working target's message mark, the caller's send turn. State locked.
void record_send(runtime::Runtime& rt, runtime::RuntimeState& s, const std::optional<std::string>& caller,
                 uint32_t target, const TypedText& typed) {
  const std::string target_address = base::format_address(target);
  Terminal* from = nullptr;
  if (caller)
    if (auto cid = base::parse_address(*caller)) {
      auto it = s.registry.terminals.find(*cid);
      if (it != s.registry.terminals.end()) from = &it->second;
    }
  if (from && from->parent == target_address && !from->told_parent) {
    from->told_parent = true;
    runtime::persist_registry(rt, s);
  }
  if (typed.status == "working") {
    std::optional<std::string> sender;
    if (from)
      sender = from->address;
    else if (caller && caller->find('/') != std::string::npos)
      sender = *caller;
    s.lives[target].message_mark.emplace(std::move(sender));
    rt.changed.notify();
  }
  if (caller) s.lives[target].last_sends[*caller] = typed.turn;
}

}  // namespace

asio::awaitable<Result<api::SendResult>> terminal_send(std::shared_ptr<runtime::Runtime> rt,
                                                       api::SendParams p) {
  // Checked on every send, with or without `wait`, before the target.
  auto timeout = wait_timeout(*rt, p.timeout);
  if (!timeout) co_return fail(std::move(timeout.error()));
  auto id = runtime::resolve_own_target(*rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  std::string text = tag_message(*rt, p.caller, *id, std::move(p.text), false);
  std::optional<std::string> expected;
  if (p.only_if) expected = *p.only_if == api::IdleOrWorking::Idle ? "idle" : "working";
  // The send's time-out is also how long it may wait for room in a program's unread input.
  auto typed = co_await send_text(rt, *id, std::move(text), std::move(expected), p.force, false,
                                  std::chrono::duration_cast<runtime::Clock::duration>(*timeout));
  if (!typed) co_return fail(std::move(typed.error()));
  record_send(*rt, *rt->lock(), p.caller, *id, *typed);
  runtime::mark_news_seen(*rt, p.caller, *id);
  api::SendResult out{typed->status, typed->turn, typed->started, std::nullopt};
  if (p.wait) {
    // A program that reports status and did not start has no turn of this send to wait for.
    if (typed->started == false)
      out.wait = snapshot_result(*rt, *id, false, api::WaitReason::NotStarted, CurrentWord{});
    else
      out.wait = co_await wait_one(rt, *id, p.caller, WaitFor{typed->turn, std::nullopt, *timeout});
  }
  if (auto w = co_await runtime::await_persisted(*rt, runtime::Saving::look); !w) co_return fail(std::move(w.error()));
  co_return out;
}

}  // namespace zc::run
