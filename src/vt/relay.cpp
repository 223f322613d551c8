/*
 * Cuts the output into plain runs and escape sequences, writes them to the terminal in their
 * original order and builds the viewers' string alongside. Bytes from an ESC on gather in
 * `pending`, and `judge` looks at them after each new byte to say wait, query or pass. A query
 * goes on to the viewers when the terminal made no reply to it, clipboard reads excepted.
 * RelayState carries the half-read sequence and the open APC between chunks, so a stream needs one
 * state and its chunks in order.
 */
#include "vt/relay.hpp"

#include <cstring>

#include "base/split.hpp"

namespace zc::vt::relay {

namespace {

constexpr char ESC = 0x1B;
constexpr char BEL = 0x07;

class EmulatorTerminal final : public Terminal {
 public:
  explicit EmulatorTerminal(Emulator& e) : e_(e) {}
  void write(std::string_view bytes) override { e_.write(bytes); }
  std::size_t replies_size() const override { return e_.effects().replies.size(); }
  void discard_replies(std::size_t keep) override { e_.discard_replies(keep); }

 private:
  Emulator& e_;
};

enum class Verdict { wait, query, pass };

// Four bytes is the shortest match: a two-byte opener and then ESC \.
bool ends_with_st(const std::string& p) {
  return p.size() >= 4 && p[p.size() - 2] == ESC && p.back() == '\\';
}

// Needs at least two bytes in `p`: the second one picks the kind of sequence.
Verdict judge(const std::string& p) {
  const size_t n = p.size();
  const auto b = static_cast<unsigned char>(p.back());
  switch (p[1]) {
    case '[':
      // '[' itself lies between 0x40 and 0x7E, so without this test the bare opener would count as
      // a finished sequence.
      if (n == 2) return Verdict::wait;
      if (b >= 0x40 && b <= 0x7E) {
        return std::string_view("cnpqtu").find(static_cast<char>(b)) != std::string_view::npos
                   ? Verdict::query
                   : Verdict::pass;
      }
      // At the limit an unfinished sequence is let through as it stands, which bounds `pending`.
      return n < kCsiLimit ? Verdict::wait : Verdict::pass;
    case ']':
      if (n > 2 && (b == BEL || ends_with_st(p))) {
        return p.find('?', 2) != std::string::npos ? Verdict::query : Verdict::pass;
      }
      return n < kStringLimit ? Verdict::wait : Verdict::pass;
    case 'P':
      if (ends_with_st(p)) {
        const std::string_view kind = std::string_view(p).substr(2, 2);
        return kind == "$q" || kind == "+q" ? Verdict::query : Verdict::pass;
      }
      return n < kStringLimit ? Verdict::wait : Verdict::pass;
    default:
      return Verdict::pass;
  }
}

// ESC [ ? ... 9001 ... h|l: the first parameter that is exactly "9001" decides.
void note_win32_mode(RelayState& st, std::string_view seq) {
  if (seq.size() <= 3 || seq.substr(0, 3) != "\x1b[?") return;
  const char final = seq.back();
  if (final != 'h' && final != 'l') return;
  // For ESC [ ? 25;9001 h the size is 11, so the seven bytes from offset 3 are split: "25;9001".
  for (const std::string_view param : base::Split(seq.substr(3, seq.size() - 4), ';')) {
    if (param == "9001") {
      st.win32_change = final == 'h';
      return;
    }
  }
}

// A clipboard read (OSC 52 with "?" as its data) is never shown to a viewer: the viewer's own
// terminal could answer it with the person's clipboard, typed into the program. A clipboard
// sequence given up before its selection list even ended is kept from viewers for the same reason.
bool clipboard_read(std::string_view seq, bool given_up) {
  if (seq.substr(0, 5) != "\x1b]52;") return false;
  if (given_up) return seq.find(';', 5) == std::string_view::npos;
  return true;  // complete and holding a "?": a read
}

void close_apc(RelayState& st, Terminal& term) {
  const bool was_open = st.apc_open;
  st.apc_open = false;
  // If replies were taken since the mark, the length may now be below it; then nothing is dropped.
  if (was_open && term.replies_size() >= st.apc_mark) term.discard_replies(st.apc_mark);
}

}  // namespace

// With chunks "ab ESC [" and "6nc", the first call returns "ab" and holds ESC [; the second
// completes ESC [6n and returns just "c" if the terminal replied to it.
std::string feed_output(RelayState& st, Terminal& term, std::string_view chunk) {
  std::string view;
  view.reserve(chunk.size());
  std::string seq;  // a finished sequence; swapped with `pending` so both keep their capacity
  size_t run = 0;   // start of the current plain run
  size_t i = 0;
  while (i < chunk.size()) {
    if (st.pending.empty()) {
      const void* esc = std::memchr(chunk.data() + i, ESC, chunk.size() - i);
      if (esc == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(esc) - chunk.data());
      if (i > run) {
        const std::string_view plain = chunk.substr(run, i - run);
        term.write(plain);
        view.append(plain);
      }
      st.pending.push_back(ESC);
      run = ++i;
      continue;
    }
    st.pending.push_back(chunk[i]);
    run = ++i;
    const Verdict v = judge(st.pending);
    if (v == Verdict::wait) continue;
    seq.swap(st.pending);
    st.pending.clear();
    if (v == Verdict::query) {
      // The terminal must be written to before the viewers are decided on: growth of the replies
      // is the sign that it answered.
      const size_t before = term.replies_size();
      term.write(seq);
      if (term.replies_size() == before && !clipboard_read(seq, false)) view.append(seq);
      continue;
    }
    if (seq[1] == ']' && seq.size() >= kStringLimit && clipboard_read(seq, true)) {
      term.write(seq);
      continue;
    }
    note_win32_mode(st, seq);
    if (seq == "\x1b_") {
      st.apc_open = true;
      // Marked before the ESC _ is written, so that `close_apc` drops replies made from there on.
      st.apc_mark = term.replies_size();
    }
    term.write(seq);
    view.append(seq);
    if (seq == "\x1b\\") close_apc(st, term);
  }
  // With a sequence still held there is no plain tail: its bytes are in `pending` already.
  if (st.pending.empty() && run < chunk.size()) {
    const std::string_view plain = chunk.substr(run);
    term.write(plain);
    view.append(plain);
  }
  return view;
}

std::string feed_output(RelayState& st, Emulator& emulator, std::string_view chunk) {
  EmulatorTerminal t(emulator);
  return feed_output(st, t, chunk);
}

std::string flush_pending(RelayState& st, Terminal& term) {
  std::string seq = std::move(st.pending);
  // A moved-from string has no specified content, so it is emptied explicitly.
  st.pending.clear();
  if (!seq.empty()) term.write(seq);
  return seq;
}

std::string flush_pending(RelayState& st, Emulator& emulator) {
  EmulatorTerminal t(emulator);
  return flush_pending(st, t);
}

bool send_copy(std::string_view bytes, ViewerQueue& viewer) { return viewer.push(std::string(bytes)); }

}  // namespace zc::vt::relay
