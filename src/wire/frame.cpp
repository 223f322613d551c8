/*
 * Turns frames and their small fixed payloads into little-endian bytes and back. put_le and get_le
 * do the byte order for both directions, so encode_frame and decode_header must agree only on the
 * offsets: channel at 0, kind at 4, length at 5. cut_frame keeps no state and can be asked again
 * as a buffer grows.
 */
#include "wire/frame.hpp"

namespace zc::wire {

namespace {

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  // Goes from the highest byte down: 02 01 gives 0x0102. The unsigned cast keeps bytes from 0x80
  // up from sign-extending.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

std::string encode_frame(uint32_t channel, uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  put_le(out, channel, 4);
  out.push_back(static_cast<char>(kind));
  put_le(out, static_cast<uint32_t>(payload.size()), 4);
  out.append(payload);
  return out;
}

FrameHeader decode_header(std::string_view bytes) {
  FrameHeader h;
  h.channel = static_cast<uint32_t>(get_le(bytes, 0, 4));
  h.kind = static_cast<uint8_t>(bytes[4]);
  h.length = static_cast<uint32_t>(get_le(bytes, 5, 4));
  return h;
}

FrameCut cut_frame(std::string_view buffer) {
  FrameCut cut;
  if (buffer.size() < kHeaderBytes) return cut;
  cut.header = decode_header(buffer);
  if (cut.header.length > MAX_FRAME) {
    cut.is = FrameCut::Is::TooLarge;
    return cut;
  }
  // Set before the length check, so a Short answer names the full need: with a 5-byte payload and
  // 12 bytes buffered, size is 14.
  cut.size = kHeaderBytes + cut.header.length;
  if (buffer.size() < cut.size) return cut;
  cut.is = FrameCut::Is::Whole;
  cut.payload = buffer.substr(kHeaderBytes, cut.header.length);
  return cut;
}

std::string size_payload(uint16_t cols, uint16_t rows) {
  std::string out;
  put_le(out, cols, 2);
  put_le(out, rows, 2);
  return out;
}

std::optional<std::pair<uint16_t, uint16_t>> read_size_payload(std::string_view payload) {
  // The exact length also keeps both get_le reads in bounds.
  if (payload.size() != 4) return std::nullopt;
  return std::pair{static_cast<uint16_t>(get_le(payload, 0, 2)), static_cast<uint16_t>(get_le(payload, 2, 2))};
}

std::optional<uint32_t> read_credit_payload(std::string_view payload) {
  if (payload.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(get_le(payload, 0, 4));
}

std::string u32_payload(uint32_t v) {
  std::string out;
  put_le(out, v, 4);
  return out;
}

}  // namespace zc::wire
