#include "vt/front_parser.hpp"

#include "base/utf8.hpp"

namespace zc::vt {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Utf8 {
  enum Status { valid, invalid, partial, control } status;
  std::size_t len;  // valid: the character's bytes; invalid: bytes to replace by one U+FFFD
};

// Checks the UTF-8 character at p (p[0] >= 0x80) the way Unicode recommends replacing errors:
// one U+FFFD per maximal ill-formed prefix.
Utf8 utf8_check(const char* p, const char* end) {
  const base::Utf8Step st = base::utf8_step(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
  if (st.status == base::Utf8Step::partial) return {Utf8::partial, st.len};
  if (st.status == base::Utf8Step::invalid) return {Utf8::invalid, st.len};
  // U+0080..U+009F are controls, which libvterm would print with a width of -1.
  if (st.cp < 0xA0) return {Utf8::control, st.len};
  return {Utf8::valid, st.len};
}
}  // namespace

std::string_view FrontParser::held() const { return held_; }

void FrontParser::finish_csi(Handler& h) {
  CsiSeq s;
  std::string_view raw = held_;
  s.raw = raw;
  std::size_t i = 2;
  if (i < raw.size() - 1 && raw[i] >= '<' && raw[i] <= '?') s.leader = raw[i++];
  const std::size_t p0 = i;
  while (i < raw.size() - 1 && static_cast<unsigned char>(raw[i]) >= 0x30 && static_cast<unsigned char>(raw[i]) <= 0x3F) ++i;
  s.params = raw.substr(p0, i - p0);
  const std::size_t i0 = i;
  while (i < raw.size() - 1) ++i;
  s.intermediates = raw.substr(i0, i - i0);
  s.final = raw.back();
  h.csi(s);
}

void FrontParser::feed(std::string_view in, Handler& h) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    switch (state_) {
      case State::ground: p = in_ground(p, end, h); break;
      case State::utf8: p = in_utf8(p, end, h); break;
      case State::escape: p = in_escape(p, h); break;
      case State::csi:
      case State::csi_ignore: p = in_csi(p, h); break;
      case State::osc:
      case State::dcs:
      case State::swallow: p = in_string(p, end, h); break;
      case State::osc_esc:
      case State::dcs_esc:
      case State::swallow_esc: p = after_string_esc(p, h); break;
    }
  }
}

void FrontParser::hold(char c) {
  if (held_.size() < kMaxHeld) held_.push_back(c);
  else overflow_ = true;
}

// CAN and SUB abandon whatever is in progress and still act as controls.
void FrontParser::cancel(char c, Handler& h) {
  to_ground();
  h.control(c);
}

// ESC begins a sequence afresh, whatever came before it.
void FrontParser::start_escape() {
  held_.assign(1, '\x1b');
  overflow_ = false;
  state_ = State::escape;
}

// The bytes an escape or control sequence reacts to alike, whatever it has read so far: CAN and
// SUB cancel it, ESC starts a new one, other C0 controls act at once, DEL is ignored, and a byte
// from 0x80 on ends it, to be read again in the ground state.
const char* FrontParser::interrupt(const char* p, Handler& h) {
  const auto c = static_cast<unsigned char>(*p);
  if (c == 0x18 || c == 0x1A) {
    cancel(static_cast<char>(c), h);
  } else if (c == 0x1B) {
    start_escape();
  } else if (c < 0x20) {
    h.control(static_cast<char>(c));
  } else if (c == 0x7F) {
  } else if (c >= 0x80) {
    to_ground();
    return p;
  } else {
    return nullptr;
  }
  return p + 1;
}

// A run of printable bytes and harmless controls goes to libvterm in one piece. It stops at ESC,
// SO and SI, and before a UTF-8 character the chunk does not finish. Malformed UTF-8 becomes
// U+FFFD here, so libvterm's decoder never carries state from one write to the next.
const char* FrontParser::in_ground(const char* p, const char* end, Handler& h) {
  const char* run = p;
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (b == 0x1B || b == 0x0E || b == 0x0F) break;
      ++p;
      continue;
    }
    const Utf8 u = utf8_check(p, end);
    if (u.status == Utf8::valid) {
      p += u.len;
      continue;
    }
    if (p > run) h.print(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (u.status == Utf8::partial) {
      held_.assign(p, end);
      state_ = State::utf8;
      return end;
    }
    if (u.status == Utf8::invalid) h.print(kReplacement);
    p += u.len;
    run = p;
  }
  if (p > run) h.print(std::string_view(run, static_cast<std::size_t>(p - run)));
  if (p == end) return p;
  if (*p == '\x1b') start_escape();
  else h.control(*p);
  return p + 1;
}

