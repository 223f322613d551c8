// Any bytes from a holder link: frames are read or refused, never crash; every record a reader
// accepts is written back to text that reads to the same text again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "holder/proto.hpp"

namespace hp = zc::holder::proto;

namespace {

// A payload every reader tries; what one accepts is written and must read to the same text again.
template <class T>
void round_trip(std::string_view payload) {
  auto first = hp::read_payload<T>(payload);
  if (!first) {
    if (first.error().message.empty()) std::abort();
    return;
  }
  const std::string text = hp::payload_of(*first);
  auto again = hp::read_payload<T>(text);
  if (!again || hp::payload_of(*again) != text) std::abort();
}

template <class... T>
void round_trips(std::string_view payload) {
  (round_trip<T>(payload), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  auto read_some = [&](void* buf, size_t len) -> zc::Result<size_t> {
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
    round_trips<hp::Hello, hp::Spawn, hp::Size, hp::Signal, hp::StopKind, hp::Exit, hp::Welcome, hp::Spawned,
                hp::SpawnFailed, hp::Foreground>(p);
    if (hp::encode_frame((*f)->kind, (*f)->id, p).size() != hp::kHeaderSize + p.size()) std::abort();
  }
  return 0;
}
