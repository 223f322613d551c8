/*
 * Holds programs on ptys and relays them to a core over one link. main gives each connection a
 * thread running serve_core, which sends a snapshot and then obeys commands until the link ends.
 * Each held program has three threads: one moves output to the tail and the link, one writes
 * queued input, one waits for the exit. They meet in HolderState under its mutex m; the link's
 * backlog has its own mutex, taken while m is held but never the other way round. A watchdog
 * starts a core when the link stays lost.
 */
#include "holder/holder.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/paths.hpp"
#include "platform/identity.hpp"
#include "base/address.hpp"

namespace zc::holder {

namespace hp = holder_proto;
using Kind = hp::HolderFrameKind;

void log_line(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads a count of milliseconds. Missing, empty, non-digit or overflowing text gives the default,
// while "0" is raised to 1 ms.
Clock::duration parse_grace(const char* text) {
  if (!text) return kDefaultGrace;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultGrace;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultGrace;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so v never wraps: with v at 1844674407370955161, a next digit of
    // 5 still fits the 64-bit maximum and 6 does not.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefaultGrace;
    v = v * 10 + d;
  }
  // Far beyond any useful wait, and still small enough that no clock arithmetic overflows.
  constexpr uint64_t kCeiling = 1'000'000'000'000ULL;  // about 31 years
  v = std::clamp<uint64_t>(v, 1, kCeiling);
  return std::chrono::milliseconds(v);
}

// ---- ForkThread ----

ForkThread::ForkThread() {
  // On Linux a parent death signal fires when the thread that forked ends, not the whole process.
  // Command loops end with their link, so spawning happens on this thread, which loops as long as
  // the process lives.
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

// job_ points at the caller's function, which stays valid because run returns only after done_ is
// set. handle_spawn calls this under the state lock, so jobs come one at a time. A job must not
// call run itself, as it executes with m_ locked.
void ForkThread::run(const std::function<void()>& job) {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return job_ == nullptr; });
  job_ = &job;
  done_ = false;
  cv_.notify_all();
  cv_.wait(lk, [&] { return done_; });
}

// ---- Link ----

void link_send(HolderState& s, std::string frame) {
  // The caller holds the state lock. Without a link the frame is dropped; output remains in the
  // entry's tail and an exit in its exit field, and the next snapshot carries both.
  if (!s.link) return;
  {
    // Counted before it is queued, so the writer can't subtract a frame that was not yet added.
    std::lock_guard bl(s.link->backlog->m);
    s.link->backlog->pending += frame.size();
  }
  s.link->backlog->drained.notify_all();
  s.link->sender.send(std::move(frame));
}

// Needs the state lock. Shutting the pipe down wakes a command loop still blocked reading it, and
// the new lost_at restarts the watchdog's grace period.
void end_link_crash(HolderState& s) {
  if (!s.link) return;
  CoreLink link = std::move(*s.link);
  s.link.reset();
  link.pipe.shutdown();
  s.previous = "crash";
  s.lost_at = Clock::now();
}

void end_link_for_handover(HolderState& s) {
  if (s.link) {
    CoreLink link = std::move(*s.link);
    s.link.reset();
    {
      // Frees output readers held by back pressure. The pipe is not shut down here, because queued
      // frames still have to leave.
      std::lock_guard bl(link.backlog->m);
      link.backlog->open = false;
    }
    link.backlog->drained.notify_all();
    // Dropping the sender lets the writer write what is queued, StopAck last, and end.
  }
  s.previous = "handover";
  s.lost_at = Clock::now();
}

void clear_tails(HolderState& s) {
  for (auto& [id, e] : s.terminals) e.tail.clear();
}

