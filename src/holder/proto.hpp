// The language between a core and a holder: 9-byte frame headers (kind, terminal id, payload
// length, little-endian) followed by a compact JSON record or raw bytes, the records of both
// directions, and the build text both sides compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/record.hpp"

namespace zc::platform {
class Socket;
}

namespace zc::holder::proto {

enum class HolderFrameKind : uint8_t {
  Hello = 1,
  Spawn = 2,
  Input = 3,
  Size = 4,
  Signal = 5,
  Close = 6,
  Stop = 7,
  ForegroundQuery = 8,
  ExitWhenEmpty = 9,
  // Raw bytes the core's emulator answers the program's queries with. Unlike Input they are
  // dropped when the program's input queue is full: a program that asks without reading must not
  // grow the holder. Only a holder of the core's own build is sent them; others get Input.
  Answer = 10,
  Welcome = 101,
  Tail = 102,
  Output = 103,
  Spawned = 104,
  SpawnFailed = 105,
  Exit = 106,
  StopAck = 107,
  Foreground = 108,
  // How much input for one terminal is on its way or waiting for the program (an InputHeld
  // record). Sent only to a core whose Hello says it reads it; the core bounds what it queues by it.
  InputHeld = 109,
};

inline constexpr size_t kHeaderSize = 9;
inline constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;

struct Frame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string payload;
};

