/*
 * Asks holders which process group is in front and feeds the answers to two users: coroutines
 * waiting for a reply, and the status group kept on the terminal. Both send the same query frame,
 * so one incoming answer settles whatever is pending for that terminal. The poller goes through
 * the live terminals one at a time, waits for each answer, reads the process and stores the result
 * if it changed. The state lock is released before each wait, so terminals are looked up again
 * afterwards.
 */
#include "runtime/foreground.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/knob.hpp"

#include "json/record.hpp"
#include "platform/proc.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"

namespace zc::runtime {

namespace hp = holder::proto;

asio::awaitable<int32_t> holder_request(std::shared_ptr<Runtime> rt, uint32_t id) {
  auto [tx, rx] = oneshot<int32_t>();
  {
    auto s = rt->lock();
    auto it = s->registry.terminals.find(id);
    if (it == s->registry.terminals.end() || !it->second.holder) co_return -1;
    HolderLink* link = find_link(*s, *it->second.holder);
    if (!link) co_return -1;
    // Registered before the query is sent and under the same lock, so the answer cannot be handled
    // before its waiter is known.
    s->lives[id].holder_replies.emplace_back(std::move(tx));
    link->frames.send(hp::encode_frame(hp::HolderFrameKind::ForegroundQuery, id));
  }
  auto [got, pgid] = co_await rx.receive(Clock::now() + std::chrono::seconds(1));
  if (got == Got::Value && pgid) co_return *pgid;
  // A holder that never answers would otherwise collect one dead sender per pass.
  rx = {};
  auto s = rt->lock();
  // Dropping the receiver above marks this call's own sender as gone, so the sweep removes it and
  // leaves requests still waiting. A plain lookup avoids creating an entry for a terminal that
  // vanished meanwhile.
  if (Live* live = s->lives.find(id))
    std::erase_if(live->holder_replies, [](const auto& reply) { return !reply || reply->receiver_gone(); });
  co_return -1;
}

void foreground_answered(Runtime& rt, RuntimeState& s, uint32_t id, int32_t pgid) {
  Live* live = s.lives.find(id);
  if (!live) return;
  // The whole list is taken out first, so each waiter is answered once, whichever query the answer
  // belongs to.
  auto waiting = std::exchange(live->holder_replies, {});
  for (auto& reply : waiting)
    if (reply) reply->send(pgid);
  // Cleared before the checks below: an answer of -1 also uses up the request, and the group stays
  // unknown until the status changes again.
  if (!std::exchange(live->status_group_asked, false)) return;
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.live() || pgid < 1) return;
  it->second.status_group = pgid;
  rt.mark_dirty();
  // A delivery of notes waits for exactly this.
  rt.changed.notify();
}

void ask_status_group(Runtime& rt, RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.live()) return;
  Terminal& t = it->second;
  if (t.status_group) {
    t.status_group.reset();
    rt.mark_dirty();
  }
  Live& live = s.lives[id];
  HolderLink* link = t.holder ? find_link(s, *t.holder) : nullptr;
  // Without a link nobody answers: the group stays unknown until the next report.
  live.status_group_asked = link != nullptr;
  if (link) link->frames.send(hp::encode_frame(hp::HolderFrameKind::ForegroundQuery, id));
}

std::optional<api::Foreground> probe_foreground(int32_t pid) {
  // The group's id is used as a process id, which finds the group's leader; a group whose leader
  // can no longer be read yields nothing.
  auto v = platform::view_process(pid);
  if (!v) return std::nullopt;
  return api::Foreground{pid, std::move(v->name), std::move(v->argv), std::move(v->cwd)};
}

uint64_t foreground_period_ms(const char* text) {
  const uint64_t v = base::parse_ms_knob(text).value_or(500);
  // So "250" gives 250, "0" gives 1 and "abc" gives 500.
  return v == 0 ? 1 : v;
}

bool store_foreground(Runtime& rt, RuntimeState& s, uint32_t id, std::optional<api::Foreground> now) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.live()) return false;
  Terminal& t = it->second;
  if (t.foreground == now) return false;
  // When nothing could be read, the last known folder stays, although `foreground` itself is
  // emptied.
  if (now) t.last_cwd = now->cwd;
  t.foreground = std::move(now);
  rt.mark_dirty();
  emit_terminal_event(rt, s, "foreground", id, t.foreground ? json::record_value(*t.foreground) : json::Value());
  return true;
}

asio::awaitable<void> foreground_pass(std::shared_ptr<Runtime> rt) {
  std::vector<uint32_t> ids;
  {
    auto s = rt->lock();
    for (const auto& [id, t] : s->registry.terminals)
      if (t.live()) ids.push_back(id);
  }
  for (uint32_t id : ids) {
    // Terminals are asked in turn, so three whose linked holders stay silent stretch a pass by
    // about 3 s.
    const int32_t pid = co_await holder_request(rt, id);
    std::optional<api::Foreground> fg = pid < 1 ? std::nullopt : probe_foreground(pid);
    auto s = rt->lock();
    store_foreground(*rt, *s, id, std::move(fg));
  }
}

asio::awaitable<void> foreground_poll_task(std::shared_ptr<Runtime> rt) {
  const auto period = std::chrono::milliseconds(foreground_period_ms(std::getenv("ZC_FOREGROUND_MS")));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Set again after each pass, so passes never overlap: with a period of 500 ms and passes of
    // 200 ms, they start about 700 ms apart. The first one also waits a full period.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await foreground_pass(rt);
  }
}

}  // namespace zc::runtime
