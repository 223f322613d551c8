// The frame format of every framed link: a 9-byte header (channel u32, kind u8, payload length
// u32, all little-endian) and the payload. Channel 0 carries JSON-RPC; every other channel is a
// stream the core opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zc::wire {

enum class FrameKind : uint8_t {
  DATA = 0,
  CREDIT = 1,
  CLOSE = 2,
  RESIZE = 3,
  FOCUS = 4,
  FACTS = 5,
  AUTOMATIC_INPUT = 6,
};

inline constexpr size_t kHeaderBytes = 9;
// The largest payload a frame may announce; exactly this many is allowed.
inline constexpr size_t MAX_FRAME = 0x1000000;
// What the core puts in one DATA frame of a stream at most.
inline constexpr size_t MAX_DATA_CHUNK = 16384;
// A new stream channel's credit.
inline constexpr uint64_t kInitialCredit = 262144;
// A stream channel's unsent bytes after an append, at most.
inline constexpr size_t MAX_PENDING = 0x400000;
// The whole frames waiting on one connection, at most, counted with the new one.
inline constexpr size_t MAX_QUEUED_FRAMES_BYTES = 0x4000000;

struct Frame {
  uint32_t channel = 0;
  uint8_t kind = 0;
  std::string payload;
};

struct FrameHeader {
  uint32_t channel = 0;
  uint8_t kind = 0;
  uint32_t length = 0;
};

// Header and payload in one buffer, sized exactly.
std::string encode_frame(uint32_t channel, uint8_t kind, std::string_view payload);
inline std::string encode_frame(uint32_t channel, FrameKind kind, std::string_view payload) {
  return encode_frame(channel, static_cast<uint8_t>(kind), payload);
}

// Reads the 9 header bytes at `bytes` (at least kHeaderBytes of them).
FrameHeader decode_header(std::string_view bytes);

// What the front of a reader's buffer holds. Every frame reader fills its own buffer its own way
// (blocking, awaited, exact reads) and asks this what the bytes it has come to.
struct FrameCut {
  enum class Is : uint8_t {
    Whole,     // a whole frame: `header`, `payload` (a view into the buffer) and its `size`
    Short,     // the buffer must hold `size` bytes before more can be told
    TooLarge,  // the header announces more than MAX_FRAME: the payload must not be read
  };
  Is is = Is::Short;
  size_t size = kHeaderBytes;
  FrameHeader header;
  std::string_view payload;
};
FrameCut cut_frame(std::string_view buffer);

// The u16 cols, u16 rows payload of a RESIZE.
std::string size_payload(uint16_t cols, uint16_t rows);
// A RESIZE payload of exactly 4 bytes, else nothing.
std::optional<std::pair<uint16_t, uint16_t>> read_size_payload(std::string_view payload);
// A CREDIT payload of exactly 4 bytes, else nothing.
std::optional<uint32_t> read_credit_payload(std::string_view payload);
std::string u32_payload(uint32_t v);

}  // namespace zc::wire
