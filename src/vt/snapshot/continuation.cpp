// A DEC/ANSI parser that only tells where it is and whether a byte did something, used to check
// and to canonicalise the bytes of a sequence cut in half.
#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {

namespace {

enum class St : std::uint8_t {
  ground, escape, esc_inter, csi_entry, csi_param, csi_inter, csi_ignore,
  dcs_entry, dcs_param, dcs_inter, dcs_pass, dcs_ignore, osc, sos_pm_apc,
};

// What one byte did.
enum class Act : std::uint8_t {
  gather,    // cleared, collected, gathered string bytes, ignored, or began a sequence
  execute,   // a control executed where it stands (state unchanged)
  commit,    // printed, dispatched, or ended a string
};

struct Parser {
  St st = St::ground;
  int utf8_need = 0;  // continuation bytes still due in ground

  static bool c0(std::uint8_t b) { return b <= 0x17 || b == 0x19 || (b >= 0x1C && b <= 0x1F); }

  Act feed(std::uint8_t b) {
    if (b == 0x18 || b == 0x1A) {  // CAN, SUB: abort anything, execute
      utf8_need = 0;
      st = St::ground;
      return Act::commit;
    }
    if (b == 0x1B) {
      utf8_need = 0;
      const bool ends_string = st == St::osc || st == St::dcs_pass;
      st = St::escape;
      return ends_string ? Act::commit : Act::gather;
    }
    switch (st) {
      case St::ground:
        if (utf8_need > 0) {
          if ((b & 0xC0) == 0x80) {
            --utf8_need;
            return utf8_need == 0 ? Act::commit : Act::gather;
          }
          utf8_need = 0;  // the broken character prints as U+FFFD, then b is read afresh
          Act a = feed(b);
          (void)a;
          return Act::commit;
        }
        if (b < 0x20) return Act::commit;
        if (b == 0x7F) return Act::gather;
        if (b < 0x80) return Act::commit;
        if (b >= 0xC2 && b <= 0xDF) { utf8_need = 1; return Act::gather; }
        if (b >= 0xE0 && b <= 0xEF) { utf8_need = 2; return Act::gather; }
        if (b >= 0xF0 && b <= 0xF4) { utf8_need = 3; return Act::gather; }
        return Act::commit;  // a stray byte prints U+FFFD
      case St::escape:
        if (c0(b)) return Act::execute;
        if (b == 0x7F || b >= 0x80) return Act::gather;
        if (b <= 0x2F) { st = St::esc_inter; return Act::gather; }
        if (b == '[') { st = St::csi_entry; return Act::gather; }
        if (b == ']') { st = St::osc; return Act::gather; }
        if (b == 'P') { st = St::dcs_entry; return Act::gather; }
        if (b == 'X' || b == '^' || b == '_') { st = St::sos_pm_apc; return Act::gather; }
        st = St::ground;
        return Act::commit;
      case St::esc_inter:
        if (c0(b)) return Act::execute;
        if (b == 0x7F || b >= 0x80 || b <= 0x2F) return Act::gather;
        st = St::ground;
        return Act::commit;
      case St::csi_entry:
      case St::csi_param:
      case St::csi_inter:
      case St::csi_ignore:
        if (c0(b)) return Act::execute;
        if (b == 0x7F || b >= 0x80) return Act::gather;
        if (b >= 0x40) {
          const bool dispatch = st != St::csi_ignore;
          st = St::ground;
          return dispatch ? Act::commit : Act::gather;
        }
        if (st == St::csi_ignore) return Act::gather;
        if (b <= 0x2F) { st = St::csi_inter; return Act::gather; }
        if (st == St::csi_inter) { st = St::csi_ignore; return Act::gather; }
        if (b >= 0x3C && st == St::csi_param) { st = St::csi_ignore; return Act::gather; }
        st = St::csi_param;
        return Act::gather;
      case St::dcs_entry:
      case St::dcs_param:
      case St::dcs_inter:
        if (c0(b) || b == 0x7F || b >= 0x80) return Act::gather;
        if (b >= 0x40) { st = St::dcs_pass; return Act::gather; }
        if (b <= 0x2F) { st = St::dcs_inter; return Act::gather; }
        if (st == St::dcs_inter || (b >= 0x3C && st == St::dcs_param) || b == 0x3A) {
          st = St::dcs_ignore;
          return Act::gather;
        }
        st = St::dcs_param;
        return Act::gather;
      case St::dcs_pass:
      case St::dcs_ignore:
      case St::sos_pm_apc:
        return Act::gather;
      case St::osc:
        if (b == 0x07) { st = St::ground; return Act::commit; }
        return Act::gather;
    }
    return Act::gather;
  }
};

}  // namespace

Result<void> check_continuation(std::string_view bytes) {
  if (bytes.empty()) return {};
  Parser p;
  bool acted = false;
  for (char ch : bytes)
    if (p.feed(static_cast<std::uint8_t>(ch)) != Act::gather) acted = true;
  if (p.st != St::ground) {
    if (bytes[0] != '\x1b' || bytes.find('\x1b', 1) != std::string_view::npos)
      return std::unexpected(Error::NonCanonicalContinuation);
  } else {
    if (p.utf8_need == 0) return std::unexpected(Error::NoPendingState);
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    bool ok = bytes.size() <= 3 && lead >= 0xC0;
    for (std::size_t i = 1; ok && i < bytes.size(); ++i) ok = (static_cast<std::uint8_t>(bytes[i]) & 0xC0) == 0x80;
    if (!ok) return std::unexpected(Error::NonCanonicalContinuation);
  }
  if (acted) return std::unexpected(Error::ReplayWouldCommit);
  return {};
}

std::string canonical_continuation(std::string_view raw) {
  Parser p;
  std::string kept;
  for (char ch : raw) {
    const auto b = static_cast<std::uint8_t>(ch);
    const St before = p.st;
    const bool had_partial = p.utf8_need > 0;
    const Act a = p.feed(b);
    if (p.st == St::escape && b == 0x1B) {
      kept.assign(1, ch);  // a new sequence begins; what came before is done
      continue;
    }
    if (p.st == St::ground) {
      if (p.utf8_need > 0) {
        if (!had_partial || a == Act::commit) kept.clear();
        kept.push_back(ch);
      } else {
        kept.clear();
      }
      continue;
    }
    if (a == Act::execute && p.st == before) continue;  // acted on in place: not part of the replay
    kept.push_back(ch);
  }
  return kept;
}

}  // namespace zc::vt::snapshot
