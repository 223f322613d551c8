// The one kill path: ends a list of terminals' programs with signals 1, 15 and 9, each followed
// by a wait that ends early once every program's end is recorded.
#include <array>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"

namespace zc::runtime {

namespace hp = holder::proto;

namespace {

struct Step {
  int32_t signal;
  std::chrono::milliseconds wait;
};
constexpr std::array<Step, 3> kLadder{{{1, std::chrono::milliseconds(500)},
                                        {15, std::chrono::milliseconds(500)},
                                        {9, std::chrono::milliseconds(2000)}}};

// Still running: there, live, and with a holder that may still report its end.
bool any_running(RuntimeState& s, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    auto it = s.registry.terminals.find(id);
    if (it != s.registry.terminals.end() && it->second.live() && it->second.holder) return true;
  }
  return false;
}

// Terminals no holder runs a program for (a kept one waiting for its shell, a start still pending)
// end here; a pending start is told to stop in case the holder is starting it after all.
void end_unheld(Runtime& rt, RuntimeState& s, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    auto it = s.registry.terminals.find(id);
    if (it == s.registry.terminals.end() || !it->second.live()) continue;
    const Terminal& t = it->second;
    if (t.holder && !(t.reason && !t.pid)) continue;
    const Live* live = s.lives.find(id);
    const EndReason reason = live && live->killing ? EndReason::Killed : EndReason::ServerStop;
    if (t.holder) {
      if (HolderLink* link = find_link(s, *t.holder)) {
        link->frames.send(hp::encode_signal(id, 9));
        link->frames.send(hp::encode_frame(hp::HolderFrameKind::Close, id));
      }
    }
    record_program_end(rt, s, id, hp::Exit{}, reason);
  }
  persist_registry(rt, s);
}

void signal_all(RuntimeState& s, const std::vector<uint32_t>& ids, int32_t signal) {
  for (uint32_t id : ids) {
    auto it = s.registry.terminals.find(id);
    if (it == s.registry.terminals.end() || !it->second.holder) continue;
    if (HolderLink* link = find_link(s, *it->second.holder)) link->frames.send(hp::encode_signal(id, signal));
  }
}

}  // namespace

asio::awaitable<void> kill_terminal(std::shared_ptr<Runtime> rt, std::vector<uint32_t> ids) {
  {
    auto s = rt->lock();
    end_unheld(*rt, *s, ids);
  }
  for (const Step& step : kLadder) {
    {
      auto s = rt->lock();
      signal_all(*s, ids, step.signal);
    }
    const Clock::time_point deadline = Clock::now() + step.wait;
    for (;;) {
      // Generation first, then the look: an end recorded in between still ends the wait.
      const uint64_t seen = rt->changed.generation();
      if (!any_running(*rt->lock(), ids)) co_return;
      if (!co_await rt->changed.wait(seen, deadline)) break;
    }
  }
}

}  // namespace zc::runtime
