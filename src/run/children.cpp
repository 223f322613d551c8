// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/children.hpp"

#include <algorithm>

#include "base/address.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "run/wait_engine.hpp"

namespace zc::run {

namespace {

using api::WaitReason;
using api::WaitResult;
using runtime::Clock;
using runtime::Runtime;
using runtime::Terminal;

// The text form is what children_of compares with each record's `parent` and what the answer
// carries as its terminal.
std::string parent_text(const runtime::ParentRef& p) {
  if (const auto* local = std::get_if<runtime::LocalParent>(&p)) return local->address;
  return std::get<runtime::RemoteParent>(p).target;
}

// One look at the children: what the wait answers now, if anything.
struct Look {
  std::vector<Child> children;
  // Two layers: the outer optional tells whether a mark was there, the inner one is what goes into
  // `from` and may be empty. A mark with no name in it still ends the wait.
  std::optional<std::optional<std::string>> mark;  // a message mark taken at this look
};

WaitResult parent_result(const std::string& parent, bool ended, WaitReason reason) {
  WaitResult r;
  r.terminal = parent;
  r.ended = ended;
  r.reason = reason;
  return r;
}

}  // namespace

runtime::Cores cores_of(const Runtime& rt, const runtime::RuntimeState& s) {
  runtime::Cores c;
  c.name = rt.core_name;
  c.id = rt.core_id;
  for (const api::Machine& m : s.machines) c.machines.emplace_back(m.name, m.id);
  for (const auto& [id, peer] : s.peers) c.peers.emplace_back(peer.name, id);
  return c;
}

std::vector<Child> children_of(std::string_view parent, const runtime::TerminalMap& map) {
  std::vector<Child> out;
  for (const auto& [id, t] : map)
    if (t.parent && *t.parent == parent) out.push_back({id, t});
  return out;
}

bool child_running(const Terminal& t) {
  return t.live() && (t.pid || !t.reason || *t.reason == runtime::EndReason::SpawnPending);
}

// A running child that has never reported counts as working, so a program that reports no status
// holds a wait for all until it ends. One that has reported, is past its first task turn and has
// the state "idle" does not.
bool child_working(const Terminal& t) {
  if (!child_running(t)) return false;
  return !t.reported || t.first_task_turn || (t.status && t.status->state == "working");
}

// For the parent, with seen 3 and noted 5, news 5 is nothing new and news 6 is. For others, a
// child at 4 when the wait began needs 5; a child that appeared later has no baseline entry, so
// its first news counts.
bool NewsRule::has_news(const Child& c) const {
  const Terminal& t = c.record;
  if (caller_is_parent) return t.news > std::max(t.seen, t.noted);
  if (baseline) {
    auto it = baseline->find(c.id);
    if (it != baseline->end()) return t.news > it->second;
  }
  return t.news > 0;
}

// The first-turn exception needs a running child: one that ended during that turn is still
// reported.
bool NewsRule::reportable(const Child& c) const {
  return has_news(c) && !(child_running(c.record) && c.record.first_task_turn);
}

asio::awaitable<Result<WaitResult>> wait_children(std::shared_ptr<Runtime> rt, api::WaitParams p, api::Children mode,
                                                  std::chrono::nanoseconds timeout, bool several_machines) {
  Result<runtime::ParentRef> parent_ref = [&] {
    auto s = rt->lock();
    return runtime::resolve_parent(s->registry.terminals, p.terminal, p.caller, cores_of(*rt, *s));
  }();
  if (!parent_ref) co_return fail(std::move(parent_ref.error()));
  if (p.output)
    co_return fail(RpcError::invalid_params("children waits take no output; wait on one terminal for that"));

  const std::string parent = parent_text(*parent_ref);
  const auto* local = std::get_if<runtime::LocalParent>(&*parent_ref);
  const std::optional<std::string> caller = p.caller;
  const bool caller_is_parent = caller && *caller == parent;
  // Marks are the parent's own: only a parent of this core waiting itself takes them.
  const std::optional<uint32_t> marks_of = local && caller_is_parent ? std::optional(local->id) : std::nullopt;

  // The guards live in the coroutine's frame, so they last until the wait returns or is abandoned.
  // They cover the children present at the start, and only when there is a caller.
  std::vector<WaiterGuard> guards;
  std::map<uint32_t, uint64_t> baseline;
  {
    auto s = rt->lock();
    for (const Child& c : children_of(parent, s->registry.terminals)) {
      if (caller) guards.emplace_back(rt, *s, *caller, c.id);
      baseline.emplace(c.id, c.record.news);
    }
  }
  const auto deadline = wait_deadline(timeout);
  const NewsRule news{caller_is_parent, &baseline};

  for (;;) {
    // Read before the look: a change that lands between the look and the wait below has then
    // already moved the generation on, and is not slept through.
    const uint64_t ticket = rt->changed.generation();
    Look look;
    {
      auto s = rt->lock();
      look.children = children_of(parent, s->registry.terminals);
      if (marks_of) {
        // Taking the mark clears it, so a second wait does not see it again. From here it exists
        // only in `look`: each path below with a mark set must answer with it, or the message is
        // lost to the parent.
        if (runtime::Live* live = s->lives.find(*marks_of)) look.mark = std::exchange(live->message_mark, std::nullopt);
      }
    }

    std::vector<const Child*> listed;
    bool satisfied = false;
    if (mode == api::Children::All) {
      // With no children at all this is true, so a wait for all answers at once with an empty
      // list.
      satisfied = std::none_of(look.children.begin(), look.children.end(),
                               [](const Child& c) { return child_working(c.record); });
      for (const Child& c : look.children) listed.push_back(&c);
    } else {
      for (const Child& c : look.children)
        if (news.reportable(c)) listed.push_back(&c);
      const bool none_live = std::none_of(look.children.begin(), look.children.end(),
                                          [](const Child& c) { return c.record.live(); });
      // Without a live child here no more news can be expected, so the wait ends even with nothing
      // listed.
      satisfied = !listed.empty() || look.mark || (!several_machines && none_live);
    }

    if (satisfied) {
      WaitResult r = parent_result(parent, true, WaitReason::Children);
      for (const Child* c : listed) {
        // The answer is built from the copy in `look`, so it does not depend on what the registry
        // holds after this call.
        runtime::reap_after_parent_read(*rt, caller, c->id);
        r.children.push_back(child_result(c->record, true));
      }
      if (look.mark) {
        r.from = std::move(*look.mark);
        // Children to report outrank the message: with two idle children and a mark, the reason
        // stays Children and `from` is filled in as well.
        if (listed.empty()) r.reason = WaitReason::Message;
      }
      co_return r;
    }
    // Reached in mode "all" only, since a mark satisfies "any" above. Finished children are listed
    // too, unlike in the timeout answer.
    if (look.mark) {
      WaitResult r = parent_result(parent, false, WaitReason::Message);
      r.from = std::move(*look.mark);
      for (const Child& c : look.children) r.children.push_back(child_result(c.record, !child_working(c.record)));
      co_return r;
    }
    // Tested after the look, so a wait whose deadline has already passed still gets one full look.
    if (Clock::now() >= deadline) {
      WaitResult r = parent_result(parent, false, WaitReason::Timeout);
      for (const Child& c : look.children)
        if (c.record.live()) r.children.push_back(child_result(c.record, !child_working(c.record)));
      co_return r;
    }
    co_await rt->changed.wait(ticket, deadline);
  }
}

}  // namespace zc::run
