#include "holder/programs.hpp"

#include <signal.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <thread>

#include "base/address.hpp"
#include "base/error.hpp"
#include "holder/link.hpp"
#include "platform/proc.hpp"
#include "platform/stdio.hpp"

namespace zc::holder {

namespace hp = proto;
using Kind = hp::HolderFrameKind;

ForkThread::ForkThread() {
  std::thread([this] {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }).detach();
}

void ForkThread::run(const std::function<void()>& job) {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return job_ == nullptr; });
  job_ = &job;
  done_ = false;
  cv_.notify_all();
  cv_.wait(lk, [&] { return done_; });
}

namespace {

void output_reader(std::shared_ptr<HolderState> state, uint32_t id, std::shared_ptr<platform::Pty> pty) {
  for (;;) {
    // Read straight into the payload of the frame it becomes; the header is filled in after.
    std::string frame(hp::kHeaderSize + kReadChunk, '\0');
    auto r = pty->read_ready(frame.data() + hp::kHeaderSize, kReadChunk);
    // A failing read ends the output like the end of the pty does.
    const size_t got = r ? *r : 0;
    if (got == 0) break;
    if (got < kReadChunk / 4) {
      // A small read must not pin a whole chunk's storage while it waits in the link's queue.
      frame = hp::encode_frame(Kind::Output, id, std::string_view(frame.data() + hp::kHeaderSize, got));
    } else {
      frame.resize(hp::kHeaderSize + got);
      hp::write_header(frame.data(), Kind::Output, id, static_cast<uint32_t>(got));
    }
    std::string_view chunk(frame.data() + hp::kHeaderSize, got);
    Locked lk = state->lock();
    auto it = state->terminals.find(id);
    if (it == state->terminals.end()) break;
    it->second.tail.append(chunk);
    link_send(*state, lk, std::move(frame));
    if (!state->link) continue;
    std::shared_ptr<LinkBacklog> backlog = state->link->backlog;
    bool pause = false;
    {
      std::lock_guard bl(backlog->m);
      pause = backlog->open && backlog->pending > kBackPressure;
    }
    if (!pause) continue;
    it->second.reading_since.reset();
    lk.unlock();
    wait_for_backlog(*backlog, kBackPressure, std::nullopt);
    lk.lock();
    if (auto again = state->terminals.find(id); again != state->terminals.end())
      again->second.reading_since = Clock::now();
    lk.unlock();
    state->changed.notify_all();
  }
  {
    Locked lk = state->lock();
    if (auto it = state->terminals.find(id); it != state->terminals.end()) it->second.output_done = true;
  }
  state->changed.notify_all();
}

void exit_waiter(std::shared_ptr<HolderState> state, uint32_t id,
                 std::shared_ptr<platform::ProcessHandle> process) {
  auto status = process->wait_exit();
  if (!status) {
    platform::log_line("holder: wait " + base::format_address(id) + ": " + status.error().message());
    return;
  }
  // The terminal of an ended program is closed: whatever still runs in its session is hung up,
  // so the output reader sees the end once the last of them has let go of the pty.
  platform::hangup_session(process->pid());
  hp::Exit exit{status->code, status->signal};
  const auto t_end = Clock::now();

  Locked lk = state->lock();
  for (;;) {
    auto it = state->terminals.find(id);
    if (it == state->terminals.end()) break;
    HolderEntry& e = it->second;
    bool record = e.output_done;
    if (!record) {
      if (!e.reading_since) {
        state->changed.wait(lk);
        continue;
      }
      auto deadline = std::max(t_end, *e.reading_since) + kDrainAllowance;
      if (Clock::now() >= deadline) {
        record = true;
      } else {
        state->changed.wait_until(lk, deadline);
        continue;
      }
    }
    e.exit = exit;
    link_send(*state, lk, hp::encode_frame(Kind::Exit, id, hp::payload_of(exit)));
    break;
  }
  lk.unlock();
  // Dropping the handle after the entry's may reap the program; never under the state lock.
  process.reset();
}

// A backlog this large, once written or dropped, is given back to the system rather than left
// resident in the heap's free lists.
constexpr uint64_t kReturnAfter = 1u << 20;

// After the writer passed some input on: the core hears how much waits still, once the queue it
// was last told of is empty or has shrunk by a report step; a core that was told of nothing waiting
// hears nothing.
void report_drained(HolderState& s, uint32_t id, uint64_t held) {
  Locked lk = s.lock();
  auto it = s.terminals.find(id);
  if (it == s.terminals.end()) return;
  const uint64_t told = it->second.reported_held;
  if (told == 0 || (held != 0 && held + kInputReportStep > told)) return;
  report_input(s, lk, id, it->second);
}

void input_writer(std::shared_ptr<HolderState> state, uint32_t id, std::shared_ptr<Queue<std::string>> queue,
                  std::shared_ptr<platform::Pty> pty) {
  uint64_t written = 0;
  // Each item counts as held until the pty took all of it: a program that does not read keeps
  // its writer inside the write, with the item in hand.
  while (auto buf = queue->take()) {
    const bool ok = pty->write_all(*buf).has_value();
    queue->taken(buf->size());
    if (!ok) break;
    written += buf->size();
    if (written >= kReturnAfter && queue->bytes() == 0) {
      buf.reset();
      platform::return_free_memory();
      written = 0;
    }
    report_drained(*state, id, queue->bytes());
  }
  if (queue->close_receiving() + written >= kReturnAfter) platform::return_free_memory();
}

// Ends the entry's whole session; the entry itself is destroyed by the caller outside the lock.
void end_entry_session(const HolderEntry& e) { platform::end_session(static_cast<pid_t>(e.pid), e.scope); }

}  // namespace