// Returns once pending is at or below limit, the backlog is closed or the timeout has run out;
// without a timeout only the first two end the wait. Call it without the state lock, or threads
// that need that lock stall meanwhile.
void wait_for_backlog(LinkBacklog& b, uint64_t limit, std::optional<Clock::duration> timeout) {
  std::unique_lock lk(b.m);
  const auto start = Clock::now();
  while (b.open && b.pending > limit) {
    if (!timeout) {
      b.drained.wait(lk);
      continue;
    }
    auto left = *timeout - (Clock::now() - start);
    if (left <= Clock::duration::zero()) break;
    // Rounded up, so 0.4 ms left waits 1 ms instead of a zero wait that would spin.
    b.drained.wait_for(lk, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

namespace {

// The link's writer: whole frames, in queue order. Frames queued together go out in one system
// call; none is ever split from or interleaved with another.
void writer_thread(std::shared_ptr<Queue<std::string>> queue, std::shared_ptr<HolderState> state,
                   platform::Socket pipe, std::shared_ptr<LinkBacklog> backlog, uint64_t generation) {
  bool failed = false;
  while (!failed) {
    std::deque<std::string> batch = queue->pop_all();
    if (batch.empty()) break;
    size_t i = 0;
    while (i < batch.size() && !failed) {
      // Up to 64 whole frames per writev, continuing after partial writes.
      iovec iov[64];
      size_t count = 0;
      uint64_t bytes = 0;
      for (size_t j = i; j < batch.size() && count < 64; ++j, ++count) {
        iov[count].iov_base = batch[j].data();
        iov[count].iov_len = batch[j].size();
        bytes += batch[j].size();
      }
      iovec* cur = iov;
      size_t left = count;
      while (left > 0) {
        msghdr msg{};
        msg.msg_iov = cur;
        msg.msg_iovlen = left;
        // sendmsg rather than writev, because it takes MSG_NOSIGNAL, which turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::sendmsg(pipe.fd(), &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = true;
          break;
        }
        size_t k = static_cast<size_t>(n);
        // Skips buffers sent in full and moves into the one cut short. With frames of 10 and 20
        // bytes and n = 15, the first is passed, k becomes 5, and the second continues at its byte
        // 5 with 15 left.
        while (left > 0 && k >= cur->iov_len) {
          k -= cur->iov_len;
          ++cur;
          --left;
        }
        if (left > 0) {
          cur->iov_base = static_cast<char*>(cur->iov_base) + k;
          cur->iov_len -= k;
        }
      }
      if (failed) break;
      i += count;
      {
        std::lock_guard bl(backlog->m);
        backlog->pending = backlog->pending > bytes ? backlog->pending - bytes : 0;
      }
      backlog->drained.notify_all();
    }
  }
  queue->close_receiving();
  {
    // Closed on failure too: output readers wait on this backlog without a timeout and would
    // otherwise hang.
    std::lock_guard bl(backlog->m);
    backlog->open = false;
  }
  backlog->drained.notify_all();
  std::lock_guard lk(state->m);
  // The generation test keeps an old writer from ending the link that replaced its own. After a
  // handover there is no link, so `previous` stays "handover".
  if (state->link && state->link->generation == generation) end_link_crash(*state);
}

}  // namespace

void serve_core(const std::shared_ptr<HolderState>& state, platform::Socket pipe) {
  auto first = hp::read_frame(pipe);
  if (!first) {
    log_line("holder: core connection: " + first.error());
    return;
  }
  if (!*first || (*first)->kind != static_cast<uint8_t>(Kind::Hello)) return;
  if (auto hello = hp::read_hello((*first)->payload); !hello) {
    log_line("holder: core connection: " + hello.error());
    return;
  }

  uint64_t generation = 0;
  {
    // One lock spans the snapshot and the new link. A chunk read before it is in a Tail frame, one
    // read after it comes as an Output frame, so no chunk falls between the two or arrives twice.
    std::lock_guard lk(state->m);
    // The newest core wins. This comes before the Welcome is filled in, so `previous` reads
    // "crash" when a live link was displaced.
    if (state->link) end_link_crash(*state);
    generation = ++state->generation;

    hp::Welcome w;
    w.instance = state->instance;
    w.pid = static_cast<uint32_t>(::getpid());
    w.build = hp::build_text();
    w.previous = state->previous;
    for (const auto& [id, e] : state->terminals) {
      w.terminals.push_back(hp::HeldTerminal{id, e.pid, e.cols, e.rows, e.exit});
    }
    std::string json = hp::write_welcome(w);
    size_t total = hp::kHeaderSize + json.size();
    for (const auto& [id, e] : state->terminals) total += hp::kHeaderSize + e.tail.size();
    std::string buf;
    buf.reserve(total);
    buf += hp::encode_frame(Kind::Welcome, 0, json);
    for (const auto& [id, e] : state->terminals) {
      buf += hp::encode_frame(Kind::Tail, id, std::string_view());
      // Patch the length in after copying the ring straight into the buffer.
      size_t at = buf.size() - hp::kHeaderSize;
      const auto n = static_cast<uint32_t>(e.tail.size());
      // The frame was encoded with an empty payload, so its length field, bytes 5 to 8 of the
      // header, is still zero. Little-endian: a tail of 1048576 bytes (0x100000) gives 00 00 10
      // 00.
      for (int i = 0; i < 4; ++i) buf[at + 5 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
      e.tail.copy_to(buf);
    }

    auto queue = std::make_shared<Queue<std::string>>();
    auto backlog = std::make_shared<LinkBacklog>();
    std::thread(writer_thread, queue, state, pipe, backlog, generation).detach();
    state->link = CoreLink{Sender<std::string>(queue), backlog, pipe, generation};
    link_send(*state, std::move(buf));
  }

  auto result = command_loop(state, pipe, generation);

  {
    std::lock_guard lk(state->m);
    // Skipped when a newer connection took over or a handover has already removed the link.
    if (state->link && state->link->generation == generation) end_link_crash(*state);
  }
  if (!result) log_line("holder: core connection: " + result.error());
}

// ---- Terminal threads ----

namespace {

// Reads the pty until it ends or its terminal is closed. Without a link it keeps reading into the
// tail, so the program isn't blocked while no core is there.
void output_reader(std::shared_ptr<HolderState> state, uint32_t id, std::shared_ptr<platform::Pty> pty) {
  for (;;) {
    // Read straight into the payload of the frame it becomes; the header is filled in after.
    std::string frame(hp::kHeaderSize + kReadChunk, '\0');
    auto r = pty->read_ready(frame.data() + hp::kHeaderSize, kReadChunk);
    if (r.bytes == 0) break;
    if (r.bytes < kReadChunk / 4) {
      // A small read must not pin a whole chunk's storage while it waits in the link's queue.
      frame = hp::encode_frame(Kind::Output, id, std::string_view(frame.data() + hp::kHeaderSize, r.bytes));
    } else {
      frame.resize(hp::kHeaderSize + r.bytes);
      std::string head = hp::encode_frame(Kind::Output, id, std::string_view());
      const auto n = static_cast<uint32_t>(r.bytes);
      for (int i = 0; i < 4; ++i) head[5 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
      std::memcpy(frame.data(), head.data(), hp::kHeaderSize);
    }
    std::string_view chunk(frame.data() + hp::kHeaderSize, r.bytes);
    std::unique_lock lk(state->m);
    auto it = state->terminals.find(id);
    if (it == state->terminals.end()) break;
    // chunk views frame's storage, so the tail takes it before frame is moved away. Both steps
    // share one lock, which keeps serve_core from taking its snapshot between them.
    it->second.tail.append(chunk);
    link_send(*state, std::move(frame));
    if (!state->link) continue;
    std::shared_ptr<LinkBacklog> backlog = state->link->backlog;
    bool pause = false;
    {
      std::lock_guard bl(backlog->m);
      pause = backlog->open && backlog->pending > kBackPressure;
    }
    if (!pause) continue;
    // An empty reading_since tells exit_waiter that the reader is paused, so the drain allowance
    // doesn't run out while output still waits in the pty.
    it->second.reading_since.reset();
    lk.unlock();
    // While this waits the pty isn't read, so a program that keeps writing blocks in the end: a
    // slow core slows its programs.
    wait_for_backlog(*backlog, kBackPressure, std::nullopt);
    lk.lock();
    // Looked up again because a Close may have removed the entry while the lock was free; `it`
    // must not be used after the wait.
    if (auto again = state->terminals.find(id); again != state->terminals.end())
      again->second.reading_since = Clock::now();
    lk.unlock();
    state->changed.notify_all();
  }
  {
    std::lock_guard lk(state->m);
    if (auto it = state->terminals.find(id); it != state->terminals.end()) it->second.output_done = true;
  }
  state->changed.notify_all();
}

// Records the exit after the output, so that a core normally gets the last Output frames before
// the Exit frame. It waits for output_done, but only for kDrainAllowance of active reading, as a
// leftover process may keep the pty open.
void exit_waiter(std::shared_ptr<HolderState> state, uint32_t id,
                 std::shared_ptr<platform::ProcessHandle> process) {
  auto status = process->wait_exit();
  if (!status) {
    log_line("holder: wait " + base::format_address(id) + ": " + platform::os_error_message(status.error()));
    return;
  }
  // The terminal of an ended program is closed: whatever still runs in its session is hung up,
  // so the output reader sees the end once the last of them has let go of the pty.
  platform::hangup_session(process->pid());
  hp::Exit exit{status->code, status->signal};
  const auto t_end = Clock::now();

  std::unique_lock lk(state->m);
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
      // Counts from the later of program end and reading start. If the program ended at 10 s and a
      // paused reader resumed at 12 s, the deadline is 12 s plus the allowance.
      auto deadline = std::max(t_end, *e.reading_since) + kDrainAllowance;
      if (Clock::now() >= deadline) {
        record = true;
      } else {
        state->changed.wait_until(lk, deadline);
        continue;
      }
    }
    // Set and sent under one lock, so a core that links later finds the exit in its Welcome
    // instead.
    e.exit = exit;
    link_send(*state, hp::encode_frame(Kind::Exit, id, hp::write_exit(exit)));
    break;
  }
  lk.unlock();
  // Dropping the handle after the entry's may reap the program; never under the state lock.
  process.reset();
}

// Has its own thread per terminal, so a program that doesn't read its input blocks this thread and
// not the command loop.
void input_writer(std::shared_ptr<Queue<std::string>> queue, std::shared_ptr<platform::Pty> pty) {
  while (auto buf = queue->pop()) {
    if (pty->write_all(*buf).err != 0) break;
  }
  queue->close_receiving();
}

// Ends the entry's whole session; the entry itself is destroyed by the caller outside the lock.
void end_entry_session(const HolderEntry& e) { platform::end_session(static_cast<pid_t>(e.pid), e.scope); }

}  // namespace

void handle_spawn(const std::shared_ptr<HolderState>& state, uint32_t id, const hp::Spawn& req) {
  auto& s = *state;
  // The caller holds the state lock. An id already held is answered with its present pid, so a
  // repeated Spawn starts no second program.
  if (auto it = s.terminals.find(id); it != s.terminals.end()) {
    link_send(s, hp::encode_spawned(id, it->second.pid));
    return;
  }
  platform::PtyProgram prog;
  prog.argv = req.argv;
  prog.cwd = req.cwd;
  for (const auto& [k, v] : req.env) prog.env.emplace(k, v);
  prog.cols = req.cols;
  prog.rows = req.rows;
  std::expected<platform::StartedProgram, std::string> started = std::unexpected(std::string());
  if (s.forker) {
    prog.parent_death_signal = SIGKILL;
    s.forker->run([&] { started = platform::spawn_on_pty(prog); });
  } else {
    started = platform::spawn_on_pty(prog);
  }
  if (!started) {
    std::string argv0 = req.argv.empty() ? std::string() : req.argv.front();
    std::string text = "cannot start " + base::debug_quote(argv0) + ": " + started.error();
    log_line("holder: " + base::format_address(id) + ": " + text);
    link_send(s, hp::encode_frame(Kind::SpawnFailed, id, hp::write_spawn_failed(hp::SpawnFailed{text})));
    return;
  }

  auto input = std::make_shared<Queue<std::string>>();
  std::thread(input_writer, input, started->pty).detach();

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

  // The new threads can't reach the entry until the caller drops the state lock, so Spawned is
  // queued ahead of this terminal's first Output or Exit frame.
  std::thread(output_reader, state, id, started->pty).detach();
  std::thread(exit_waiter, state, id, started->process).detach();
  link_send(s, hp::encode_spawned(id, pid));
}

// ---- Command loop ----

namespace {

void handle_signal(HolderState& s, uint32_t id, int32_t sig) {
  auto it = s.terminals.find(id);
  if (it == s.terminals.end() || it->second.exit) return;
  HolderEntry& e = it->second;
  const auto pid = static_cast<pid_t>(e.pid);
  if (sig == 2) {
    // One byte straight into the pty, never waiting: the line discipline interrupts the
    // foreground group, a raw program reads ^C.
    e.pty->try_write("\x03");
  } else if (sig == SIGHUP || sig == SIGTERM) {
    platform::signal_group(pid, sig);
    // A shell runs its jobs in groups of their own, so the foreground job is signalled as well;
    // the comparison avoids signalling one group twice.
    pid_t fg = e.pty->foreground_group();
    if (fg > 0 && fg != pid) platform::signal_group(fg, sig);
  } else {
    end_entry_session(e);
  }
}

}  // namespace

// Obeys frames until the link ends. An empty result means the peer closed, a handover was done or
// the Stop was stale; an error text means a frame or payload couldn't be read. Payloads are parsed
// before the state lock is taken, and frames of unknown kind are skipped.
std::expected<void, std::string> command_loop(const std::shared_ptr<HolderState>& state,
                                              const platform::Socket& pipe, uint64_t generation) {
  auto& s = *state;
  for (;;) {
    auto fr = hp::read_frame(pipe);
    if (!fr) return std::unexpected(fr.error());
    if (!*fr) return {};
    hp::Frame& f = **fr;
    switch (static_cast<Kind>(f.kind)) {
      case Kind::Input: {
        std::lock_guard lk(s.m);
        if (auto it = s.terminals.find(f.id); it != s.terminals.end()) it->second.input.send(std::move(f.payload));
        break;
      }
      case Kind::Spawn: {
        auto req = hp::read_spawn(f.payload);
        if (!req) return std::unexpected(req.error());
        std::lock_guard lk(s.m);
        handle_spawn(state, f.id, *req);
        break;
      }
      case Kind::Size: {
        auto size = hp::read_size(f.payload);
        if (!size) return std::unexpected(size.error());
        std::lock_guard lk(s.m);
        auto it = s.terminals.find(f.id);
        if (it == s.terminals.end()) break;
        it->second.cols = size->cols;
        it->second.rows = size->rows;
        // The pty of an ended program is left alone; the size is still reported in a Welcome.
        if (!it->second.exit) (void)it->second.pty->resize(size->cols, size->rows);
        break;
      }
      case Kind::Signal: {
        auto sig = hp::read_signal(f.payload);
        if (!sig) return std::unexpected(sig.error());
        std::lock_guard lk(s.m);
        handle_signal(s, f.id, sig->signal);
        break;
      }
      case Kind::Close: {
        std::optional<decltype(s.terminals)::node_type> gone;
        {
          std::lock_guard lk(s.m);
          // Extracting the node takes the entry out of the map without destroying it, so its pty
          // and process handles can be released after the lock is gone.
          auto node = s.terminals.extract(f.id);
          if (!node.empty()) {
            // Everything the program started ends with its terminal, whether or not the program
            // itself has ended.
            end_entry_session(node.mapped());
            // Whatever escaped the kill (another user's program, one that left the session and
            // the scope) must not keep the terminal: the threads let go and the master closes,
            // which hangs up what is left on it.
            node.mapped().pty->cancel();
            node.mapped().input.close();
            gone.emplace(std::move(node));
          }
        }
        gone.reset();
        // Takes the state lock itself, so it must come after the block above has released it.
        exit_when_empty(s);
        break;
      }
      case Kind::Stop: {
        auto kind = hp::read_stop(f.payload);
        if (!kind) return std::unexpected(kind.error());
        std::unique_lock lk(s.m);
        // A link that has been replaced can neither stop the holder nor hand over its successor's
        // link.
        if (!s.link || s.link->generation != generation) return {};
        if (*kind == hp::StopKind::Handover) {
          // Emptied under the same lock that removes the link, so the next core's Tail frames hold
          // only output read after the handover.
          clear_tails(s);
          link_send(s, hp::encode_frame(Kind::StopAck, 0));
          end_link_for_handover(s);
          return {};
        }
        link_send(s, hp::encode_frame(Kind::StopAck, 0));
        std::shared_ptr<LinkBacklog> backlog = s.link->backlog;
        lk.unlock();
        // Gives StopAck a bounded time to be written, since exit ends the process at once and
        // unsent frames go with it.
        wait_for_backlog(*backlog, 0, kShutdownWait);
        exit(s, false);
      }
      case Kind::ForegroundQuery: {
        std::lock_guard lk(s.m);
        int32_t pgid = -1;
        if (auto it = s.terminals.find(f.id); it != s.terminals.end() && !it->second.exit) {
          pid_t fg = it->second.pty->foreground_group();
          // A pty without a foreground group falls back to the program's own pid; -1 is left for a
          // terminal that is unknown or has ended.
          pgid = fg > 0 ? fg : static_cast<int32_t>(it->second.pid);
        }
        link_send(s, hp::encode_frame(Kind::Foreground, f.id, hp::write_foreground(hp::Foreground{pgid})));
        break;
      }
      case Kind::ExitWhenEmpty:
        s.exit_when_empty.store(true);
        exit_when_empty(s);
        break;
      default:
        break;
    }
  }
}

// ---- Exit ----

void exit(HolderState& s, bool lock_held) {
  // lock_held must be true when this thread already has s.m, as locking it again would deadlock.
  // The lock is kept to the end, so no program can be spawned between the session kills and _exit,
  // which also skips destructors of objects that detached threads may still use.
  std::unique_lock<std::mutex> lk;
  if (!lock_held) lk = std::unique_lock(s.m);
  for (const auto& [id, e] : s.terminals) end_entry_session(e);
  if (s.listener) s.listener->remove_files();
  ::_exit(0);
}

void exit_when_empty(HolderState& s) {
  if (!s.exit_when_empty.load()) return;
  std::unique_lock lk(s.m);
  if (s.terminals.empty()) exit(s, true);
}

// ---- Watchdog ----

Clock::duration watchdog_period(Clock::duration grace) {
  return std::min<Clock::duration>(grace, std::chrono::milliseconds(100));
}

// Does nothing while a core is linked or within the grace period. After that a holder without
// terminals ends, and one with terminals starts a core, pausing longer between repeated tries.
void watchdog_check(HolderState& s, const WatchdogHooks& hooks) {
  using namespace std::chrono;
  std::unique_lock lk(s.m);
  if (s.link) return;
  const auto now = hooks.now();
  const auto elapsed = now > s.lost_at ? now - s.lost_at : Clock::duration::zero();
  if (elapsed < s.grace) return;
  if (s.terminals.empty()) {
    // Called with the state lock held; main's hook allows for that by passing true to exit.
    hooks.exit();
    return;
  }
  const auto t = now;
  // Only starts of the last 300 s lengthen the pause, so a core lost after a longer run is
  // replaced after the plain grace period.
  std::erase_if(s.starts, [&](Clock::time_point st) { return st <= t && t - st >= seconds(300); });
  const size_t n = s.starts.size();
  // With a grace of 5 s, one recent start gives a pause of 10 s, three give 40 s, and four would
  // give 80 s but are held to 60 s.
  if (n > 0) {
    // grace × 2^min(n, 6), at most 60 s; a grace of 60 s or more needs no product at all.
    const auto wait = s.grace >= seconds(60)
                          ? Clock::duration(seconds(60))
                          : std::min<Clock::duration>(s.grace * (int64_t{1} << std::min<size_t>(n, 6)), seconds(60));
    const auto newest = *std::max_element(s.starts.begin(), s.starts.end());
    const auto since = t > newest ? t - newest : Clock::duration::zero();
    if (since < wait) return;
  }
  // Noted before the attempt, so a failed start lengthens the next pause too. The new lost_at
  // gives the started core a full grace period to link.
  s.starts.push_back(t);
  s.lost_at = t;
  lk.unlock();
  if (auto r = hooks.start_core(); !r) {
    RpcError e = RpcError::app("unavailable", "cannot start core: " + r.error(),
                               "check the core log in the state directory");
    hooks.log("holder: cannot start core: " + e.debug_text());
  }
}

void core_watchdog(std::shared_ptr<HolderState> s, WatchdogHooks hooks) {
  const auto period = watchdog_period(s->grace);
  for (;;) {
    hooks.sleep(period);
    watchdog_check(*s, hooks);
  }
}

// ---- Start-up ----

Result<void> main(const std::string& socket) {
  ::signal(SIGPIPE, SIG_IGN);
  // Ended programs must stay waitable: an inherited "ignore" would have the kernel reap them.
  ::signal(SIGCHLD, SIG_DFL);
  // Termination requests end the held sessions too; they are taken by one thread with sigwait.
  sigset_t ends;
  // Blocked before the first thread is started, because new threads inherit the mask. A thread
  // that left these signals open could take the default action, which ends the holder without
  // ending its sessions.
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  const auto& paths = base::paths::resolve();
  if (!paths) return fail(paths.error());
  if (auto r = paths->create_dirs(); !r) return fail(r.error());

  auto listener = platform::listen_socket(socket, platform::socket_lock_path(socket));
  if (!listener) return fail(RpcError::internal(socket + ": " + listener.error().message()));
  // Lives as long as the process: threads that end the holder remove its files.
  const platform::Listener* listener_ptr = new platform::Listener(std::move(*listener));

  (void)holder_proto::build_text();  // fixed now, before the file can be replaced
  auto state = std::make_shared<HolderState>();
  state->instance = platform::random_hex();
  state->state_dir = paths->state_dir;
  state->socket = socket;
  state->grace = parse_grace(std::getenv("ZC_HOLDER_GRACE_MS"));
  state->listener = listener_ptr;
  state->forker = std::make_unique<ForkThread>();
  state->lost_at = Clock::now();

  std::thread([state, ends] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&ends, &sig) == 0) exit(*state, false);
    }
  }).detach();

  WatchdogHooks hooks;
  const std::string log_path = paths->state_dir + "/core.log";
  // The executable as it was at start; after an update the same path names the new build.
  auto exe = platform::current_exe();
  // Makes the directories again at each start, because the log file lives in one that may have
  // been removed. A failure to find the executable is kept in exe and reported here, not at
  // start-up.
  hooks.start_core = [exe, log_path, dirs = *paths]() -> std::expected<void, std::string> {
    if (auto made = dirs.create_dirs(); !made) return std::unexpected(made.error().message);
    if (!exe) return std::unexpected(platform::os_error_message(exe.error()));
    return platform::spawn_detached(*exe, {"serve"}, log_path);
  };
  hooks.exit = [st = state.get()] { exit(*st, true); };
  hooks.log = log_line;
  std::thread(core_watchdog, state, std::move(hooks)).detach();

  for (;;) {
    // A retry error rests 100 ms so that a lasting failure doesn't spin the loop, and foreign_peer
    // drops just that connection.
    auto conn = platform::accept_peer(*listener_ptr);
    if (!conn) {
      if (conn.error().code == platform::SockErrc::retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (conn.error().code == platform::SockErrc::foreign_peer) continue;
      // The holder ends here: so do the programs it holds.
      std::lock_guard lk(state->m);
      for (const auto& [id, e] : state->terminals) end_entry_session(e);
      return fail(RpcError::internal(conn.error().message()));
    }
    // Each connection gets a thread, so a new core can displace an old link whose command loop is
    // still blocked reading.
    std::thread(serve_core, state, std::move(*conn)).detach();
  }
}

}  // namespace zc::holder
