/*
 * Passes one channel's output to the person's terminal and credits it to the core. output_thread
 * hands frames to take, first those read before the attach reply and then the reader's, until a
 * CLOSE or a failed read.
 */
#include "cli/attach/output_thread.hpp"

#include "cli/attach/keys.hpp"

namespace zc::cli::attach {

namespace {

// Whether the stream goes on after this frame.
bool take(wire::Frame& f, uint32_t channel, OutputShared& s) {
  if (f.channel != channel) return true;
  if (f.kind == static_cast<uint8_t>(wire::FrameKind::DATA)) {
    // Counted before filter_output, which can shorten or lengthen the payload: the credit must
    // match the bytes the core sent, not those shown.
    const auto received = static_cast<uint32_t>(f.payload.size());
    filter_output(f.payload, s.console);
    s.show(f.payload);
    // A failed credit shows as the connection's end at the next read.
    (void)wire::write_frame(s.writer, channel, wire::FrameKind::CREDIT, wire::u32_payload(received));
    return true;
  }
  if (f.kind == static_cast<uint8_t>(wire::FrameKind::CLOSE)) {
    auto value = json::parse(f.payload);
    std::lock_guard lock(s.close.mu);
    if (value) s.close.value = std::move(*value);
    else s.close.value.reset();
    return false;
  }
  return true;
}

}  // namespace

void output_thread(std::vector<wire::Frame> pending, wire::FrameReader reader, uint32_t channel, OutputShared shared) {
  bool going = true;
  for (auto& f : pending) {
    going = take(f, channel, shared);
    if (!going) break;
  }
  pending.clear();
  while (going) {
    auto f = reader.read_frame();
    if (!f) break;
    going = take(*f, channel, shared);
  }
  shared.ended.store(true);
}

}  // namespace zc::cli::attach
