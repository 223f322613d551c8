#include "wire/output.hpp"

#include <limits>

#include "platform/socket.hpp"

namespace zc::wire {

namespace {

// Taken-out bytes at the front are compacted away once they pass this and half the buffer.
constexpr size_t kCompactAfter = size_t{64} << 10;
// An emptied buffer bigger than this is given back rather than kept for the next paint.
constexpr size_t kKeepCapacity = size_t{1} << 20;

ChannelState* find(OutputState& s, uint32_t channel) {
  auto it = s.channels.find(channel);
  return it == s.channels.end() ? nullptr : &it->second;
}

// Appends `bytes` to the channel's pending bytes when they fit under the cap. The channel when
// they do not; null when they were appended or the channel is not in the table (both are ok).
ChannelState* append_or_refuse(OutputState& s, uint32_t channel, std::string_view bytes) {
  ChannelState* ch = find(s, channel);
  if (!ch) return nullptr;
  if (ch->pending.size() + bytes.size() > wire::MAX_PENDING) return ch;
  ch->pending.append(bytes);
  return nullptr;
}

}  // namespace

void PendingBytes::clear() {
  if (buf_.capacity() > kKeepCapacity)
    std::string().swap(buf_);
  else
    buf_.clear();
  head_ = 0;
}

void PendingBytes::drop_front(size_t n) {
  head_ += std::min(n, size());
  if (head_ == buf_.size()) {
    clear();
  } else if (head_ > kCompactAfter && head_ * 2 > buf_.size()) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

void ConnectionOutput::wake(std::unique_lock<std::mutex>& lk) {
  if (lk.owns_lock()) {
    if (state.overflowed)
      overflow.notify();
    else if (writer_idle && direct_fd >= 0)
      write_now(state, direct_fd);
    lk.unlock();
  }
  // Still woken after a write from here: it asks the viewers for owed paints, and sends what the
  // socket did not take.
  writer_wake.notify();
}

void write_now(OutputState& s, int fd) {
  while (std::optional<std::string> f = next_frame(s)) {
    auto n = platform::socket_try_write(fd, *f);
    const size_t done = n ? *n : 0;
    if (done == f->size()) continue;
    // The rest of this frame goes out first, whole, before anything chosen after it; a failing
    // socket is the writer's to meet.
    f->erase(0, done);
    s.queued_bytes += f->size();
    s.frames.push_front(std::move(*f));
    return;
  }
}

void open_channel(OutputState& s, uint32_t channel, bool held) {
  ChannelState ch;
  ch.held = held;
  s.channels.insert_or_assign(channel, std::move(ch));
}

void queue_frame(OutputState& s, std::string frame) {
  if (s.overflowed) return;
  s.queued_bytes += frame.size();
  if (s.queued_bytes > wire::MAX_QUEUED_FRAMES_BYTES) {
    // A client that stopped reading: everything it was owed goes, and so will the connection.
    s.frames.clear();
    s.channels.clear();
    s.queued_bytes = 0;
    s.last_served = 0;
    s.overflowed = true;
    return;
  }
  s.frames.push_back(std::move(frame));
}

void close_channel(OutputState& s, uint32_t channel, std::string_view payload) {
  if (ChannelState* ch = find(s, channel)) {
    ch->close_payload = std::string(payload);
    return;
  }
  queue_frame(s, wire::encode_frame(channel, wire::FrameKind::CLOSE, payload));
}

void close_channel_now(OutputState& s, uint32_t channel) {
  s.channels.erase(channel);
  queue_frame(s, wire::encode_frame(channel, wire::FrameKind::CLOSE, {}));
}

void add_credit(OutputState& s, uint32_t channel, uint32_t amount) {
  ChannelState* ch = find(s, channel);
  if (!ch) return;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ch->credit = ch->credit > kMax - amount ? kMax : ch->credit + amount;
}

void release_channel(OutputState& s, uint32_t channel) {
  if (ChannelState* ch = find(s, channel)) ch->held = false;
}

void queue_resize(OutputState& s, uint32_t channel, uint16_t cols, uint16_t rows) {
  ChannelState* ch = find(s, channel);
  if (!ch) return;
  ch->pending.clear();
  ch->resizes.clear();
  ch->resizes.push_back({0, wire::size_payload(cols, rows)});
}

bool channel_can_send(const OutputState& s, uint32_t channel) {
  auto it = s.channels.find(channel);
  return it != s.channels.end() && !it->second.held && it->second.credit > 0;
}

std::optional<std::string> next_frame(OutputState& s) {
  if (!s.frames.empty()) {
    std::string f = std::move(s.frames.front());
    s.frames.pop_front();
    s.queued_bytes -= f.size();
    return f;
  }
  for (auto it = s.channels.begin(); it != s.channels.end(); ++it) {
    const ChannelState& ch = it->second;
    if (!ch.close_payload || ch.held || !ch.pending.empty()) continue;
    std::string f = wire::encode_frame(it->first, wire::FrameKind::CLOSE, *ch.close_payload);
    s.channels.erase(it);
    return f;
  }
  auto ready = [](const ChannelState& ch) { return !ch.held && ch.credit > 0 && !ch.pending.empty(); };
  auto chosen = s.channels.end();
  for (auto it = s.channels.upper_bound(s.last_served); it != s.channels.end(); ++it)
    if (ready(it->second)) {
      chosen = it;
      break;
    }
  if (chosen == s.channels.end())
    for (auto it = s.channels.begin(); it != s.channels.end() && it->first <= s.last_served; ++it)
      if (ready(it->second)) {
        chosen = it;
        break;
      }
  if (chosen == s.channels.end()) return std::nullopt;

  const uint32_t channel = chosen->first;
  ChannelState& ch = chosen->second;
  s.last_served = channel;
  if (!ch.resizes.empty() && ch.resizes.front().position == 0) {
    std::string f = wire::encode_frame(channel, wire::FrameKind::RESIZE, ch.resizes.front().payload);
    ch.resizes.pop_front();
    return f;
  }
  uint64_t n = std::min<uint64_t>({ch.pending.size(), ch.credit, wire::MAX_DATA_CHUNK});
  if (!ch.resizes.empty()) n = std::min<uint64_t>(n, ch.resizes.front().position);
  std::string f = wire::encode_frame(channel, wire::FrameKind::DATA, ch.pending.view().substr(0, n));
  ch.pending.drop_front(n);
  ch.credit -= n;
  for (auto& r : ch.resizes) r.position -= n;
  return f;
}

}  // namespace zc::wire

namespace zc::wire {

bool append_stream_bytes(OutputState& s, uint32_t channel, std::string_view bytes) {
  ChannelState* ch = append_or_refuse(s, channel, bytes);
  if (!ch) return true;
  // The line at the head may already be partly sent, so it stays whole; the rest goes.
  const std::string_view p = ch->pending.view();
  if (size_t nl = p.find('\n'); nl != std::string_view::npos && nl + 1 < p.size()) ch->pending.keep_front(nl + 1);
  return false;
}

bool queue_channel_output(OutputState& s, uint32_t channel, std::string_view bytes) {
  ChannelState* ch = append_or_refuse(s, channel, bytes);
  if (!ch) return true;
  ch->pending.clear();
  if (!ch->resizes.empty()) {
    ChannelState::QueuedResize last = std::move(ch->resizes.back());
    last.position = 0;
    ch->resizes.clear();
    ch->resizes.push_back(std::move(last));
  }
  return false;
}

}  // namespace zc::wire
