// The core's output to one framed connection: the queue of whole frames (channel-0 messages and
// CLOSE frames of channels no longer in the table) and the table of stream channels with their
// pending bytes, credit, queued RESIZE frames and close note. Producers (request tasks, the event
// bus, viewers, holder-link readers) change it under `mu`; one writer task turns it into frames.
//
// Lock order: the runtime state lock, then `mu`; never the other way. `mu` is held only to change
// the state or to choose and cut one frame, never while writing to the pipe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wire/sync.hpp"
#include "wire/frame.hpp"

namespace zc::wire {

// A stream's unsent bytes. The writer takes them from the front in DATA-sized cuts; the bytes it
// took are given back to the allocator only once they are most of the buffer, so a 4 MiB backlog
// costs no 4 MiB move per frame.
class PendingBytes {
 public:
  PendingBytes() = default;
  PendingBytes(std::string bytes) : buf_(std::move(bytes)) {}  // NOLINT: a paint becomes pending as it is
  PendingBytes& operator=(std::string bytes) {
    buf_ = std::move(bytes);
    head_ = 0;
    return *this;
  }
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return head_ == buf_.size(); }
  std::string_view view() const { return std::string_view(buf_).substr(head_); }
  void append(std::string_view bytes) { buf_.append(bytes); }
  PendingBytes& operator+=(std::string_view bytes) {
    buf_.append(bytes);
    return *this;
  }
  void clear();
  // Drops the first `n` bytes (at most size()).
  void drop_front(size_t n);
  // Keeps the first `n` bytes only.
  void keep_front(size_t n) { buf_.resize(head_ + std::min(n, size())); }

 private:
  std::string buf_;
  size_t head_ = 0;
};

struct ChannelState {
  // A RESIZE frame queued in the stream: it goes out once the `position` bytes before it have.
  struct QueuedResize {
    size_t position = 0;
    std::string payload;
  };
  PendingBytes pending;
  uint64_t credit = wire::kInitialCredit;
  std::optional<std::string> close_payload;
  bool held = false;
  std::deque<QueuedResize> resizes;
};

struct OutputState {
  std::deque<std::string> frames;  // whole encoded frames, oldest first
  size_t queued_bytes = 0;
  std::map<uint32_t, ChannelState> channels;
  uint32_t last_served = 0;
  bool overflowed = false;
};

struct ConnectionOutput {
  Wakeup writer_wake;
  Wakeup overflow;
  std::atomic<uint32_t> next_channel{0};
  std::mutex mu;
  OutputState state;
  // Guarded by `mu`, kept by the writer: the connection's socket while the writer runs (-1
  // otherwise), and whether the writer has nothing taken that it has not written.
  int direct_fd = -1;
  bool writer_idle = false;

  // A new channel number (counter + 1, atomic); no table entry yet.
  uint32_t take_channel() { return next_channel.fetch_add(1) + 1; }

  // The wake-up step: with `lk` holding `mu`, signals the overflow signal when overflowed, or
  // else, when the writer is idle, writes what the socket takes at once from here; then releases
  // `lk` and wakes the writer.
  void wake(std::unique_lock<std::mutex>& lk);
};

// ---- Operations on the output state (`mu` held by the caller) ---------------------------------

// Inserts a channel with the default state (held when `held`).
void open_channel(OutputState& s, uint32_t channel, bool held);
// Drops the frame when overflowed; past MAX_QUEUED_FRAMES_BYTES empties everything and overflows.
void queue_frame(OutputState& s, std::string frame);
// The channel's close note (replacing an earlier one); a CLOSE frame queued at once when the
// channel is not in the table.
void close_channel(OutputState& s, uint32_t channel, std::string_view payload);
// Removes the channel with everything it had, and queues an empty CLOSE for it in every case.
void close_channel_now(OutputState& s, uint32_t channel);
// Adds credit, saturating; nothing for an unknown channel.
void add_credit(OutputState& s, uint32_t channel, uint32_t amount);
// Clears the held mark; nothing for an unknown channel.
void release_channel(OutputState& s, uint32_t channel);
// Empties the channel's pending bytes and RESIZE queue and queues one RESIZE at position 0.
// Nothing for an unknown channel.
void queue_resize(OutputState& s, uint32_t channel, uint16_t cols, uint16_t rows);
// Whether the channel is in the table, not held and has credit above 0.
bool channel_can_send(const OutputState& s, uint32_t channel);

// Writes frames in the writer's order while the socket `fd` takes them at once, never waiting; the
// untaken rest of a frame is put back at the head of the queue, whole frames left in the state.
void write_now(OutputState& s, int fd);

// The writer's choice: the next whole frame to write, or nothing to send. A pure function of the
// state (it changes the state as the frame is taken out of it).
std::optional<std::string> next_frame(OutputState& s);

}  // namespace zc::wire

namespace zc::wire {

// Event lines: refused past MAX_PENDING, keeping pending up to its first newline when that is not
// its last byte. Unknown channel: ok.
bool append_stream_bytes(OutputState& s, uint32_t channel, std::string_view bytes);
// Viewer paints and output, relays, notices: refused past MAX_PENDING, emptying pending and
// keeping only the last queued RESIZE (at position 0). Unknown channel: ok.
bool queue_channel_output(OutputState& s, uint32_t channel, std::string_view bytes);

}  // namespace zc::wire
