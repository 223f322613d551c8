#include "holder/link.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <thread>

#include "base/error.hpp"
#include "holder/programs.hpp"
#include "platform/stdio.hpp"

namespace zc::holder {

namespace hp = proto;
using Kind = hp::HolderFrameKind;

void link_send(HolderState& s, const Locked&, std::string frame) {
  if (!s.link) return;
  const uint64_t size = frame.size();
  {
    std::lock_guard bl(s.link->backlog->m);
    s.link->backlog->pending += size;
  }
  // An idle link takes the frame straight from here: a keystroke's echo is not handed to the
  // writer thread first. What the pipe does not take at once (or a failing pipe, which the writer
  // then meets) is queued.
  uint64_t written = 0;
  const platform::Socket& pipe = s.link->pipe;
  s.link->sender.send_or_write(std::move(frame), UINT64_MAX, [&](std::string& f) {
    auto n = platform::pipe_try_write(pipe, f);
    if (!n || *n == 0) return false;
    written = *n;
    if (written == f.size()) return true;
    f.erase(0, written);
    return false;
  });
  if (written > 0) {
    std::lock_guard bl(s.link->backlog->m);
    s.link->backlog->pending -= std::min(s.link->backlog->pending, written);
  }
  s.link->backlog->drained.notify_all();
}

void end_link_crash(HolderState& s, const Locked&) {
  if (!s.link) return;
  CoreLink link = std::move(*s.link);
  s.link.reset();
  link.pipe.shutdown();
  s.previous = "crash";
  s.lost_at = Clock::now();
}

void end_link_for_handover(HolderState& s, const Locked&) {
  if (s.link) {
    CoreLink link = std::move(*s.link);
    s.link.reset();
    {
      std::lock_guard bl(link.backlog->m);
      link.backlog->open = false;
    }
    link.backlog->drained.notify_all();
    // Dropping the sender lets the writer write what is queued, StopAck last, and end.
  }
  s.previous = "handover";
  s.lost_at = Clock::now();
}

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
    b.drained.wait_for(lk, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

namespace {

// The link's writer: whole frames, in queue order. Frames queued together go out in as few system
// calls as the platform's frame writer needs; none is ever split from or interleaved with another.
void writer_thread(std::shared_ptr<Queue<std::string>> queue, std::shared_ptr<HolderState> state,
                   platform::Socket pipe, std::shared_ptr<LinkBacklog> backlog, uint64_t generation) {
  // The backlog shrinks after each group, so a paused reader resumes while a long batch is written.
  constexpr size_t kGroup = 64;
  bool failed = false;
  while (!failed) {
    std::vector<std::string> batch = queue->pop_all();
    if (batch.empty()) break;
    for (size_t i = 0; i < batch.size() && !failed; i += kGroup) {
      std::span<const std::string> group(batch.data() + i, std::min(kGroup, batch.size() - i));
      if (!platform::pipe_write_frames(pipe, group)) {
        failed = true;
        break;
      }
      uint64_t bytes = 0;
      for (const std::string& f : group) bytes += f.size();
      {
        std::lock_guard bl(backlog->m);
        backlog->pending = backlog->pending > bytes ? backlog->pending - bytes : 0;
      }
      backlog->drained.notify_all();
    }
  }
  queue->close_receiving();
  {
    std::lock_guard bl(backlog->m);
    backlog->open = false;
  }
  backlog->drained.notify_all();
  Locked lk = state->lock();
  if (state->link && state->link->generation == generation) end_link_crash(*state, lk);
}

// The Welcome and one Tail per held terminal, in one buffer. A core that reads tail offsets gets
// all that is retained and places it itself: a handover's screens may never have been saved. Where
// it names the place its saved screen of a program stands at, and the program runs here (same
// instance and pid) and the ring reaches back to it, the tail starts there: the screen holds the
// rest. An older core gets what followed the last handover, as it expects.
std::string greeting(const HolderState& s, const Locked&, const hp::Hello& hello) {
  const bool offsets = hello.version >= hp::kTailOffsetsVersion;
  std::map<uint32_t, const hp::TailStart*> asked;
  if (offsets)
    for (const hp::TailStart& t : hello.tails_from)
      if (t.holder == s.instance) asked[t.id] = &t;
  auto tail_from = [&](uint32_t id, const HolderEntry& e) {
    if (!offsets) return e.handed_over_at.value_or(0);
    if (auto it = asked.find(id); it != asked.end()) {
      const hp::TailStart& t = *it->second;
      if (t.pid == e.pid && t.at >= e.tail.start_offset() && t.at <= e.tail.end_offset()) return t.at;
    }
    return e.tail.start_offset();
  };
  const bool reports = hello.version >= hp::kInputReportsVersion;
  hp::Welcome w;
  if (reports) w.version = hp::kInputReportsVersion;
  w.instance = s.instance;
  w.pid = static_cast<uint32_t>(platform::current_pid());
  w.build = hp::build_text();
  w.previous = s.previous;
  for (const auto& [id, e] : s.terminals) {
    hp::HeldTerminal h{id, e.pid, e.cols, e.rows, e.exit};
    if (offsets) {
      h.tail_at = tail_from(id, e);
      h.handover_at = e.handed_over_at;
    }
    if (reports) h.input_held = e.input.bytes();
    w.terminals.push_back(h);
  }
  std::string json = hp::payload_of(w);
  size_t total = hp::kHeaderSize + json.size();
  for (const auto& [id, e] : s.terminals) total += hp::kHeaderSize + e.tail.size_from(tail_from(id, e));
  std::string buf;
  buf.reserve(total);
  buf += hp::encode_frame(Kind::Welcome, 0, json);
  for (const auto& [id, e] : s.terminals) {
    // The ring is copied straight into the buffer, after its header.
    const size_t at = buf.size();
    buf.resize(at + hp::kHeaderSize);
    hp::write_header(buf.data() + at, Kind::Tail, id, static_cast<uint32_t>(e.tail.size_from(tail_from(id, e))));
    e.tail.copy_from(tail_from(id, e), buf);
  }
  return buf;
}

// ---- The core's frames ----

struct Incoming {
  const std::shared_ptr<HolderState>& state;
  uint64_t generation;
  hp::Frame& frame;
};

// After a frame the loop reads the next one, or the link is over.
enum class After { next, end };
// A payload that is not its kind's record ends the link with the reader's text.
using Handled = Result<After>;

// A frame whose payload is a record: read, then handled.
template <class R, Handled (*handle)(const Incoming&, const R&)>
Handled with_record(const Incoming& in) {
  auto r = hp::read_payload<R>(in.frame.payload);
  if (!r) return fail(std::move(r.error()));
  return handle(in, *r);
}

Handled on_input(const Incoming& in) {
  Locked lk = in.state->lock();
  send_input(*in.state, lk, in.frame.id, std::move(in.frame.payload));
  return After::next;
}

Handled on_answer(const Incoming& in) {
  Locked lk = in.state->lock();
  send_answer(*in.state, lk, in.frame.id, std::move(in.frame.payload));
  return After::next;
}

Handled on_spawn(const Incoming& in, const hp::Spawn& req) {
  Locked lk = in.state->lock();
  spawn_program(in.state, lk, in.frame.id, req);
  return After::next;
}

Handled on_size(const Incoming& in, const hp::Size& size) {
  Locked lk = in.state->lock();
  resize_program(*in.state, lk, in.frame.id, size.cols, size.rows);
  return After::next;
}

Handled on_signal(const Incoming& in, const hp::Signal& sig) {
  Locked lk = in.state->lock();
  signal_program(*in.state, lk, in.frame.id, sig.signal);
  return After::next;
}

Handled on_close(const Incoming& in) {
  close_program(*in.state, in.frame.id);
  exit_when_empty(*in.state);
  return After::next;
}

Handled on_stop(const Incoming& in, const hp::StopKind& kind) {
  HolderState& s = *in.state;
  Locked lk = s.lock();
  if (!s.link || s.link->generation != in.generation) return After::end;
  if (kind == hp::StopKind::Handover) {
    // The tails stay whole: until the next core has the screens this one saves, they are all
    // there is of them.
    for (auto& [id, e] : s.terminals) e.handed_over_at = e.tail.end_offset();
    link_send(s, lk, hp::encode_frame(Kind::StopAck, 0));
    end_link_for_handover(s, lk);
    return After::end;
  }
  link_send(s, lk, hp::encode_frame(Kind::StopAck, 0));
  std::shared_ptr<LinkBacklog> backlog = s.link->backlog;
  lk.unlock();
  wait_for_backlog(*backlog, 0, kShutdownWait);
  exit_holder(s);
}

Handled on_foreground_query(const Incoming& in) {
  HolderState& s = *in.state;
  Locked lk = s.lock();
  const int32_t pgid = foreground_group(s, lk, in.frame.id);
  link_send(s, lk, hp::encode_frame(Kind::Foreground, in.frame.id, hp::payload_of(hp::Foreground{pgid})));
  return After::next;
}

Handled on_exit_when_empty(const Incoming& in) {
  in.state->exit_when_empty.store(true);
  exit_when_empty(*in.state);
  return After::next;
}

struct FrameRow {
  Kind kind;
  Handled (*handle)(const Incoming&);
};

// Every frame a core may send; frames of any other kind are skipped.
constexpr FrameRow kFrames[] = {
    {Kind::Input, on_input},
    {Kind::Spawn, with_record<hp::Spawn, on_spawn>},
    {Kind::Size, with_record<hp::Size, on_size>},
    {Kind::Signal, with_record<hp::Signal, on_signal>},
    {Kind::Close, on_close},
    {Kind::Stop, with_record<hp::StopKind, on_stop>},
    {Kind::ForegroundQuery, on_foreground_query},
    {Kind::ExitWhenEmpty, on_exit_when_empty},
    {Kind::Answer, on_answer},
};

// The core's frames after the greeting. Success at the end of the pipe or after Stop.
Result<void> read_frames(const std::shared_ptr<HolderState>& state, const platform::Socket& pipe,
                         uint64_t generation) {
  for (;;) {
    auto fr = hp::read_frame(pipe);
    if (!fr) return fail(std::move(fr.error()));
    if (!*fr) return {};
    hp::Frame& f = **fr;
    for (const FrameRow& row : kFrames) {
      if (static_cast<uint8_t>(row.kind) != f.kind) continue;
      auto after = row.handle(Incoming{state, generation, f});
      if (!after) return fail(std::move(after.error()));
      if (*after == After::end) return {};
      break;
    }
  }
}

}  // namespace

void serve_core(const std::shared_ptr<HolderState>& state, platform::Socket pipe) {
  auto first = hp::read_frame(pipe);
  if (!first) {
    platform::log_line("holder: core connection: " + first.error().message);
    return;
  }
  if (!*first || (*first)->kind != static_cast<uint8_t>(Kind::Hello)) return;
  auto hello = hp::read_payload<hp::Hello>((*first)->payload);
  if (!hello) {
    platform::log_line("holder: core connection: " + hello.error().message);
    return;
  }

  uint64_t generation = 0;
  {
    Locked lk = state->lock();
    if (state->link) end_link_crash(*state, lk);
    generation = ++state->generation;
    std::string buf = greeting(*state, lk, *hello);
    auto queue = std::make_shared<Queue<std::string>>();
    auto backlog = std::make_shared<LinkBacklog>();
    std::thread(writer_thread, queue, state, pipe, backlog, generation).detach();
    state->link = CoreLink{Sender<std::string>(queue), backlog, pipe, generation,
                           hello->version >= hp::kInputReportsVersion};
    // The new core counts from nothing; it was told in the greeting what each queue holds.
    for (auto& [id, e] : state->terminals) {
      e.input_link = generation;
      e.input_received = 0;
      e.reported_held = state->link->reports_input ? e.input.bytes() : 0;
    }
    link_send(*state, lk, std::move(buf));
  }

  auto result = read_frames(state, pipe, generation);

  {
    Locked lk = state->lock();
    if (state->link && state->link->generation == generation) end_link_crash(*state, lk);
  }
  if (!result) platform::log_line("holder: core connection: " + result.error().message);
}

}  // namespace zc::holder