// Completes the held character with this chunk's first bytes, or gives it up.
const char* FrontParser::in_utf8(const char* p, const char* end, Handler& h) {
  std::string probe = held_;
  const std::size_t had = held_.size();
  const std::size_t take = std::min<std::size_t>(4 - had, static_cast<std::size_t>(end - p));
  probe.append(p, take);
  const Utf8 u = utf8_check(probe.data(), probe.data() + probe.size());
  if (u.status == Utf8::valid) {
    h.print(std::string_view(probe).substr(0, u.len));
    to_ground();
    return p + (u.len - had);
  }
  if (u.status == Utf8::partial) {
    held_ = probe;
    return p + take;
  }
  if (u.status == Utf8::invalid) h.print(kReplacement);
  to_ground();
  return p + (u.len > had ? u.len - had : 0);
}

// After ESC: intermediates, then a final byte that ends the sequence or opens a control
// sequence or a string.
const char* FrontParser::in_escape(const char* p, Handler& h) {
  if (const char* next = interrupt(p, h)) return next;
  const char c = *p++;
  if (c <= 0x2F) {
    hold(c);
    return p;
  }
  if (held_.size() == 1) {
    switch (c) {
      case '[': held_.push_back('['); state_ = State::csi; csi_inter_ = false; return p;
      case ']': held_.push_back(']'); state_ = State::osc; return p;
      case 'P': held_.push_back('P'); state_ = State::dcs; return p;
      case 'X': case '^': case '_': held_.push_back(c); state_ = State::swallow; return p;
      default: break;
    }
  }
  hold(c);
  const std::string_view raw = held_;
  h.escape(raw, raw.substr(1, raw.size() - 2), c);
  to_ground();
  return p;
}

// A control sequence: parameters, intermediates and the final byte. One that breaks the order
// (a parameter after an intermediate, a second leader) or outgrows the limit is read to its
// end and dropped.
const char* FrontParser::in_csi(const char* p, Handler& h) {
  if (const char* next = interrupt(p, h)) return next;
  const char c = *p++;
  if (c >= 0x40) {
    hold(c);
    if (state_ == State::csi && !overflow_) finish_csi(h);
    to_ground();
    return p;
  }
  if (c >= 0x30 && csi_inter_) state_ = State::csi_ignore;
  if (c >= '<' && c <= '?' && held_.size() > 2) state_ = State::csi_ignore;
  if (c <= 0x2F) csi_inter_ = true;
  hold(c);
  if (overflow_) state_ = State::csi_ignore;
  return p;
}

// The body of an OSC, DCS, APC, PM or SOS string: scans to the next byte that matters; string
// bytes are held (or only counted when swallowed).
const char* FrontParser::in_string(const char* p, const char* end, Handler& h) {
  const char* q = p;
  while (q < end) {
    const auto b = static_cast<unsigned char>(*q);
    if (b == 0x1B || b == 0x18 || b == 0x1A) break;
    if (b == 0x07 && state_ == State::osc) break;
    ++q;
  }
  if (state_ == State::swallow) {
    const std::size_t room = held_.size() < kMaxHeld ? kMaxHeld - held_.size() : 0;
    const std::size_t take = std::min(room, static_cast<std::size_t>(q - p));
    held_.append(p, take);
    if (take < static_cast<std::size_t>(q - p)) {
      // Past the limit only the introducer is kept: replaying it still swallows the rest.
      held_.resize(2);
    }
  } else {
    for (const char* r = p; r < q; ++r) {
      if (static_cast<unsigned char>(*r) < 0x20 && state_ == State::osc) continue;  // controls inside an OSC are ignored
      hold(*r);
    }
  }
  if (q == end) return q;
  const char b = *q;
  if (b == 0x07) {
    if (state_ == State::osc && !overflow_) h.osc(std::string_view(held_).substr(2), "\x07");
    to_ground();
  } else if (b == 0x1B) {
    held_.push_back('\x1b');
    state_ = state_ == State::osc ? State::osc_esc : state_ == State::dcs ? State::dcs_esc : State::swallow_esc;
  } else {
    cancel(b, h);
  }
  return q + 1;
}

// ESC inside a string: with a backslash it is the string's terminator; anything else ends the
// string, which is dropped, and starts a new sequence.
const char* FrontParser::after_string_esc(const char* p, Handler& h) {
  const State was = state_;
  held_.pop_back();
  if (*p != '\\') {
    start_escape();
    return p;
  }
  if (!overflow_) {
    if (was == State::osc_esc) {
      h.osc(std::string_view(held_).substr(2), "\x1b\\");
    } else if (was == State::dcs_esc) {
      held_.append("\x1b\\");
      h.dcs(held_);
    }
  }
  to_ground();
  return p + 1;
}

}  // namespace zc::vt
