/*
 * Translates between typed records and the bytes on the holder's socket, for both ends of the
 * link. A frame is a header with a kind byte, a terminal id and a payload length, followed by the
 * payload. The write_ functions make JSON payloads and the encode_ functions wrap payloads in
 * frames; on the way in, read_frame yields a frame and the matching read_ function checks its
 * payload, giving an error text at the first mismatch. Separately, it computes once per process a
 * text that identifies the running build.
 */
#include "holder/holder_proto.hpp"

#include <cstdio>
#include <limits>
#include <mutex>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace zc::holder_proto {

// Little-endian: the id at bytes 1 to 4, the length at 5 to 8. A length of 258 (0x102) is written
// 02 01 00 00. The holder patches bytes 5 to 8 itself in Tail and Output frames, so a change of
// layout here must be made there too.
void write_header(char* out, uint8_t kind, uint32_t id, uint32_t length) {
  out[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    out[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
}

// The payload must fit the 32-bit length field, as its size is cast to that.
std::string encode_frame(uint8_t kind, uint32_t id, std::string_view payload) {
  std::string out(kHeaderSize + payload.size(), '\0');
  write_header(out.data(), kind, id, static_cast<uint32_t>(payload.size()));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Header decode_header(const unsigned char (&b)[kHeaderSize]) {
  Header h;
  h.kind = b[0];
  // Goes from the highest byte down: 02 01 00 00 gives 0, 0, 1 and then 0x102 = 258.
  for (int i = 3; i >= 0; --i) {
    h.id = (h.id << 8) | b[1 + i];
    h.length = (h.length << 8) | b[5 + i];
  }
  return h;
}

std::string oversize_text(uint32_t n) { return "holder frame of " + std::to_string(n) + " bytes"; }

// Supplies only the byte source, with socket errors turned into text; read_frame_with does the
// framing over the reader it is given.
ReadResult read_frame(const platform::Socket& pipe) {
  return read_frame_with([&](void* buf, size_t len) -> std::expected<size_t, std::string> {
    auto n = platform::pipe_read(pipe, buf, len);
    if (!n) return std::unexpected(n.error().message());
    return *n;
  });
}

// ---- Writing ----

namespace {

// Absence is written as null, not left out; opt_i32_field accepts both.
void opt_i32(json::Writer& w, const std::optional<int32_t>& v) {
  if (v) {
    w.i64(*v);
  } else {
    w.null();
  }
}

// Shared by write_exit and write_welcome, so exit_from can read both.
void exit_body(json::Writer& w, const Exit& e) {
  w.begin_object();
  w.key("code");
  opt_i32(w, e.code);
  w.key("signal");
  opt_i32(w, e.signal);
  w.end_object();
}

}  // namespace

std::string write_hello(const Hello& h) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.u64(h.version);
  w.end_object();
  return w.take();
}

std::string write_spawn(const Spawn& s) {
  json::Writer w;
  w.begin_object();
  w.key("argv");
  w.begin_array();
  for (const auto& a : s.argv) w.string(a);
  w.end_array();
  w.key("env");
  w.begin_object();
  for (const auto& [k, v] : s.env) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("cwd");
  w.string(s.cwd);
  w.key("cols");
  w.u64(s.cols);
  w.key("rows");
  w.u64(s.rows);
  w.end_object();
  return w.take();
}

std::string write_size(const Size& s) {
  json::Writer w;
  w.begin_object();
  w.key("cols");
  w.u64(s.cols);
  w.key("rows");
  w.u64(s.rows);
  w.end_object();
  return w.take();
}

std::string write_signal(const Signal& s) {
  json::Writer w;
  w.begin_object();
  w.key("signal");
  w.i64(s.signal);
  w.end_object();
  return w.take();
}

// The payload is a bare JSON string, not an object; read_stop accepts exactly these two words.
std::string write_stop(StopKind k) { return k == StopKind::Shutdown ? "\"shutdown\"" : "\"handover\""; }

std::string write_exit(const Exit& e) {
  json::Writer w;
  exit_body(w, e);
  return w.take();
}

// Lists the terminals without their output, which serve_core sends in Tail frames behind this
// payload. A null exit marks a program whose end has not been recorded.
std::string write_welcome(const Welcome& m) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.u64(m.version);
  w.key("instance");
  w.string(m.instance);
  w.key("pid");
  w.u64(m.pid);
  w.key("build");
  w.string(m.build);
  w.key("previous");
  w.string(m.previous);
  w.key("terminals");
  w.begin_array();
  for (const auto& t : m.terminals) {
    w.begin_object();
    w.key("id");
    w.u64(t.id);
    w.key("pid");
    w.u64(t.pid);
    w.key("cols");
    w.u64(t.cols);
    w.key("rows");
    w.u64(t.rows);
    w.key("exit");
    if (t.exit) {
      exit_body(w, *t.exit);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string write_spawned(const Spawned& s) {
  json::Writer w;
  w.begin_object();
  w.key("pid");
  w.u64(s.pid);
  w.end_object();
  return w.take();
}

std::string write_spawn_failed(const SpawnFailed& s) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(s.error);
  w.end_object();
  return w.take();
}

// Signed, because the holder answers -1 when there is no running program to ask about.
std::string write_foreground(const Foreground& f) {
  json::Writer w;
  w.begin_object();
  w.key("pgid");
  w.i64(f.pgid);
  w.end_object();
  return w.take();
}

// ---- Reading ----

namespace {

using Err = std::unexpected<std::string>;

std::expected<json::Value, std::string> parse_payload(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return Err(v.error().text());
  return std::move(*v);
}

// Reads named members of one JSON object with checks of presence, type and range. It refers to the
// value and the record name without copying them, so both must outlive it. Members it isn't asked
// for are ignored, so a peer may add fields without breaking a reader.
class Fields {
 public:
  Fields(const json::Value& v, const char* record) : v_(v), record_(record) {}

  // The readers call this first, so a payload such as a bare number is reported as a wrong type
  // and not as a missing field.
  std::expected<void, std::string> check_object() const {
    if (!v_.is_object()) return Err("invalid type: " + json::describe(v_) + ", expected struct " + record_);
    return {};
  }

  // The pointer leads into the parsed value and is valid only while that value lives. A member
  // that is present but null passes here; the type check that follows refuses it.
  std::expected<const json::Value*, std::string> required(const char* name) const {
    const json::Value* f = v_.find(name);
    if (!f) return Err(std::string("missing field `") + name + "`");
    return f;
  }

  template <class T>
  std::expected<T, std::string> unsigned_field(const char* name, const char* type_name) const {
    auto f = required(name);
    if (!f) return Err(f.error());
    return as_unsigned<T>(**f, type_name);
  }

  std::expected<int32_t, std::string> i32_field(const char* name) const {
    auto f = required(name);
    if (!f) return Err(f.error());
    return as_i32(**f);
  }

  // A field that may be missing or null.
  std::expected<std::optional<int32_t>, std::string> opt_i32_field(const char* name) const {
    // Missing and null both give an empty optional; anything else has to be a valid i32.
    const json::Value* f = v_.find(name);
    if (!f || f->is_null()) return std::optional<int32_t>();
    auto x = as_i32(*f);
    if (!x) return Err(x.error());
    return std::optional<int32_t>(*x);
  }

  std::expected<std::string, std::string> string_field(const char* name) const {
    auto f = required(name);
    if (!f) return Err(f.error());
    if (!(*f)->is_string()) return Err("invalid type: " + json::describe(**f) + ", expected a string");
    return (*f)->as_string();
  }

  template <class T>
  static std::expected<T, std::string> as_unsigned(const json::Value& v, const char* type_name) {
    // A wrong type and a wrong value get different texts: for u16, "80" in quotes is an invalid
    // type, while 70000 is an invalid value, as it exceeds 65535.
    if (!v.is_integer()) return Err("invalid type: " + json::describe(v) + ", expected " + type_name);
    auto u = v.get_u64();
    if (!u || *u > std::numeric_limits<T>::max())
      return Err("invalid value: " + json::describe(v) + ", expected " + type_name);
    return static_cast<T>(*u);
  }

  static std::expected<int32_t, std::string> as_i32(const json::Value& v) {
    if (!v.is_integer()) return Err("invalid type: " + json::describe(v) + ", expected i32");
    auto i = v.get_i64();
    // Checks both ends before the cast: 2147483648 is one above the maximum and is refused.
    if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
      return Err("invalid value: " + json::describe(v) + ", expected i32");
    return static_cast<int32_t>(*i);
  }

 private:
  const json::Value& v_;
  const char* record_;
};

// Assigns the value of an expected, or returns its error from the enclosing function and leaves
// dst as it was. The do-while makes it one statement that needs its semicolon, so it also works in
// an unbraced if.
#define ZC_TRY_ASSIGN(dst, expr)            \
  do {                                      \
    auto zc_r_ = (expr);                    \
    if (!zc_r_) return Err(zc_r_.error());  \
    dst = std::move(*zc_r_);                \
  } while (0)

// Both fields may be absent, so an empty object gives an Exit with neither code nor signal.
std::expected<Exit, std::string> exit_from(const json::Value& v) {
  Fields f(v, "Exit");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Exit e;
  ZC_TRY_ASSIGN(e.code, f.opt_i32_field("code"));
  ZC_TRY_ASSIGN(e.signal, f.opt_i32_field("signal"));
  return e;
}

}  // namespace

std::expected<Hello, std::string> read_hello(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Hello");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Hello h;
  ZC_TRY_ASSIGN(h.version, f.unsigned_field<uint32_t>("version", "u32"));
  return h;
}

std::expected<Spawn, std::string> read_spawn(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Spawn");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Spawn s;
  const json::Value* argv = nullptr;
  ZC_TRY_ASSIGN(argv, f.required("argv"));
  // An empty array passes; handle_spawn allows for a missing first argument in its failure text.
  if (!argv->is_array()) return Err("invalid type: " + json::describe(*argv) + ", expected a sequence");
  for (const auto& a : argv->as_array()) {
    if (!a.is_string()) return Err("invalid type: " + json::describe(a) + ", expected a string");
    s.argv.push_back(a.as_string());
  }
  const json::Value* env = nullptr;
  ZC_TRY_ASSIGN(env, f.required("env"));
  if (!env->is_object()) return Err("invalid type: " + json::describe(*env) + ", expected a map");
  for (const auto& [k, val] : env->as_object()) {
    if (!val.is_string()) return Err("invalid type: " + json::describe(val) + ", expected a string");
    s.env.emplace(k, val.as_string());
  }
  ZC_TRY_ASSIGN(s.cwd, f.string_field("cwd"));
  ZC_TRY_ASSIGN(s.cols, f.unsigned_field<uint16_t>("cols", "u16"));
  ZC_TRY_ASSIGN(s.rows, f.unsigned_field<uint16_t>("rows", "u16"));
  return s;
}

std::expected<Size, std::string> read_size(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Size");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Size s;
  ZC_TRY_ASSIGN(s.cols, f.unsigned_field<uint16_t>("cols", "u16"));
  ZC_TRY_ASSIGN(s.rows, f.unsigned_field<uint16_t>("rows", "u16"));
  return s;
}

std::expected<Signal, std::string> read_signal(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Signal");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Signal s;
  ZC_TRY_ASSIGN(s.signal, f.i32_field("signal"));
  return s;
}

// Matching is exact and case-sensitive. Another string is an error, which ends the link in
// command_loop instead of picking a default.
std::expected<StopKind, std::string> read_stop(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  if (!v->is_string()) return Err("invalid type: " + json::describe(*v) + ", expected `handover` or `shutdown`");
  if (v->as_string() == "handover") return StopKind::Handover;
  if (v->as_string() == "shutdown") return StopKind::Shutdown;
  return Err("unknown variant `" + v->as_string() + "`, expected `handover` or `shutdown`");
}

std::expected<Exit, std::string> read_exit(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  return exit_from(*v);
}

std::expected<Welcome, std::string> read_welcome(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Welcome");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Welcome m;
  ZC_TRY_ASSIGN(m.version, f.unsigned_field<uint32_t>("version", "u32"));
  ZC_TRY_ASSIGN(m.instance, f.string_field("instance"));
  ZC_TRY_ASSIGN(m.pid, f.unsigned_field<uint32_t>("pid", "u32"));
  ZC_TRY_ASSIGN(m.build, f.string_field("build"));
  ZC_TRY_ASSIGN(m.previous, f.string_field("previous"));
  const json::Value* terms = nullptr;
  ZC_TRY_ASSIGN(terms, f.required("terminals"));
  if (!terms->is_array()) return Err("invalid type: " + json::describe(*terms) + ", expected a sequence");
  // One bad entry fails the whole Welcome, so a caller doesn't get a partial list.
  for (const auto& t : terms->as_array()) {
    Fields tf(t, "HeldTerminal");
    if (auto ok = tf.check_object(); !ok) return Err(ok.error());
    HeldTerminal h;
    ZC_TRY_ASSIGN(h.id, tf.unsigned_field<uint32_t>("id", "u32"));
    ZC_TRY_ASSIGN(h.pid, tf.unsigned_field<uint32_t>("pid", "u32"));
    ZC_TRY_ASSIGN(h.cols, tf.unsigned_field<uint16_t>("cols", "u16"));
    ZC_TRY_ASSIGN(h.rows, tf.unsigned_field<uint16_t>("rows", "u16"));
    // Looked up directly, since missing and null both mean that no exit was recorded.
    if (const json::Value* e = t.find("exit"); e && !e->is_null()) {
      auto ex = exit_from(*e);
      if (!ex) return Err(ex.error());
      h.exit = *ex;
    }
    m.terminals.push_back(std::move(h));
  }
  return m;
}

std::expected<Spawned, std::string> read_spawned(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Spawned");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Spawned s;
  ZC_TRY_ASSIGN(s.pid, f.unsigned_field<uint32_t>("pid", "u32"));
  return s;
}

std::expected<SpawnFailed, std::string> read_spawn_failed(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "SpawnFailed");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  SpawnFailed s;
  ZC_TRY_ASSIGN(s.error, f.string_field("error"));
  return s;
}

std::expected<Foreground, std::string> read_foreground(std::string_view payload) {
  auto v = parse_payload(payload);
  if (!v) return Err(v.error());
  Fields f(*v, "Foreground");
  if (auto ok = f.check_object(); !ok) return Err(ok.error());
  Foreground g;
  ZC_TRY_ASSIGN(g.pgid, f.i32_field("pgid"));
  return g;
}

#undef ZC_TRY_ASSIGN

// ---- Frames ----

std::string encode_hello() { return encode_frame(HolderFrameKind::Hello, 0, write_hello(Hello{1})); }

std::string encode_spawn(uint32_t id, const Spawn& spawn) {
  return encode_frame(HolderFrameKind::Spawn, id, write_spawn(spawn));
}

std::string encode_size(uint32_t id, uint16_t cols, uint16_t rows) {
  return encode_frame(HolderFrameKind::Size, id, write_size(Size{cols, rows}));
}

std::string encode_signal(uint32_t id, int32_t signal) {
  return encode_frame(HolderFrameKind::Signal, id, write_signal(Signal{signal}));
}

// Concerns the whole holder rather than one terminal, so the id is 0; command_loop doesn't look at
// it.
std::string encode_stop(bool shutdown) {
  return encode_frame(HolderFrameKind::Stop, 0, write_stop(shutdown ? StopKind::Shutdown : StopKind::Handover));
}

std::string encode_spawned(uint32_t id, uint32_t pid) {
  return encode_frame(HolderFrameKind::Spawned, id, write_spawned(Spawned{pid}));
}

// ---- Build text ----

std::string build_text_of(const std::string& path) {
  // Joins birth time, modification time and size, the times in nanoseconds: a file born at 2 s + 5
  // ns, modified at 3 s and 100 bytes long gives "2000000005:3000000000:100". When no stamp can be
  // had, the text is empty.
  auto stamp = platform::file_stamp(path);
  if (!stamp) return {};
  // Uses 128 bits, because seconds times a billion can overflow 64 bits for far-off timestamps.
  auto ns = [](const platform::FileTime& t) { return static_cast<__int128>(t.sec) * 1000000000 + t.nsec; };
  // std::to_string has no __int128 form, so the digits are made by hand, last one first; the
  // do-while lets 0 come out as "0".
  auto text = [](__int128 v) {
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
      u /= 10;
    } while (u != 0);
    return neg ? "-" + s : s;
  };
  return text(ns(stamp->birth)) + ":" + text(ns(stamp->modified)) + ":" + std::to_string(stamp->size);
}

namespace {
// Shared by init_build_text and build_text, so whichever runs first fixes the text and a later
// call changes nothing.
std::once_flag g_build_once;
std::string g_build;
}  // namespace

void init_build_text(const std::string& exe_path) {
  std::call_once(g_build_once, [&] { g_build = build_text_of(exe_path); });
}

// The returned text does not change after this call and may be read from several threads, as
// g_build is written just once.
const std::string& build_text() {
  std::call_once(g_build_once, [] {
    auto exe = platform::current_exe();
    // The running file itself, even when its path has been replaced since.
    g_build = build_text_of(exe ? "/proc/self/exe" : "");
  });
  return g_build;
}

}  // namespace zc::holder_proto