void spawn_program(const std::shared_ptr<HolderState>& state, const Locked& held, uint32_t id,
                   const hp::Spawn& req) {
  auto& s = *state;
  if (auto it = s.terminals.find(id); it != s.terminals.end()) {
    link_send(s, held, hp::encode_spawned(id, it->second.pid));
    return;
  }
  platform::PtyProgram prog;
  prog.argv = req.argv;
  prog.cwd = req.cwd;
  for (const auto& [k, v] : req.env) prog.env.emplace(k, v);
  prog.cols = req.cols;
  prog.rows = req.rows;
  // The watcher hears of the program before it runs, so it ends with the holder from the start.
  const auto scope_it = req.env.find("ZC_SCOPE");
  s.watcher.scope(held, id, scope_it != req.env.end() ? scope_it->second : std::string());
  prog.forked = [&s, &held, id](pid_t pid) { s.watcher.session(held, id, pid); };
  platform::SysResult<platform::StartedProgram> started = std::unexpected(platform::SysError());
  if (s.forker) {
    prog.parent_death_signal = SIGKILL;
    s.forker->run([&] { started = platform::spawn_on_pty(prog); });
  } else {
    started = platform::spawn_on_pty(prog);
  }
  if (!started) {
    s.watcher.forget(held, id);
    std::string argv0 = req.argv.empty() ? std::string() : req.argv.front();
    std::string text = "cannot start " + base::debug_quote(argv0) + ": " + started.error().message();
    platform::log_line("holder: " + base::format_address(id) + ": " + text);
    link_send(s, held, hp::encode_frame(Kind::SpawnFailed, id, hp::payload_of(hp::SpawnFailed{text})));
    return;
  }

  auto input = std::make_shared<Queue<std::string>>();
  std::thread(input_writer, state, id, input, started->pty).detach();

  HolderEntry e;
  e.input = Sender<std::string>(input);
  e.reading_since = Clock::now();
  e.process = started->process;
  e.pty = started->pty;
  e.pid = static_cast<uint32_t>(started->process->pid());
  if (auto it = req.env.find("ZC_SCOPE"); it != req.env.end()) e.scope = it->second;
  e.cols = req.cols;
  e.rows = req.rows;
  const uint32_t pid = e.pid;
  s.terminals.emplace(id, std::move(e));

  std::thread(output_reader, state, id, started->pty).detach();
  std::thread(exit_waiter, state, id, started->process).detach();
  link_send(s, held, hp::encode_spawned(id, pid));
}

