#include "holder/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "holder/state.hpp"
#include "platform/stdio.hpp"

namespace zc::holder {

void WatcherLink::scope(const Locked&, uint32_t terminal, const std::string& token) {
  if (current) current->scope(terminal, token);
}

void WatcherLink::session(const Locked&, uint32_t terminal, pid_t sid) {
  if (current) current->session(terminal, sid);
}

void WatcherLink::forget(const Locked&, uint32_t terminal) {
  if (current) current->forget(terminal);
}

void WatcherLink::goodbye(const Locked&) {
  leaving = true;
  if (current) current->goodbye();
}

namespace {

// A watcher that ends this soon after its start is not replaced at once: one that cannot run must
// not keep the holder starting processes.
constexpr auto kShortLife = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);

// Starts a watcher that knows every terminal held now. A record that fails to go
// shows as the new watcher's end, and the keeper starts another.
void launch(HolderState& s, const Locked&) {
  std::vector<platform::WatchedTerminal> held;
  held.reserve(s.terminals.size());
  for (const auto& [id, e] : s.terminals) held.push_back({id, e.scope, static_cast<pid_t>(e.pid)});
  auto w = platform::Watcher::start(s.socket, held);
  if (!w) {
    platform::log_line("holder: cannot start the watcher: " + w.error().message());
    return;
  }
  s.watcher.current = std::move(*w);
}

void keep_watcher(std::shared_ptr<HolderState> state, Clock::time_point launched) {
  auto& s = *state;
  Clock::duration pause = kShortLife;
  for (;;) {
    std::shared_ptr<platform::ProcessHandle> process;
    {
      Locked lk = s.lock();
      if (s.watcher.current) process = s.watcher.current->process();
    }
    if (process) (void)process->wait_exit();
    {
      Locked lk = s.lock();
      if (s.watcher.leaving) return;
      if (s.watcher.current && s.watcher.current->process() == process) s.watcher.current.reset();
    }
    process.reset();  // the last handle: reaps it
    if (Clock::now() - launched < kShortLife) {
      std::this_thread::sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    } else {
      pause = kShortLife;
    }
    Locked lk = s.lock();
    if (s.watcher.leaving) return;
    launched = Clock::now();
    launch(s, lk);
  }
}

}  // namespace

void start_watcher(const std::shared_ptr<HolderState>& state) {
  const auto launched = Clock::now();
  {
    Locked lk = state->lock();
    launch(*state, lk);
  }
  std::thread(keep_watcher, state, launched).detach();
}

}  // namespace zc::holder
