// Any payload: the parser never reads outside it, and whatever it accepts delivers a record that
// keeps every promise the record makes (alphabets, sizes, no control characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vt/emulator.hpp"
#include "vt/osc7501.hpp"
#include "vt/relay.hpp"

using namespace zc::vt::osc7501;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// An empty string passes, so a field left out of the report meets the alphabet rule. With `slash`
// false, '/' gets no exception and must satisfy is_id_byte like any other byte.
bool all_id_bytes(std::string_view s, bool slash) {
  for (unsigned char c : s) {
    if (!(is_id_byte(c) || (slash && c == '/'))) return false;
  }
  return true;
}

}  // namespace

// The same output, whole or cut in two anywhere, gives the same reports, answers and viewer bytes.
void check_chunking(std::string_view payload, uint8_t term, size_t cut_seed) {
  std::string stream = "\x1b]7501;";
  stream += payload;
  stream += term == 0x07 ? "\x07" : "\x1b\\";
  // A query follows the payload, so parser state left over from the first sequence would show in
  // the compared replies.
  stream += "\x1b]7501;?\x07";
  // The cut may fall at either end, leaving one piece empty. Payload "?" ended by BEL makes 18
  // bytes; size 2 and first byte 1 give seed 15839, and 15839 % 19 = 12, three bytes into the
  // trailing query.
  const size_t cut = cut_seed % (stream.size() + 1);
  // Each run builds its own emulator and relay state, so nothing carries over between the two;
  // cutting at stream.size() is the uncut baseline.
  auto run = [&](size_t at) {
    zc::vt::Emulator e = zc::vt::Emulator::create(20, 5);
    e.set_osc7501_handler(&handle);
    zc::vt::RelayState st;
    std::string view = zc::vt::relay::feed_output(st, e, std::string_view(stream).substr(0, at));
    view += zc::vt::relay::feed_output(st, e, std::string_view(stream).substr(at));
    zc::vt::relay::flush_pending(st, e);
    return std::make_tuple(view, e.effects().replies, e.effects().reports);
  };
  require(run(stream.size()) == run(cut));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The seed comes from the input alone, so a failing input fails again at the same cut.
  if (size < 2000) check_chunking(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), data[0] & 1 ? 0x07 : 0x1B, size * 7919 + data[0]);
  // The first byte picks the terminator; the rest is the payload.
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t term = data[0] & 1 ? 0x07 : 0x1B;
  auto cmd = parse_report(true, payload, term);
  std::string out;
  std::vector<zc::vt::StatusReport> reports;
  // The same payload goes through the full handler, and parse_report's verdict above decides what
  // it may have left in `out` and `reports`.
  handle_sequence(true, payload, term, out, reports);
  if (!cmd) {
    require(out.empty() && reports.empty());
    return 0;
  }
  require(payload.size() <= kMaxPayload);
  if (std::holds_alternative<Query>(*cmd)) {
    require(payload == "?");
    // The answer must end the way the query did: an odd first byte gives 0x07 and so Bel, an even
    // one St.
    require(out == query_answer(term == 0x07 ? Terminator::Bel : Terminator::St));
    require(reports.empty());
    return 0;
  }
  require(out.empty() && reports.size() == 1);
  DeliveryBuffers buffers;
  const ProgramStatus rec = deliver_report(std::get<Report>(*cmd), buffers);
  require(rec.id.size() <= kMaxId && all_id_bytes(rec.id, true));
  require(rec.app.size() <= kMaxApp && all_id_bytes(rec.app, false));
  require(rec.title.size() <= kMaxTitle && is_escape_safe_utf8(rec.title));
  require(rec.message.size() <= kMaxText && is_escape_safe_utf8(rec.message));
  require(rec.progress >= -1 && rec.progress <= 100);
  // A kind other than None is allowed only together with the Blocked state; None goes with any
  // state.
  require(rec.kind == Kind::None || rec.state == State::Blocked);
  const auto& r = reports[0];
  // The handler's report must agree with the record delivered directly. State is compared as its
  // word; progress and kind are not compared here.
  require(r.state == state_word(rec.state) && r.id == rec.id && r.title == rec.title &&
          r.msg == rec.message && r.app == rec.app);
  return 0;
}