struct Header {
  uint8_t kind = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

// The header of a frame whose payload of `length` bytes follows at out + 9.
void write_header(char* out, uint8_t kind, uint32_t id, uint32_t length);
inline void write_header(char* out, HolderFrameKind kind, uint32_t id, uint32_t length) {
  write_header(out, static_cast<uint8_t>(kind), id, length);
}
// One buffer of exactly 9 + n bytes.
std::string encode_frame(uint8_t kind, uint32_t id, std::string_view payload);
inline std::string encode_frame(HolderFrameKind kind, uint32_t id, std::string_view payload = {}) {
  return encode_frame(static_cast<uint8_t>(kind), id, payload);
}
Header decode_header(const unsigned char (&bytes)[kHeaderSize]);

// "holder frame of {n} bytes"
std::string oversize_text(uint32_t n);

// What read_frame yields: a frame, or nothing at a clean end (also an end inside the header).
using ReadResult = Result<std::optional<Frame>>;

// Reads one frame with `read_some(buf, len)`, which returns the bytes read (0 at the end of data)
// or an error. An end inside the payload is an internal error; so is a length over 16 MiB, whose
// payload is left unread.
template <class ReadSome>
ReadResult read_frame_with(ReadSome&& read_some) {
  unsigned char hdr[kHeaderSize];
  size_t got = 0;
  while (got < kHeaderSize) {
    auto n = read_some(hdr + got, kHeaderSize - got);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return std::optional<Frame>();
    got += *n;
  }
  Header h = decode_header(hdr);
  if (h.length > kMaxPayload) return fail(RpcError::internal(oversize_text(h.length)));
  Frame f{h.kind, h.id, std::string(h.length, '\0')};
  size_t have = 0;
  while (have < h.length) {
    auto n = read_some(f.payload.data() + have, h.length - have);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(RpcError::internal("unexpected end of data"));
    have += *n;
  }
  return std::optional<Frame>(std::move(f));
}

// The same on a connected socket (its reads retry EINTR; a shut-down socket reads as the end).
ReadResult read_frame(const platform::Socket& pipe);

// ---- Records ----
//
// Each record's declaration lists its keys in the order the writer puts them; a reader takes the
// keys in any order, skips unknown ones, and also takes the array form (values by position).

using Env = std::map<std::string, std::string, std::less<>>;

// A core of version 2 or later reads tail offsets: the holder then sends every tail whole, with
// the offsets of its first byte and of the last handover.
inline constexpr uint32_t kTailOffsetsVersion = 2;
// A core of version 3 or later reads InputHeld frames. A holder that sends them says so with a
// Welcome of version 3 and gives each held terminal's waiting input in it.
inline constexpr uint32_t kInputReportsVersion = 3;
// A place in a held program's output the core's saved screen already stands at: the holder that
// runs that very program (its instance, the program's pid) starts the terminal's Tail there,
// when what it retains reaches back to it, rather than sending what the screen already shows.
struct TailStart {
  uint32_t id = 0;
  std::string holder;
  uint32_t pid = 0;
  uint64_t at = 0;
};
const json::Record& declaration(json::Of<TailStart>);
struct Hello {
  uint32_t version = 1;
  std::vector<TailStart> tails_from;  // read by holders that give tail offsets
};
const json::Record& declaration(json::Of<Hello>);
struct Spawn {
  std::vector<std::string> argv;
  Env env;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
};
const json::Record& declaration(json::Of<Spawn>);
struct Size {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
const json::Record& declaration(json::Of<Size>);
struct Signal {
  int32_t signal = 0;
};
const json::Record& declaration(json::Of<Signal>);
// A Stop frame's payload is the bare word.
enum class StopKind { Handover, Shutdown };
constexpr json::Words<2> declaration(json::Of<StopKind>) {
  return {"StopKind", {"handover", "shutdown"}};
}
// A program's end: its exit code, or the signal that ended it; the one that does not apply is null.
struct Exit {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  friend bool operator==(const Exit&, const Exit&) = default;
};
const json::Record& declaration(json::Of<Exit>);
struct HeldTerminal {
  uint32_t id = 0;
  uint32_t pid = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<Exit> exit;
  // Given to cores that read offsets: where in the program's whole output the Tail's first byte
  // lies, and where it stood at the last handover (none before one).
  std::optional<uint64_t> tail_at;
  std::optional<uint64_t> handover_at;
  // Given to cores that read input reports: the bytes of input waiting for the program.
  std::optional<uint64_t> input_held;
};
const json::Record& declaration(json::Of<HeldTerminal>);
struct Welcome {
  uint32_t version = 1;
  std::string instance;
  uint32_t pid = 0;
  std::string build;
  std::string previous;
  std::vector<HeldTerminal> terminals;
};
const json::Record& declaration(json::Of<Welcome>);
struct Spawned {
  uint32_t pid = 0;
};
const json::Record& declaration(json::Of<Spawned>);
struct SpawnFailed {
  std::string error;
};
const json::Record& declaration(json::Of<SpawnFailed>);
struct Foreground {
  int32_t pgid = -1;
};
const json::Record& declaration(json::Of<Foreground>);
// For one terminal: the bytes of its Input frames the holder has taken from this link, and the
// bytes of input it holds for the program now (whatever link they came from, answers included).
// The core's own count of what it sent, less `received`, is what is still on the way.
struct InputHeld {
  uint64_t received = 0;
  uint64_t held = 0;
  friend bool operator==(const InputHeld&, const InputHeld&) = default;
};
const json::Record& declaration(json::Of<InputHeld>);

// The compact JSON payload of a record, or of the stop word. Defined (explicitly instantiated) once,
// for the records above, in proto.cpp.
template <class T>
std::string payload_of(const T& record);
// A payload as one record: the whole payload is one JSON value. A payload that is not one fails
// with the reader's text as an internal error (the link that sent it ends).
template <class T>
Result<T> read_payload(std::string_view payload);

// Whole frames.
std::string encode_hello(std::vector<TailStart> tails_from = {});
std::string encode_spawn(uint32_t id, const Spawn& spawn);
std::string encode_size(uint32_t id, uint16_t cols, uint16_t rows);
std::string encode_signal(uint32_t id, int32_t signal);
std::string encode_stop(bool shutdown);
std::string encode_spawned(uint32_t id, uint32_t pid);

// The build text of this process's executable: birth time (change time when the file system keeps
// none) and modification time in nanoseconds since the Unix epoch, and the size in bytes, joined
// by ":"; empty when the file cannot be examined. Fixed by the first call of either function, so a
// file replaced later does not change it.
void init_build_text(const std::string& exe_path);
const std::string& build_text();
// The text for one file (no caching).
std::string build_text_of(const std::string& path);

}  // namespace zc::holder::proto