namespace {

// Into the pty straight from the link's reader when its writer has nothing queued; the rest (or
// all, when the pty is full or failing, which the writer then meets) waits in the queue.
void queue_input(HolderEntry& e, std::string bytes, uint64_t limit) {
  const platform::Pty& pty = *e.pty;
  e.input.send_or_write(std::move(bytes), limit, [&](std::string& b) {
    auto n = pty.try_write(b);
    if (!n || *n == 0) return false;
    if (*n == b.size()) return true;
    b.erase(0, *n);
    return false;
  });
}

}  // namespace

void report_input(HolderState& s, const Locked& held, uint32_t id, HolderEntry& e) {
  if (!s.link || !s.link->reports_input) return;
  if (e.input_link != s.link->generation) {
    e.input_link = s.link->generation;
    e.input_received = 0;
  }
  e.reported_held = e.input.bytes();
  link_send(s, held, hp::encode_frame(Kind::InputHeld, id, hp::payload_of(hp::InputHeld{e.input_received, e.reported_held})));
}

void send_input(HolderState& s, const Locked& held, uint32_t id, std::string bytes) {
  auto it = s.terminals.find(id);
  if (it == s.terminals.end()) return;
  HolderEntry& e = it->second;
  if (s.link && e.input_link != s.link->generation) {
    e.input_link = s.link->generation;
    e.input_received = 0;
  }
  e.input_received += bytes.size();
  queue_input(e, std::move(bytes), UINT64_MAX);
  // Every Input frame is answered, so the core's count of what is on the way never stays behind.
  report_input(s, held, id, e);
}

void send_answer(HolderState& s, const Locked&, uint32_t id, std::string bytes) {
  if (auto it = s.terminals.find(id); it != s.terminals.end()) queue_input(it->second, std::move(bytes), kInputBound);
}

void resize_program(HolderState& s, const Locked&, uint32_t id, uint16_t cols, uint16_t rows) {
  auto it = s.terminals.find(id);
  if (it == s.terminals.end()) return;
  it->second.cols = cols;
  it->second.rows = rows;
  // The pty of an ended program is left alone; the size is still reported in a Welcome.
  if (!it->second.exit) (void)it->second.pty->resize(cols, rows);
}

void signal_program(HolderState& s, const Locked&, uint32_t id, int32_t sig) {
  auto it = s.terminals.find(id);
  if (it == s.terminals.end() || it->second.exit) return;
  HolderEntry& e = it->second;
  const auto pid = static_cast<pid_t>(e.pid);
  if (sig == 2) {
    // One byte straight into the pty, never waiting: the line discipline interrupts the
    // foreground group, a raw program reads ^C.
    (void)e.pty->try_write("\x03");
  } else if (sig == SIGHUP || sig == SIGTERM) {
    platform::signal_group(pid, sig);
    pid_t fg = e.pty->foreground_group();
    if (fg > 0 && fg != pid) platform::signal_group(fg, sig);
  } else {
    end_entry_session(e);
  }
}

int32_t foreground_group(HolderState& s, const Locked&, uint32_t id) {
  auto it = s.terminals.find(id);
  if (it == s.terminals.end() || it->second.exit) return -1;
  pid_t fg = it->second.pty->foreground_group();
  return fg > 0 ? fg : static_cast<int32_t>(it->second.pid);
}

void close_program(HolderState& s, uint32_t id) {
  std::optional<decltype(s.terminals)::node_type> gone;
  {
    Locked lk = s.lock();
    auto node = s.terminals.extract(id);
    if (!node.empty()) {
      // Everything the program started ends with its terminal, whether or not the program
      // itself has ended.
      end_entry_session(node.mapped());
      s.watcher.forget(lk, id);
      // Whatever escaped the kill (another user's program, one that left the session and
      // the scope) must not keep the terminal: the threads let go and the master closes,
      // which hangs up what is left on it.
      node.mapped().pty->cancel();
      node.mapped().input.close();
      gone.emplace(std::move(node));
    }
  }
  gone.reset();
}

void end_all_sessions(HolderState& s, const Locked& held) {
  for (const auto& [id, e] : s.terminals) end_entry_session(e);
  s.watcher.goodbye(held);
}

}  // namespace zc::holder
