// A program's end: the reason it gets, what its record becomes (finished, or live again waiting
// for a new shell when kept), and who hears of it.
#include "runtime/end.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/response.hpp"
#include "base/address.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "platform/proc.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/news.hpp"
#include "runtime/outbox.hpp"
#include "runtime/retention.hpp"
#include "runtime/viewers/stitch/stitch.hpp"
#include "runtime/viewers/viewers.hpp"
#include "platform/stdio.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"

namespace zc::runtime {

namespace hp = holder::proto;

// ---- screen files -----------------------------------------------------------------------------

// One writer thread per runtime, started with the first file. It lives in the state so that the
// state's end (which joins it) comes while the state lock it takes still exists.
struct ScreenFiles {
  struct Job {
    uint32_t id;
    std::string bytes;
  };

  explicit ScreenFiles(Runtime& r) : rt(r) {}
  ~ScreenFiles() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "screen-writer");
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu);
        wake.wait(lk, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      write(job);
      {
        std::lock_guard lk(mu);
        ++handled;
      }
      progress.notify_all();
    }
  }

  // The slow part (writing the bytes) runs unlocked; only the rename that makes the
  // file visible runs under the state lock, after checking that the terminal is still there, so
  // a removal (which deletes the file under that lock) is never undone.
  void write(const Job& job) {
    const std::string path = screen_snapshot_path(rt.paths.state_dir, job.id);
    const std::string dir = platform::parent_dir(path);
    if (auto ours = platform::ensure_own_dir(dir); !ours) {
      // Nothing goes through what stands in the folder's place, not even a clean-up.
      platform::log_line("core: cannot save screen of " + base::format_address(job.id) + ": " +
                 platform::naming_refusal(dir, std::move(ours.error())).message());
      return;
    }
    platform::SysResult<void> done = platform::stage_file(path, job.bytes);
    {
      auto s = rt.lock();
      if (!s->registry.terminals.contains(job.id)) {
        platform::discard_staged(path, false);
        return;
      }
      if (done) done = platform::commit_staged(path);
      if (done) return;
      platform::discard_staged(path, true);
    }
    platform::log_line("core: cannot save screen of " + base::format_address(job.id) + ": " + done.error().message());
  }

  Runtime& rt;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable progress;
  std::deque<Job> jobs;
  uint64_t queued = 0;
  uint64_t handled = 0;
  bool stop = false;
  std::thread thread;
};

void queue_screen_file(Runtime& rt, RuntimeState& s, uint32_t id, std::string bytes) {
  if (!s.screen_files) s.screen_files = std::make_shared<ScreenFiles>(rt);
  ScreenFiles& w = *s.screen_files;
  if (!w.thread.joinable()) {
    try {
      w.thread = std::thread([&w] { w.loop(); });
    } catch (const std::system_error& e) {
      platform::log_line("core: cannot save screen of " + base::format_address(id) + ": " + e.what());
      return;
    }
  }
  {
    std::lock_guard lk(w.mu);
    w.jobs.push_back({id, std::move(bytes)});
    ++w.queued;
  }
  w.wake.notify_one();
}

bool await_screen_files(Runtime& rt, Clock::time_point deadline) {
  std::shared_ptr<ScreenFiles> w = rt.lock()->screen_files;
  if (!w) return true;
  std::unique_lock lk(w->mu);
  const uint64_t target = w->queued;
  return w->progress.wait_until(lk, deadline, [&] { return w->handled >= target; });
}

// ---- end data and back-off ----------------------------------------------------------------------

