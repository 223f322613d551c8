// Frames over a blocking connection, for clients (the attach client, tests, links): a writer whose
// frames go out whole even when several threads write, and one buffered reader that reads the
// line-mode `hello` reply and then the frames behind it without losing a byte across the switch.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/socket.hpp"
#include "wire/frame.hpp"

namespace zc::wire {

// The write half of a connection behind a mutex.
struct FrameWriter {
  platform::Socket socket;
  std::mutex mu;
  explicit FrameWriter(platform::Socket s) : socket(std::move(s)) {}
};

// Encodes and writes the whole frame under the writer's mutex. A write that accepts nothing fails
// with "failed to write whole buffer"; other write errors are the system's.
Result<void> write_frame(FrameWriter& w, uint32_t channel, FrameKind kind, std::string_view payload);
// Writes raw bytes (the hello line) under the same mutex.
Result<void> write_raw(FrameWriter& w, std::string_view bytes);

// One reader thread's buffered view of the connection.
class FrameReader {
 public:
  explicit FrameReader(platform::Socket s) : socket_(std::move(s)) {}
  // The next line without its LF; nothing at the end of the connection, on a read error or past
  // `max` bytes.
  std::optional<std::string> read_line(size_t max = size_t{16} << 20);
  // The next frame; nothing at the end of the connection, on a read error, or when the header
  // announces more than MAX_FRAME (then nothing of the payload is read).
  std::optional<Frame> read_frame();
  // Whether the last nothing was a clean end (the peer closed between frames); else the system's
  // error text, or "unexpected end of file" for an end inside a frame.
  const std::string& end_reason() const { return end_reason_; }

 private:
  bool fill(size_t need);
  platform::Socket socket_;
  std::string buf_;
  size_t at_ = 0;
  std::string end_reason_;
};

}  // namespace zc::wire
