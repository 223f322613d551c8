// Any bytes from a holder link: frames are read or refused, never crash; every record a reader
// accepts is written back to text that reads to the same text again.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "holder/holder_proto.hpp"

namespace hp = zc::holder_proto;

namespace {

template <class Read, class Write>
void round_trip(std::string_view payload, Read read, Write write) {
  auto first = read(payload);
  if (!first) {
    if (first.error().empty()) std::abort();
    return;
  }
  const std::string text = write(*first);
  auto again = read(text);
  if (!again || write(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  auto read_some = [&](void* buf, size_t len) -> std::expected<size_t, std::string> {
    // Hand the stream over in pieces of varying size so frame reassembly is exercised.
    const size_t n = std::min(std::min(len, in.size() - pos), size_t{1} + pos % 7);
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return n;
  };
  for (int frames = 0; frames < 64; ++frames) {
    auto f = hp::read_frame_with(read_some);
    if (!f || !*f) break;
    const std::string& p = (*f)->payload;
    round_trip(p, hp::read_hello, hp::write_hello);
    round_trip(p, hp::read_spawn, hp::write_spawn);
    round_trip(p, hp::read_size, hp::write_size);
    round_trip(p, hp::read_signal, hp::write_signal);
    round_trip(p, hp::read_stop, hp::write_stop);
    round_trip(p, hp::read_exit, hp::write_exit);
    round_trip(p, hp::read_welcome, hp::write_welcome);
    round_trip(p, hp::read_spawned, hp::write_spawned);
    round_trip(p, hp::read_spawn_failed, hp::write_spawn_failed);
    round_trip(p, hp::read_foreground, hp::write_foreground);
    if (hp::encode_frame((*f)->kind, (*f)->id, p).size() != hp::kHeaderSize + p.size()) std::abort();
  }
  return 0;
}
