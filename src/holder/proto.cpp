/*
 * Turns what a core and a holder say to each other into bytes and back, and works out the text
 * that identifies a build. Outbound, an encode function fills a record, payload_of writes it as
 * JSON using the field table that declaration returns for its type, and encode_frame puts the
 * nine-byte header in front. Inbound, read_frame yields a frame whose payload stays raw until
 * read_payload is asked for a particular record type. The only state kept between calls is the
 * build text, computed once per process under a once flag.
 */
#include "holder/proto.hpp"

#include <cstdio>
#include <limits>
#include <mutex>

#include "json/codec.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace zc::holder::proto {

void write_header(char* out, uint8_t kind, uint32_t id, uint32_t length) {
  out[0] = static_cast<char>(kind);
  // Shifting the values instead of copying their memory keeps the order little-endian on any host.
  // A length of 300 (0x12C) puts 0x2C, 0x01, 0, 0 into out[5] to out[8]. The caller must provide
  // kHeaderSize writable bytes.
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    out[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
}

std::string encode_frame(uint8_t kind, uint32_t id, std::string_view payload) {
  // The length field has 32 bits and the reader refuses anything over kMaxPayload, so callers keep
  // payloads within that bound.
  std::string out(kHeaderSize + payload.size(), '\0');
  write_header(out.data(), kind, id, static_cast<uint32_t>(payload.size()));
  // A default string_view, as frames without a payload pass, has a null data pointer, which memcpy
  // must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Header decode_header(const unsigned char (&b)[kHeaderSize]) {
  Header h;
  h.kind = b[0];
  // Goes from the highest byte down, pushing what is already gathered up by eight bits each time,
  // so both fields must start at zero as Header sets them. Length bytes 0x2C, 0x01, 0, 0 give 0,
  // 0, 1 and then 256 + 44 = 300.
  for (int i = 3; i >= 0; --i) {
    h.id = (h.id << 8) | b[1 + i];
    h.length = (h.length << 8) | b[5 + i];
  }
  return h;
}

std::string oversize_text(uint32_t n) {
  return "holder frame of " + std::to_string(n) + " bytes";
}

ReadResult read_frame(const platform::Socket& pipe) {
  // Adapts the socket to the reader callback: a platform error becomes an internal RpcError with
  // the same message, and a count of 0 passes through as the end of data. Short reads are fine,
  // since read_frame_with calls again until the header and the payload are complete.
  return read_frame_with([&](void* buf, size_t len) -> Result<size_t> {
    auto n = platform::pipe_read(pipe, buf, len);
    if (!n) return fail(RpcError::internal(n.error().message()));
    return *n;
  });
}

// ---- Records ----

using P = json::Presence;
using E = json::Emit;

// The tables here are static, so the returned reference outlives the call. Field order is part of
// the protocol because the array form is read by position: moving an entry changes what such a
// payload means.
const json::Record& declaration(json::Of<TailStart>) {
  static constexpr json::Field fields[]{json::field<&TailStart::id>("id", P::Required, E::Always, ""),
                                        json::field<&TailStart::holder>("holder", P::Required, E::Always, ""),
                                        json::field<&TailStart::pid>("pid", P::Required, E::Always, ""),
                                        json::field<&TailStart::at>("at", P::Required, E::Always, "")};
  static constexpr auto d = json::record<TailStart>("TailStart", fields);
  return d;
}

// The key tails_from may be missing, so a Hello that carries only its version still reads, with an
// empty list.
const json::Record& declaration(json::Of<Hello>) {
  static constexpr json::Field fields[]{json::field<&Hello::version>("version", P::Required, E::Always, ""),
                                        json::field<&Hello::tails_from>("tails_from", P::Default, E::NotEmpty, "")};
  static constexpr auto d = json::record<Hello>("Hello", fields);
  return d;
}

const json::Record& declaration(json::Of<Spawn>) {
  static constexpr json::Field fields[]{json::field<&Spawn::argv>("argv", P::Required, E::Always, ""),
                                        json::field<&Spawn::env>("env", P::Required, E::Always, ""),
                                        json::field<&Spawn::cwd>("cwd", P::Required, E::Always, ""),
                                        json::field<&Spawn::cols>("cols", P::Required, E::Always, ""),
                                        json::field<&Spawn::rows>("rows", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Spawn>("Spawn", fields);
  return d;
}

const json::Record& declaration(json::Of<Size>) {
  static constexpr json::Field fields[]{json::field<&Size::cols>("cols", P::Required, E::Always, ""),
                                        json::field<&Size::rows>("rows", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Size>("Size", fields);
  return d;
}

const json::Record& declaration(json::Of<Signal>) {
  static constexpr json::Field fields[]{json::field<&Signal::signal>("signal", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Signal>("Signal", fields);
  return d;
}

// Both members are written, the one that does not apply as null; either may be missing.
const json::Record& declaration(json::Of<Exit>) {
  static constexpr json::Field fields[]{json::field<&Exit::code>("code", P::Optional, E::Always, ""),
                                        json::field<&Exit::signal>("signal", P::Optional, E::Always, "")};
  static constexpr auto d = json::record<Exit>("Exit", fields);
  return d;
}

// A running program has its exit written as null, whereas the last three keys are left out when
// unset. An offset of 0 is a set value and differs from an absent one.
const json::Record& declaration(json::Of<HeldTerminal>) {
  static constexpr json::Field fields[]{json::field<&HeldTerminal::id>("id", P::Required, E::Always, ""),
                                        json::field<&HeldTerminal::pid>("pid", P::Required, E::Always, ""),
                                        json::field<&HeldTerminal::cols>("cols", P::Required, E::Always, ""),
                                        json::field<&HeldTerminal::rows>("rows", P::Required, E::Always, ""),
                                        json::field<&HeldTerminal::exit>("exit", P::Optional, E::Always, ""),
                                        json::field<&HeldTerminal::tail_at>("tail_at", P::Optional, E::Some, ""),
                                        json::field<&HeldTerminal::handover_at>("handover_at", P::Optional, E::Some, ""),
                                        json::field<&HeldTerminal::input_held>("input_held", P::Optional, E::Some, "")};
  static constexpr auto d = json::record<HeldTerminal>("HeldTerminal", fields);
  return d;
}

const json::Record& declaration(json::Of<Welcome>) {
  static constexpr json::Field fields[]{
      json::field<&Welcome::version>("version", P::Required, E::Always, ""),
      json::field<&Welcome::instance>("instance", P::Required, E::Always, ""),
      json::field<&Welcome::pid>("pid", P::Required, E::Always, ""),
      json::field<&Welcome::build>("build", P::Required, E::Always, ""),
      json::field<&Welcome::previous>("previous", P::Required, E::Always, ""),
      json::field<&Welcome::terminals>("terminals", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Welcome>("Welcome", fields);
  return d;
}

const json::Record& declaration(json::Of<Spawned>) {
  static constexpr json::Field fields[]{json::field<&Spawned::pid>("pid", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Spawned>("Spawned", fields);
  return d;
}

const json::Record& declaration(json::Of<SpawnFailed>) {
  static constexpr json::Field fields[]{
      json::field<&SpawnFailed::error>("error", P::Required, E::Always, "")};
  static constexpr auto d = json::record<SpawnFailed>("SpawnFailed", fields);
  return d;
}

const json::Record& declaration(json::Of<Foreground>) {
  static constexpr json::Field fields[]{json::field<&Foreground::pgid>("pgid", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Foreground>("Foreground", fields);
  return d;
}

// If the core has sent 100 bytes and reads received 60 and held 25, then 40 are still on the way
// and 65 have not yet reached the program.
const json::Record& declaration(json::Of<InputHeld>) {
  static constexpr json::Field fields[]{json::field<&InputHeld::received>("received", P::Required, E::Always, ""),
                                        json::field<&InputHeld::held>("held", P::Required, E::Always, "")};
  static constexpr auto d = json::record<InputHeld>("InputHeld", fields);
  return d;
}

template <class T>
std::string payload_of(const T& record) {
  json::Writer w;
  json::write_of(w, record);
  return w.take();
}

namespace {
// The words as the unknown-variant text names them ("`a` or `b`"), so both refusals agree.
std::string words_text(std::span<const std::string_view> words) {
  // Borrows the list from the JSON library's own message by cutting after "expected ", which is 9
  // characters long. Should the marker be missing, the whole message is used instead.
  const std::string text = json::unknown_variant("", words);
  const size_t at = text.find("expected ");
  return at == std::string::npos ? text : text.substr(at + 9);
}
}  // namespace

template <class T>
Result<T> read_payload(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return fail(RpcError::internal(v.error().text()));
  // Decided at compile time, because only enumerations have a word list in their declaration;
  // records go straight to the field reader.
  if constexpr (std::is_enum_v<T>) {
    // A word and nothing else: the links never carried the object form enumerations also read from.
    if (!v->is_string())
      return fail(RpcError::internal(
          json::invalid_type(json::describe(*v), words_text(declaration(json::Of<T>{}).words))));
  }
  // Value-initialized, so an optional key that is missing leaves the member at its default. A
  // failed read returns the error and never the partly filled record.
  T out{};
  if (auto e = json::ops<T>->from_value(&out, *v)) return fail(RpcError::internal(std::move(*e)));
  return out;
}

// The header only declares both templates, so a type sent as a whole payload needs a line here or
// its users fail to link. TailStart and HeldTerminal have none because they travel only inside
// Hello and Welcome.
#define ZC_HOLDER_RECORD(T)                     \
  template std::string payload_of<T>(const T&); \
  template Result<T> read_payload<T>(std::string_view);
ZC_HOLDER_RECORD(Hello)
ZC_HOLDER_RECORD(Spawn)
ZC_HOLDER_RECORD(Size)
ZC_HOLDER_RECORD(Signal)
ZC_HOLDER_RECORD(StopKind)
ZC_HOLDER_RECORD(Exit)
ZC_HOLDER_RECORD(Welcome)
ZC_HOLDER_RECORD(Spawned)
ZC_HOLDER_RECORD(SpawnFailed)
ZC_HOLDER_RECORD(Foreground)
ZC_HOLDER_RECORD(InputHeld)
#undef ZC_HOLDER_RECORD

// ---- Frames ----

std::string encode_hello(std::vector<TailStart> tails_from) {
  // Terminal id 0, since a Hello concerns the link as a whole. Announcing version 3 asks for tail
  // offsets (2 or later) as well as InputHeld frames.
  return encode_frame(HolderFrameKind::Hello, 0, payload_of(Hello{kInputReportsVersion, std::move(tails_from)}));
}

std::string encode_spawn(uint32_t id, const Spawn& spawn) {
  return encode_frame(HolderFrameKind::Spawn, id, payload_of(spawn));
}

std::string encode_size(uint32_t id, uint16_t cols, uint16_t rows) {
  return encode_frame(HolderFrameKind::Size, id, payload_of(Size{cols, rows}));
}

std::string encode_signal(uint32_t id, int32_t signal) {
  return encode_frame(HolderFrameKind::Signal, id, payload_of(Signal{signal}));
}

std::string encode_stop(bool shutdown) {
  // The payload is a JSON string with its quotes: either word takes 10 bytes, making a frame of
  // 19.
  return encode_frame(HolderFrameKind::Stop, 0,
                      payload_of(shutdown ? StopKind::Shutdown : StopKind::Handover));
}

std::string encode_spawned(uint32_t id, uint32_t pid) {
  return encode_frame(HolderFrameKind::Spawned, id, payload_of(Spawned{pid}));
}

// ---- Build text ----

std::string build_text_of(const std::string& path) {
  auto stamp = platform::file_stamp(path);
  if (!stamp) return {};
  // Widened before the multiplication, so that seconds times 1000000000 cannot overflow 64 bits.
  // 1700000000 s and 5 ns become 1700000000000000005.
  auto ns = [](const platform::FileTime& t) { return static_cast<__int128>(t.sec) * 1000000000 + t.nsec; };
  auto text = [](__int128 v) {
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string s;
    // std::to_string has no 128-bit overload, so digits are taken from the lowest up and each is
    // put in front. Testing after the body makes zero come out as "0" rather than as nothing.
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
      u /= 10;
    } while (u != 0);
    return neg ? "-" + s : s;
  };
  // Both sides compare this as plain text, so changing the order, unit or separator makes the same
  // file look like another build.
  return text(ns(stamp->birth)) + ":" + text(ns(stamp->modified)) + ":" + std::to_string(stamp->size);
}

namespace {
// Shared by init_build_text and build_text, so whichever runs first decides the value for both.
std::once_flag g_build_once;
// Written only inside call_once; later readers need no lock because call_once orders that write
// before their return.
std::string g_build;
}  // namespace

void init_build_text(const std::string& exe_path) {
  // Has an effect only before the first build_text call; afterwards the path is ignored, even if
  // it differs.
  std::call_once(g_build_once, [&] { g_build = build_text_of(exe_path); });
}

const std::string& build_text() {
  std::call_once(g_build_once, [] {
    auto exe = platform::current_exe();
    // The running file itself, even when its path has been replaced since.
    g_build = build_text_of(exe ? "/proc/self/exe" : "");
  });
  // Refers to the global string, which no longer changes, so callers may keep the reference.
  return g_build;
}

}  // namespace zc::holder::proto
