/*
 * Sends frames through a mutex-guarded writer and cuts incoming bytes into lines or frames from
 * one shared buffer. Both write functions hold the writer's mutex for the whole of write_locked,
 * so bytes of two callers never interleave. read_line and read_frame examine the unread bytes from
 * at_ on, call fill when these fall short, then look again.
 */
#include "wire/blocking.hpp"

#include <algorithm>

namespace zc::wire {

namespace {

RpcError write_error(const platform::SysError& e) { return RpcError::internal(e.message()); }

Result<void> write_locked(FrameWriter& w, std::string_view bytes) {
  // One write may take only part of the bytes; the loop goes on from the first untaken one.
  while (!bytes.empty()) {
    auto n = platform::pipe_write(w.socket, bytes);
    if (!n) return std::unexpected(write_error(n.error()));
    if (*n == 0) return std::unexpected(RpcError::internal("failed to write whole buffer"));
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace

Result<void> write_frame(FrameWriter& w, uint32_t channel, FrameKind kind, std::string_view payload) {
  std::lock_guard lk(w.mu);
  return write_locked(w, encode_frame(channel, kind, payload));
}

Result<void> write_raw(FrameWriter& w, std::string_view bytes) {
  std::lock_guard lk(w.mu);
  return write_locked(w, bytes);
}

// Makes at least `need` unread bytes available. The buffer grows as bytes arrive: a header alone
// never allocates its payload.
bool FrameReader::fill(size_t need) {
  // Consumed bytes are dropped when nothing is unread or once they pass 64 KiB, which spares a
  // move per frame.
  if (at_ > 0 && (at_ >= buf_.size() || at_ > (size_t{1} << 16))) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  char chunk[65536];
  while (buf_.size() - at_ < need) {
    auto n = platform::pipe_read(socket_, chunk, sizeof chunk);
    if (!n) {
      end_reason_ = n.error().message();
      return false;
    }
    if (*n == 0) {
      end_reason_ = buf_.size() == at_ ? "" : "unexpected end of file";
      return false;
    }
    buf_.append(chunk, *n);
  }
  return true;
}

std::optional<std::string> FrameReader::read_line(size_t max) {
  for (;;) {
    const size_t nl = buf_.find('\n', at_);
    if (nl != std::string::npos) {
      if (nl - at_ > max) return std::nullopt;
      std::string line = buf_.substr(at_, nl - at_);
      at_ = nl + 1;
      return line;
    }
    if (buf_.size() - at_ > max) return std::nullopt;
    // Asking for one byte more than is unread makes fill read at least once.
    if (!fill(buf_.size() - at_ + 1)) return std::nullopt;
  }
}

std::optional<Frame> FrameReader::read_frame() {
  for (;;) {
    // Cut afresh on each pass, since fill may move the buffer the payload view points into.
    const FrameCut cut = cut_frame(std::string_view(buf_).substr(at_));
    switch (cut.is) {
      case FrameCut::Is::Whole: {
        Frame f{cut.header.channel, cut.header.kind, std::string(cut.payload)};
        at_ += cut.size;
        return f;
      }
      case FrameCut::Is::TooLarge:
        end_reason_ = "frame too large";
        return std::nullopt;
      case FrameCut::Is::Short:
        if (!fill(cut.size)) return std::nullopt;
        break;
    }
  }
}

}  // namespace zc::wire