json::Value end_data(const Terminal& t) {
  auto opt = [](const auto& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value d = json::Value::object();
  d.set("exit_code", opt(t.exit_code));
  d.set("finished_ms", opt(t.finished_ms));
  d.set("reason", t.reason ? json::Value(json::enum_word(*t.reason)) : json::Value());
  d.set("signal", opt(t.signal));
  return d;
}

uint64_t restart_backoff_ms(std::optional<uint64_t> program_started_ms, uint64_t previous_delay_ms,
                            uint64_t now_ms) {
  if (program_started_ms && now_ms > *program_started_ms && now_ms - *program_started_ms > 9999) return 1500;
  switch (previous_delay_ms) {
    case 0: return 1500;
    case 1500: return 3000;
    case 3000: return 6000;
    case 6000: return 12000;
    case 12000: return 30000;
    default: return 60000;
  }
}

bool host_shutting_down(const Runtime& rt) {
  return rt.hooks.host_shutdown ? rt.hooks.host_shutdown() : platform::host_shutting_down();
}

namespace {

bool restartable(EndReason r) {
  switch (r) {
    case EndReason::Signaled:
    case EndReason::HolderLost:
    case EndReason::ServerStop:
    case EndReason::HostShutdown:
    case EndReason::StoppedByRestart: return true;
    default: return false;
  }
}

// The status the program leaves behind goes with it; a turn it was working on ends. Announced
// while the terminal is still live, before the end itself.
void clear_status(Runtime& rt, RuntimeState& s, uint32_t id, Terminal& t, uint64_t now) {
  t.first_task_turn.reset();
  const bool had_status = t.status || !t.records.empty();
  vt::ReportEffect effect = vt::status::program_ended(vt::status_fields(t), now);
  effect.changed = had_status;
  effect.needs_attention = false;
  status_report(rt, s, id, effect);
}

json::Value orphan_notice(const std::string& core_id, const std::string& address) {
  json::Value params = json::Value::object();
  params.set("parent", core_id + "/" + address);
  return api::notification(api::kOrphaned, std::move(params));
}

}  // namespace

// ---- the end ------------------------------------------------------------------------------------

void end_program(Runtime& rt, RuntimeState& s, uint32_t id, const hp::Exit& exit) {
  const Live* live = s.lives.find(id);
  const bool killing = live && live->killing;
  const bool stopping = s.stopping;
  const bool shutting_down = host_shutting_down(rt);
  if (auto it = s.registry.terminals.find(id); it != s.registry.terminals.end() && it->second.holder) {
    if (HolderLink* link = find_link(s, *it->second.holder))
      link->frames.send(hp::encode_frame(hp::HolderFrameKind::Close, id));
  }
  const EndReason reason = killing         ? EndReason::Killed
                           : stopping      ? EndReason::ServerStop
                           : shutting_down ? EndReason::HostShutdown
                                           : EndReason::Exited;
  record_program_end(rt, s, id, exit, reason);
  persist_registry(rt, s);
  rt.changed.notify();
}

void record_program_end(Runtime& rt, RuntimeState& s, uint32_t id, const hp::Exit& exit, EndReason reason) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.live()) return;
  Terminal& t = it->second;

  Live* live = s.lives.find(id);
  if (live && std::exchange(live->killing, false))
    reason = EndReason::Killed;
  else if (reason == EndReason::Exited && t.keep && !exit.code && exit.signal)
    reason = EndReason::Signaled;

  // One reading of the clock for every time the end writes.
  const uint64_t now = rt.now_ms();
  clear_status(rt, s, id, t, now);

  const bool restart = t.keep && restartable(reason);
  if (!restart) t.state = TerminalState::Finished;
  if (t.foreground) t.last_cwd = t.foreground->cwd;
  if (restart) {
    t.restart_delay_ms = restart_backoff_ms(t.program_started_ms, t.restart_delay_ms, now);
    t.restart_after_ms = now + t.restart_delay_ms;
    t.program_started_ms.reset();
    t.pid.reset();
    t.holder.reset();
  }
  t.exit_code = exit.code;
  t.signal = exit.signal;
  t.reason = reason;
  t.finished_ms = restart ? std::nullopt : std::optional<uint64_t>(now);
  t.foreground.reset();

  emit_terminal_event(rt, s, restart ? "lost" : "finished", id, end_data(t));
  // Nothing waits for room in the input of a program that is gone.
  forget_input(s, id);
  rt.input_room.notify();

  if (restart) {
    t.news += 1;
    t.told_parent = false;
  } else {
    count_news(rt, s.registry, id);
    rt.notes_tx.send({NoteMessage::Kind::ProgramEnded, id, {}});
    for (const std::string& machine : t.afar) send_to_machine(rt, s, machine, orphan_notice(rt.core_id, t.address));
  }

  live = s.lives.find(id);
  if (live && live->relay && live->emulator) (void)vt::relay::flush_pending(*live->relay, *live->emulator);
  // Viewers see the final screen, then their streams close with the end data.
  viewers::end_viewers(s, id, json::write(end_data(t)));

  if (live) {
    std::optional<vt::Emulator> emulator = live->end_program();
    std::optional<std::string> snap = emulator ? emulator->snapshot() : std::nullopt;
    if (snap && !snap->empty()) queue_screen_file(rt, s, id, std::move(*snap));
  }

  if (!restart && t.rm) {
    const bool parent_waiting = t.parent && s.waiters.contains({*t.parent, id});
    if (!parent_waiting && !(live && live->run_read)) remove_terminal(rt, s, id);
  }
  sweep_finished(rt, s);
}

}  // namespace zc::runtime
