#include "base/utf8.hpp"
#include "vt/emulator.hpp"

#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <vterm.h>

#include "vt/front_parser.hpp"
#include "vt/osc7501.hpp"
#include "vt/screen_store.hpp"
#include "vt/shadow.hpp"
#include "vt/text.hpp"

namespace zc::vt {

namespace {
constexpr std::string_view kDefaultIdentity = "zorvan-core 0.1.18";

// Top-level parameters of a CSI ("1;2:3;;4" gives 1, 2, 0, 4; sub-parameters are skipped).
struct Params {
  std::array<int, 32> v{};
  int n = 0;
  int get(int i, int def = 0) const { return i < n && v[static_cast<std::size_t>(i)] > 0 ? v[static_cast<std::size_t>(i)] : def; }
  int raw(int i) const { return i < n ? v[static_cast<std::size_t>(i)] : 0; }
};

Params parse_params(std::string_view s) {
  Params p;
  if (s.empty()) return p;
  int cur = 0;
  bool sub = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (!sub) cur = std::min(cur * 10 + (c - '0'), 1 << 20);
    } else if (c == ';') {
      if (p.n < 32) p.v[static_cast<std::size_t>(p.n++)] = cur;
      cur = 0;
      sub = false;
    } else if (c == ':') {
      sub = true;
    }
  }
  if (p.n < 32) p.v[static_cast<std::size_t>(p.n++)] = cur;
  return p;
}

int parse_int(std::string_view s, int def = -1) {
  int v = 0;
  if (s.empty() || s.size() > 9) return def;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<Rgb> parse_color(std::string_view s) {
  auto hexval = [](std::string_view h) -> std::optional<unsigned> {
    if (h.empty() || h.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : h) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    // Scale to 8 bits from however many hex digits were given.
    const unsigned max = (1u << (4 * h.size())) - 1;
    return (v * 255 + max / 2) / max;
  };
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    const auto a = s.find('/');
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = s.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    auto r = hexval(s.substr(0, a)), g = hexval(s.substr(a + 1, b - a - 1)), bl = hexval(s.substr(b + 1));
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*bl)};
  }
  if (s.starts_with("#") && (s.size() - 1) % 3 == 0 && s.size() >= 4 && s.size() <= 13) {
    const std::size_t k = (s.size() - 1) / 3;
    auto r = hexval(s.substr(1, k)), g = hexval(s.substr(1 + k, k)), bl = hexval(s.substr(1 + 2 * k, k));
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*bl)};
  }
  return std::nullopt;
}

std::string rgb_text(Rgb c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return buf;
}

std::string sanitize_identity(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() >= 64) break;
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  }
  return out;
}

bool is_dark(Rgb bg) { return 299 * bg.r + 587 * bg.g + 114 * bg.b < 128000; }

// libvterm's width of a character as a glyph of its own: 1 or 2, or 0 when libvterm combines it
// with the glyph before (or treats it otherwise). Learnt from a scratch libvterm per thread and
// remembered for the whole process (the Basic Multilingual Plane only).
struct WidthProbe {
  VTerm* vt;
  int col = -1, width = 0;
  bool merged = false;
  WidthProbe() {
    vt = vterm_new(1, 8);
    vterm_set_utf8(vt, 1);
    static const VTermStateCallbacks cb = {
        [](VTermGlyphInfo* info, VTermPos pos, void* user) {
          auto* p = static_cast<WidthProbe*>(user);
          p->col = pos.col;
          p->width = info->width;
          p->merged = info->chars[0] != 0 && info->chars[1] != 0;
          return 1;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    vterm_state_set_callbacks(vterm_obtain_state(vt), &cb, this);
    vterm_state_reset(vterm_obtain_state(vt), 1);
  }
  ~WidthProbe() { vterm_free(vt); }
  int measure(std::string_view ch) {
    std::string in = "\ra";
    in.append(ch);
    col = -1;
    vterm_input_write(vt, in.data(), in.size());
    if (col != 1 || merged) return 0;
    return width == 1 || width == 2 ? width : 0;
  }
};

std::array<std::atomic<std::uint8_t>, 0x10000> g_widths{};  // width + 1; 0 = not yet known

int glyph_width(char32_t cp, std::string_view utf8) {
  if (cp >= 0x10000) return 0;
  std::uint8_t w = g_widths[cp].load(std::memory_order_relaxed);
  if (w == 0) {
    thread_local WidthProbe probe;
    w = static_cast<std::uint8_t>(probe.measure(utf8) + 1);
    g_widths[cp].store(w, std::memory_order_relaxed);
  }
  return w - 1;
}
}  // namespace

struct Emulator::Impl final : FrontParser::Handler {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  ScreenStore store;
  Shadow shadow;
  FrontParser parser;
  std::string out;
  std::vector<StatusReport> reports;
  bool title_changed = false;
  std::string identity;
  CellPixels cell;
  bool dark = true;
  Rgb fg{0xff, 0xff, 0xff}, bg{0x28, 0x2c, 0x34}, cursor_color{0xff, 0xff, 0xff};
  // Every emulator reports OSC 7501 unless its owner installs another handler.
  Osc7501Handler osc7501 = default_osc7501_handler() ? default_osc7501_handler() : Osc7501Handler(&osc7501::handle);
  std::string scratch;

  Impl(int cols, int rows, std::uint64_t history) : store(cols, rows, history), shadow(cols) {
    vt = vterm_new(rows, cols);
    if (!vt) {
      std::fputs("vterm_new failed\n", stderr);
      std::abort();
    }
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::on_output, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &ScreenStore::callbacks(), &store);
    vterm_state_reset(state, 1);
    // libvterm restores a zeroed pen (black on black) when a cursor restore comes before any save.
    forward("\x1b" "7");
    shadow.scroll_bottom = rows - 1;
    shadow.scroll_right = cols - 1;
  }
  ~Impl() {
    vterm_free(vt);
    if (probe) vterm_free(probe);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void on_output(const char* s, std::size_t len, void* user) {
    static_cast<Impl*>(user)->out.append(s, len);
  }

  void forward(std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
  int screen_index() const { return store.alternate_active() ? 1 : 0; }

  // ---- FrontParser::Handler ----
  void print(std::string_view run) override {
    note_last_glyph(run);
    // libvterm decodes a whole run with the decoder its first byte picks (ASCII after UTF-8 would
    // skip a designated character set), and once a set was designated it splits runs there
    // itself: give it each kind of run on its own, always, so the result never depends on that.
    std::size_t start = 0;
    for (std::size_t i = 1; i <= run.size(); ++i) {
      if (i == run.size() || ((static_cast<unsigned char>(run[i]) >= 0x80) != (static_cast<unsigned char>(run[i - 1]) >= 0x80) &&
                              (static_cast<unsigned char>(run[i]) & 0xC0) != 0x80)) {
        print_piece(run.substr(start, i - start));
        start = i;
      }
    }
  }

  // libvterm repeats (REP) the last glyph it printed by stepping its width, for ever when that
  // width is 0 (nothing printed yet, or a mark with nothing to combine with). Remember whether
  // the last printed character surely has a width; REP is dropped otherwise.
  void note_last_glyph(std::string_view run) {
    std::size_t end = run.size();
    while (end > 0 && (static_cast<unsigned char>(run[end - 1]) < 0x20 || run[end - 1] == 0x7F)) --end;
    if (end == 0) return;
    if (static_cast<unsigned char>(run[end - 1]) < 0x80) {
      rep_ok = true;
      return;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(run[start]) & 0xC0) == 0x80) --start;
    const std::string_view ch = run.substr(start, end - start);
    rep_ok = static_cast<unsigned char>(ch[0]) >= 0xC0 && utf8_len(ch[0]) == ch.size() && glyph_width(decode_utf8(ch), ch) > 0;
  }
  bool rep_ok = false;

  // Text libvterm gets in one write. A combining mark that starts a write while the last glyph
  // waits to wrap would become a glyph of its own in libvterm, though the same bytes in one
  // write combine: where we split the text, we attach such marks ourselves.
  void print_piece(std::string_view run) {
    if (run.size() >= 6 && static_cast<unsigned char>(run[0]) >= 0x80 && fast_path_ok() && put_utf8(run)) {
      after_print = true;
      return;
    }
    if (!run.empty() && static_cast<unsigned char>(run[0]) < 0x80 && fast_path_ok()) {
      // Printable ASCII that ends before the last column goes straight into the store; libvterm
      // only hears where the cursor went. Controls in the run still go through libvterm.
      std::size_t i = 0;
      while (i < run.size()) {
        std::size_t j = i;
        while (j < run.size() && static_cast<unsigned char>(run[j]) >= 0x20 && static_cast<unsigned char>(run[j]) < 0x7F) ++j;
        // All but the last character go into the store; libvterm moves to the last one and prints
        // it, so its cursor and its memory of the last glyph (for combining marks) are its own.
        if (j > i + 1 && store.put_ascii(run.substr(i, j - i - 1), shadow.protected_pen)) {
          char buf[32];
          const int n = std::snprintf(buf, sizeof buf, "\x1b[%dG%c", store.cursor().col + static_cast<int>(j - i), run[j - 1]);
          forward(std::string_view(buf, static_cast<std::size_t>(n)));
          i = j;
          continue;
        }
        if (j == i) {
          // Controls (and anything else that is not printable ASCII) up to the next printable byte.
          while (j < run.size() && !(static_cast<unsigned char>(run[j]) >= 0x20 && static_cast<unsigned char>(run[j]) < 0x7F)) ++j;
        } else {
          // Text the store cannot take fast: the rest goes to libvterm as it is.
          j = run.size();
        }
        forward(run.substr(i, j - i));
        i = j;
        if (j < run.size() && !fast_path_ok()) {
          forward(run.substr(j));
          break;
        }
      }
      after_print = true;
      return;
    }
    if (after_print && store.pending_wrap()) {
      while (!run.empty() && static_cast<unsigned char>(run[0]) >= 0xC0) {
        std::size_t len = static_cast<unsigned char>(run[0]) >= 0xF0 ? 4 : static_cast<unsigned char>(run[0]) >= 0xE0 ? 3 : 2;
        if (len > run.size()) break;
        const std::string_view ch = run.substr(0, len);
        if (!combines(ch)) break;
        char32_t cp = static_cast<unsigned char>(ch[0]) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
        store.append_combining(cp);
        run.remove_prefix(len);
      }
    }
    if (!run.empty()) {
      forward(run);
      single_shift = false;
    }
    after_print = true;
  }

  // A run of whole UTF-8 characters (no controls, as print() cut it) straight into the store when
  // every character has a known width and the run ends well before the last column.
  bool put_utf8(std::string_view run) {
    constexpr int kMax = 128;
    char32_t cps[kMax];
    std::uint8_t widths[kMax];
    int n = 0, columns = 0;
    std::size_t i = 0, last_at = 0;
    const int room = store.cols() - 3 - store.cursor().col;
    while (i < run.size()) {
      if (n == kMax || columns > room) return false;
      const std::size_t len = utf8_len(run[i]);
      if (static_cast<unsigned char>(run[i]) < 0xC0 || i + len > run.size()) return false;
      const std::string_view ch = run.substr(i, len);
      const char32_t cp = decode_utf8(ch);
      const int w = glyph_width(cp, ch);
      if (w == 0) return false;
      cps[n] = cp;
      widths[n] = static_cast<std::uint8_t>(w);
      ++n;
      columns += w;
      last_at = i;
      i += len;
    }
    if (n < 2) return false;
    // All but the last character; libvterm prints the last one, as for ASCII.
    const int head_columns = columns - widths[n - 1];
    if (!store.put_text(cps, widths, n - 1, head_columns, shadow.protected_pen)) return false;
    std::string seq = "\x1b[" + std::to_string(store.cursor().col + head_columns + 1) + "G";
    seq.append(run.substr(last_at));
    forward(seq);
    return true;
  }

  bool fast_path_ok() const {
    return shadow.g[shadow.gl] == 0 && !single_shift && !shadow.mode(4, false) &&
           !(shadow.mode(6, true) && shadow.mode(69, true));
  }
  static std::size_t utf8_len(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  static char32_t decode_utf8(std::string_view ch) {
    const std::size_t len = ch.size();
    char32_t cp = static_cast<unsigned char>(ch[0]) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
    return cp;
  }
  bool single_shift = false;

  // Whether libvterm treats this character as a combining mark: ask a scratch libvterm.
  bool combines(std::string_view ch) {
    if (!probe) {
      probe = vterm_new(1, 4);
      vterm_set_utf8(probe, 1);
      static const VTermStateCallbacks cb = {
          [](VTermGlyphInfo* info, VTermPos pos, void* user) {
            auto* r = static_cast<ProbeResult*>(user);
            r->col = pos.col;
            r->second = info->chars[0] != 0 && info->chars[1] != 0;
            return 1;
          },
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
      vterm_state_set_callbacks(vterm_obtain_state(probe), &cb, &probe_result);
      vterm_state_reset(vterm_obtain_state(probe), 1);
    }
    std::string in = "\ra";
    in.append(ch);
    probe_result = {};
    vterm_input_write(probe, in.data(), in.size());
    return probe_result.col == 0 && probe_result.second;
  }
  struct ProbeResult {
    int col = -1;
    bool second = false;
  };
  VTerm* probe = nullptr;
  ProbeResult probe_result;
  bool after_print = false;

  void control(char c) override {
    after_print = false;
    if (c == 0x0E) shadow.gl = 1;
    if (c == 0x0F) shadow.gl = 0;
    forward(std::string_view(&c, 1));
  }

  void escape(std::string_view raw, std::string_view inter, char final) override {
    after_print = false;
    if (inter.empty()) {
      switch (final) {
        case 'c': full_reset(raw); return;
        case '7': save_cursor(); break;
        case '8': restore_cursor(); return;
        case 'H': {
          const int col = store.cursor().col;
          if (col >= 0 && col < static_cast<int>(shadow.tabs.size())) shadow.tabs[static_cast<std::size_t>(col)] = true;
          break;
        }
        case 'Z': out += "\x1b[?62;22c"; return;
        case 'n': shadow.gl = 2; break;
        case 'o': shadow.gl = 3; break;
        case '~': shadow.gr = 1; break;
        case '}': shadow.gr = 2; break;
        case '|': shadow.gr = 3; break;
        case '=': shadow.set_mode(66, true, true); break;
        case '>': shadow.set_mode(66, true, false); break;
        case '\\': return;
        case 'N': case 'O': single_shift = true; break;
        default: break;
      }
    } else if (final == '[' || final == ']' || final == 'P' || final == 'X' || final == '^' || final == '_') {
      return;  // libvterm would open a sequence or string here that we do not know about
    } else if (inter.size() == 1 && inter[0] >= '(' && inter[0] <= '+') {
      const std::size_t slot = static_cast<std::size_t>(inter[0] - '(');
      shadow.g[slot] = final == '0' ? 1 : final == 'A' ? 2 : 0;
    }
    forward(raw);
  }

  // libvterm restores a saved cursor as it was, even when the screen has shrunk since.
  void clamp_cursor() {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    const int rows = store.rows(), cols = store.cols();
    if (pos.row >= rows || pos.col >= cols || pos.row < 0 || pos.col < 0) {
      const int row = std::clamp(pos.row, 0, rows - 1), col = std::clamp(pos.col, 0, cols - 1);
      const int top = shadow.mode(6, true) ? shadow.scroll_top : 0;
      forward("\x1b[" + std::to_string(std::max(row - top, 0) + 1) + ";" + std::to_string(col + 1) + "H");
      vterm_state_get_cursorpos(state, &pos);
    }
    // libvterm does not always report the position it ends up with.
    store.sync_cursor(std::clamp(pos.row, 0, rows - 1), std::clamp(pos.col, 0, cols - 1));
  }

  void full_reset(std::string_view raw) {
    forward(raw);
    rep_ok = false;
    // libvterm leaves some mouse modes on across a reset.
    forward("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b" "7");
    const int cols = store.cols(), rows = store.rows();
    shadow.reset_modes();
    shadow.saved_modes.clear();
    shadow.g = {0, 0, 0, 0};
    shadow.gl = 0;
    shadow.gr = 2;
    shadow.reset_tabs(cols);
    shadow.saved = {};
    shadow.kitty_stack = {};
    shadow.kitty_index = {0, 0};
    shadow.modify_other_keys_2 = false;
    shadow.mouse_event = MouseEvent::none;
    shadow.mouse_format = MouseFormat::x10;
    shadow.protected_pen = false;
    shadow.scroll_top = 0;
    shadow.scroll_bottom = rows - 1;
    shadow.scroll_left = 0;
    shadow.scroll_right = cols - 1;
    shadow.palette_override = {};
    shadow.fg_override.reset();
    shadow.bg_override.reset();
    shadow.cursor_override.reset();
    store.set_extra({});
    store.set_link("", "");
    store.set_semantic(Semantic::output);
    store.set_autowrap(true);
    store.cancel_pending_wrap();
  }

  void save_cursor() {
    SavedCursor& s = shadow.saved[static_cast<std::size_t>(screen_index())];
    s.present = true;
    s.col = store.cursor().col;
    s.row = store.cursor().row;
    s.extra = store.extra();
    s.pen = store.full_pen();
    s.pending_wrap = store.pending_wrap();
    s.charsets = shadow.charset_word();
    s.origin = shadow.mode(6, true);
    s.protected_pen = shadow.protected_pen;
  }

  // A cursor restore as xterm does it: position, pen, character sets and origin mode come back;
  // cursor visibility, blink and shape stay as they are (libvterm would restore them too).
  // `libvterm_done`: libvterm has already restored its slot (leaving mode 1049).
  void restore_cursor(bool libvterm_done = false) {
    const SavedCursor& s = shadow.saved[static_cast<std::size_t>(screen_index())];
    const Cursor before = store.cursor();
    if (!s.present) {
      store.set_extra({});
      shadow.set_charset_word(0x0800);
      shadow.protected_pen = false;
      shadow.set_mode(6, true, false);
    } else {
      store.set_extra(s.extra);
      shadow.set_charset_word(s.charsets);
      shadow.set_mode(6, true, s.origin);
      shadow.protected_pen = s.protected_pen;
    }
    // libvterm keeps origin mode out of its saved cursor, and setting the mode homes the cursor:
    // set it first, then restore (for 1049 a second time, from the same slot).
    std::string seq = shadow.mode(6, true) ? "\x1b[?6h\x1b" "8" : "\x1b[?6l\x1b" "8";
    // libvterm's cursor restore leaves the character sets alone: restore them explicitly.
    static constexpr char kDesignator[] = {'B', '0', 'A', 'B'};
    for (std::size_t i = 0; i < 4; ++i) {
      seq += '\x1b';
      seq += "()*+"[i];
      seq += kDesignator[shadow.g[i] & 3];
    }
    seq += shadow.gl == 1 ? "\x0e" : shadow.gl == 2 ? "\x1bn" : shadow.gl == 3 ? "\x1bo" : "\x0f";
    seq += shadow.gr == 1 ? "\x1b~" : shadow.gr == 3 ? "\x1b|" : "\x1b}";
    forward(seq);
    restore_cursor_look(libvterm_done ? saved_look : before);
    clamp_cursor();
  }

  // Puts back the cursor's visibility, blink and shape as they were before a restore.
  void restore_cursor_look(const Cursor& c) {
    const int base = c.shape == CursorShape::underline ? 3 : c.shape == CursorShape::bar ? 5 : 1;
    std::string seq = c.visible ? "\x1b[?25h" : "\x1b[?25l";
    seq += "\x1b[" + std::to_string(base + (c.blink ? 0 : 1)) + " q";
    forward(seq);
  }
  Cursor saved_look;  // the cursor's look before leaving mode 1049

  void reply_size(int which) {
    const int rows = store.rows(), cols = store.cols();
    char buf[96];
    switch (which) {
      case 14:
        std::snprintf(buf, sizeof buf, "\x1b[4;%llu;%llut",
                      static_cast<unsigned long long>(rows) * cell.height, static_cast<unsigned long long>(cols) * cell.width);
        break;
      case 16: std::snprintf(buf, sizeof buf, "\x1b[6;%u;%ut", cell.height, cell.width); break;
      case 18: std::snprintf(buf, sizeof buf, "\x1b[8;%d;%dt", rows, cols); break;
      case 48:
        std::snprintf(buf, sizeof buf, "\x1b[48;%d;%d;%llu;%llut", rows, cols,
                      static_cast<unsigned long long>(rows) * cell.height, static_cast<unsigned long long>(cols) * cell.width);
        break;
      default: return;
    }
    out += buf;
  }

  void reply_mode(std::uint16_t n, bool dec) {
    int value = 0;
    if (Shadow::known_mode(n, dec)) value = shadow.mode(n, dec) ? 1 : 2;
    char buf[48];
    std::snprintf(buf, sizeof buf, dec ? "\x1b[?%u;%d$y" : "\x1b[%u;%d$y", static_cast<unsigned>(n), value);
    out += buf;
  }

  std::uint8_t& kitty_top() {
    const auto s = static_cast<std::size_t>(screen_index());
    return shadow.kitty_stack[s][shadow.kitty_index[s]];
  }

  void kitty(const CsiSeq& seq, const Params& p) {
    const auto s = static_cast<std::size_t>(screen_index());
    auto& stack = shadow.kitty_stack[s];
    auto& idx = shadow.kitty_index[s];
    switch (seq.leader) {
      case '?': out += "\x1b[?" + std::to_string(kitty_top()) + "u"; break;
      case '>':
        idx = static_cast<std::uint8_t>((idx + 1) % 8);
        stack[idx] = static_cast<std::uint8_t>(p.raw(0) & 31);
        break;
      case '<': {
        const int n = p.get(0, 1);
        if (n >= 8) {
          stack = {};
          idx = 0;
        } else {
          for (int i = 0; i < n; ++i) {
            stack[idx] = 0;
            idx = static_cast<std::uint8_t>((idx + 7) % 8);
          }
        }
        break;
      }
      case '=': {
        const auto flags = static_cast<std::uint8_t>(p.raw(0) & 31);
        auto& top = stack[idx];
        switch (p.get(1, 1)) {
          case 1: top = flags; break;
          case 2: top = static_cast<std::uint8_t>(top | flags); break;
          case 3: top = static_cast<std::uint8_t>(top & ~flags); break;
          default: break;
        }
        break;
      }
      default: break;
    }
  }

  // One DEC private mode set or reset, translated for libvterm where it needs help.
  void dec_mode(std::uint16_t n, bool on) {
    char buf[32];
    auto send = [&](std::uint16_t m) {
      std::snprintf(buf, sizeof buf, "\x1b[?%u%c", static_cast<unsigned>(m), on ? 'h' : 'l');
      forward(buf);
    };
    const bool was = shadow.mode(n, true);
    switch (n) {
      case 47:
      case 1047:
      case 1049:
        // Leaving a screen switch that is not active does nothing (libvterm would restore a
        // cursor nobody saved).
        shadow.set_mode(n, true, on);
        if (on == store.alternate_active()) return;
        if (n == 1049 && on) save_cursor();
        if (n == 1049 && !on) saved_look = store.cursor();
        send(n == 1049 ? 1049 : 1047);
        if (n == 1049 && !on) restore_cursor(true);
        return;
      case 7: store.set_autowrap(on); break;
      case 9: case 1000: case 1002: case 1003: {
        const MouseEvent ev = n == 9 ? MouseEvent::x10 : n == 1000 ? MouseEvent::normal : n == 1002 ? MouseEvent::button : MouseEvent::any;
        if (on) shadow.mouse_event = ev;
        else if (shadow.mouse_event == ev) shadow.mouse_event = MouseEvent::none;
        break;
      }
      case 1005: case 1006: case 1015: case 1016: {
        const MouseFormat f = n == 1005 ? MouseFormat::utf8 : n == 1006 ? MouseFormat::sgr : n == 1015 ? MouseFormat::urxvt : MouseFormat::sgr_pixels;
        if (on) shadow.mouse_format = f;
        else if (shadow.mouse_format == f) shadow.mouse_format = MouseFormat::x10;
        break;
      }
      case 5: case 3: store.cancel_pending_wrap(); break;
      case 6: store.cancel_pending_wrap(); break;
      default: break;
    }
    shadow.set_mode(n, true, on);
    if (n == 2048 && on && !was) reply_size(48);
    if (n == 3) {
      // A column-mode switch clears the screen and resets the margins, even though the width stays.
      shadow.scroll_top = 0;
      shadow.scroll_bottom = store.rows() - 1;
    }
    send(n);
  }

  void modes(const CsiSeq& seq, const Params& p, bool on) {
    if (seq.leader == '?') {
      for (int i = 0; i < p.n; ++i) dec_mode(static_cast<std::uint16_t>(p.raw(i)), on);
      return;
    }
    for (int i = 0; i < p.n; ++i) shadow.set_mode(static_cast<std::uint16_t>(p.raw(i)), false, on);
    forward(seq.raw);
  }

  void soft_reset(std::string_view raw) {
    forward(raw);
    // libvterm's soft reset resets no mode: spell out what a soft reset means.
    dec_mode(6, false);
    dec_mode(25, true);
    dec_mode(1, false);
    shadow.set_mode(4, false, false);
    shadow.set_mode(66, true, false);
    forward("\x1b[4l\x1b>\x1b[r\x1b[m\x1b(B\x1b)B\x1b*B\x1b+B\x0f");
    shadow.g = {0, 0, 0, 0};
    shadow.gl = 0;
    shadow.gr = 2;
    shadow.protected_pen = false;
    shadow.scroll_top = 0;
    shadow.scroll_bottom = store.rows() - 1;
    shadow.saved[static_cast<std::size_t>(screen_index())] = {};
    store.set_extra({});
  }

  // SGR: libvterm misreads 58/59 and ignores faint, conceal and overline; keep those ourselves
  // and pass on the rest.
  void sgr(const CsiSeq& seq) {
    std::array<std::string_view, 64> groups;
    std::size_t ng = 0;
    {
      std::string_view s = seq.params;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ';') {
          if (ng < groups.size()) groups[ng++] = s.substr(start, i - start);
          start = i + 1;
        }
      }
    }
    ExtraPen extra = store.extra();
    bool rewrite = false;
    std::string kept;
    std::size_t kept_count = 0;
    auto keep = [&](std::string_view g) {
      if (kept_count++) kept.push_back(';');
      kept.append(g);
    };
    auto head = [](std::string_view g) { return parse_int(g.substr(0, g.find(':')), -1); };
    for (std::size_t i = 0; i < ng; ++i) {
      const std::string_view g = groups[i];
      const int code = g.empty() ? 0 : head(g);
      switch (code) {
        case 0: extra = {}; keep(g); break;
        case 2: extra.faint = true; rewrite = true; break;
        case 8: extra.invisible = true; rewrite = true; break;
        case 22: extra.faint = false; keep(g); break;
        case 28: extra.invisible = false; rewrite = true; break;
        case 53: extra.overline = true; rewrite = true; break;
        case 55: extra.overline = false; rewrite = true; break;
        case 59: extra.underline_color = {}; rewrite = true; break;
        case 38:
        case 48:
        case 58: {
          // Colour: either sub-parameters (38:5:n, 38:2::r:g:b) or the next groups (38;5;n, 38;2;r;g;b).
          StyleColor col;
          std::size_t consumed = 0;
          if (g.find(':') != std::string_view::npos) {
            std::array<int, 8> sub{};
            int ns = 0;
            std::size_t st = 0;
            for (std::size_t k = 0; k <= g.size() && ns < 8; ++k)
              if (k == g.size() || g[k] == ':') {
                sub[static_cast<std::size_t>(ns++)] = parse_int(g.substr(st, k - st), -1);
                st = k + 1;
              }
            if (ns >= 3 && sub[1] == 5) {
              col.tag = StyleColor::Tag::palette;
              col.index = static_cast<std::uint8_t>(std::clamp(sub[2], 0, 255));
            } else if (sub[1] == 2 && ns >= 5) {
              const int o = ns >= 6 ? 3 : 2;
              col.tag = StyleColor::Tag::rgb;
              col.rgb = {static_cast<std::uint8_t>(std::clamp(sub[static_cast<std::size_t>(o)], 0, 255)),
                         static_cast<std::uint8_t>(std::clamp(sub[static_cast<std::size_t>(o + 1)], 0, 255)),
                         static_cast<std::uint8_t>(std::clamp(sub[static_cast<std::size_t>(o + 2)], 0, 255))};
            }
          } else if (i + 1 < ng) {
            const int kind = parse_int(groups[i + 1], -1);
            if (kind == 5 && i + 2 < ng) {
              col.tag = StyleColor::Tag::palette;
              col.index = static_cast<std::uint8_t>(std::clamp(parse_int(groups[i + 2], 0), 0, 255));
              consumed = 2;
            } else if (kind == 2 && i + 4 < ng) {
              col.tag = StyleColor::Tag::rgb;
              col.rgb = {static_cast<std::uint8_t>(std::clamp(parse_int(groups[i + 2], 0), 0, 255)),
                         static_cast<std::uint8_t>(std::clamp(parse_int(groups[i + 3], 0), 0, 255)),
                         static_cast<std::uint8_t>(std::clamp(parse_int(groups[i + 4], 0), 0, 255))};
              consumed = 4;
            } else {
              consumed = 1;
            }
          }
          if (code == 58) {
            extra.underline_color = col;
            rewrite = true;
          } else {
            keep(g);
            for (std::size_t k = 1; k <= consumed; ++k) keep(groups[i + k]);
          }
          i += consumed;
          break;
        }
        default: keep(g); break;
      }
    }
    if (!rewrite) {
      forward(seq.raw);
    } else if (kept_count > 0) {
      scratch = "\x1b[";
      scratch += kept;
      scratch += 'm';
      forward(scratch);
    }
    store.set_extra(extra);
  }

  void csi(const CsiSeq& seq) override {
    after_print = false;
    const Params p = parse_params(seq.params);
    const char f = seq.final;
    const std::string_view in = seq.intermediates;
    if (in.empty()) {
      switch (seq.leader) {
        case 0:
          switch (f) {
            case 'm': sgr(seq); return;
            case 'c': if (p.raw(0) == 0) out += "\x1b[?62;22c"; return;
            case 't':
              switch (p.raw(0)) {
                case 14: case 16: case 18: reply_size(p.raw(0)); break;
                case 22:
                  if (p.raw(1) == 0 || p.raw(1) == 2) {
                    if (shadow.title_stack.size() >= 10) shadow.title_stack.erase(shadow.title_stack.begin());
                    shadow.title_stack.push_back(shadow.title);
                  }
                  break;
                case 23:
                  if ((p.raw(1) == 0 || p.raw(1) == 2) && !shadow.title_stack.empty()) {
                    shadow.title = std::move(shadow.title_stack.back());
                    shadow.title_stack.pop_back();
                    title_changed = true;
                  }
                  break;
                default: break;
              }
              return;
            case 'h': modes(seq, p, true); return;
            case 'l': modes(seq, p, false); return;
            case 'J':
              if (p.raw(0) == 3) {
                store.clear_history();
                return;
              }
              break;
            case 'g':
              if (p.raw(0) == 3) {
                std::fill(shadow.tabs.begin(), shadow.tabs.end(), false);
              } else if (p.raw(0) == 0) {
                const int col = store.cursor().col;
                if (col >= 0 && col < static_cast<int>(shadow.tabs.size())) shadow.tabs[static_cast<std::size_t>(col)] = false;
              }
              break;
            case 'r':
              shadow.scroll_top = std::clamp(p.get(0, 1) - 1, 0, store.rows() - 1);
              shadow.scroll_bottom = std::clamp(p.get(1, store.rows()) - 1, 0, store.rows() - 1);
              if (shadow.scroll_bottom <= shadow.scroll_top) {
                shadow.scroll_top = 0;
                shadow.scroll_bottom = store.rows() - 1;
              }
              store.cancel_pending_wrap();
              break;
            case 's':
              if (shadow.mode(69, true) && p.n > 0 && !seq.params.empty()) {
                shadow.scroll_left = std::clamp(p.get(0, 1) - 1, 0, store.cols() - 1);
                shadow.scroll_right = std::clamp(p.get(1, store.cols()) - 1, 0, store.cols() - 1);
              } else {
                save_cursor();
              }
              break;
            case 'u':
              if (seq.params.empty()) {
                restore_cursor();
                return;
              }
              break;
            case 'b':
              if (!rep_ok) return;
              break;
            case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I':
            case 'Z': case 'a': case 'd': case 'e': case 'f': case '`': case '@': case 'P': case 'X': case 'K':
              store.cancel_pending_wrap();
              break;
            default: break;
          }
          break;
        case '?':
          switch (f) {
            case 'h': modes(seq, p, true); return;
            case 'l': modes(seq, p, false); return;
            case 'n':
              if (p.raw(0) == 996) {
                out += dark ? "\x1b[?997;1n" : "\x1b[?997;2n";
                return;
              }
              break;
            case 'u': kitty(seq, p); return;
            case 'm': return;
            case 's':
              for (int i = 0; i < p.n; ++i) {
                const auto n = static_cast<std::uint16_t>(p.raw(i));
                shadow.saved_modes[n] = shadow.mode(n, true);
              }
              return;
            case 'r':
              for (int i = 0; i < p.n; ++i) {
                const auto n = static_cast<std::uint16_t>(p.raw(i));
                if (auto it = shadow.saved_modes.find(n); it != shadow.saved_modes.end()) dec_mode(n, it->second);
              }
              return;
            case 'W':
              if (p.raw(0) == 5) shadow.reset_tabs(store.cols());
              break;
            default: break;
          }
          break;
        case '>':
          switch (f) {
            case 'c': if (p.raw(0) == 0) out += "\x1b[>1;10;0c"; return;
            case 'q':
              if (p.raw(0) == 0) {
                out += "\x1bP>|";
                out += identity.empty() ? std::string(kDefaultIdentity) : identity;
                out += "\x1b\\";
              }
              return;
            case 'm':
              if (p.raw(0) == 4) shadow.modify_other_keys_2 = p.n >= 2 && p.raw(1) == 2;
              return;
            case 'n':
              if (p.raw(0) == 4) shadow.modify_other_keys_2 = false;
              return;
            case 'u': kitty(seq, p); return;
            default: break;
          }
          break;
        case '=':
          if (f == 'c') {
            if (p.raw(0) == 0) out += "\x1bP!|00000000\x1b\\";
            return;
          }
          if (f == 'u') {
            kitty(seq, p);
            return;
          }
          break;
        case '<':
          if (f == 'u') {
            kitty(seq, p);
            return;
          }
          break;
        default: break;
      }
    } else if (in == "$" && f == 'p') {
      reply_mode(static_cast<std::uint16_t>(p.raw(0)), seq.leader == '?');
      return;
    } else if (in == "!" && f == 'p' && seq.leader == 0) {
      soft_reset(seq.raw);
      return;
    } else if (in == "\"" && f == 'q' && seq.leader == 0) {
      shadow.protected_pen = p.raw(0) == 1;
    }
    forward(seq.raw);
  }

  void osc(std::string_view body, std::string_view term) override {
    after_print = false;
    const auto semi = body.find(';');
    const std::string_view num = body.substr(0, semi);
    const std::string_view rest = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
    const int n = parse_int(num, -1);
    switch (n) {
      case 0:
      case 2:
        if (semi == std::string_view::npos) return;
        shadow.title = base::utf8_lossy(rest);
        title_changed = true;
        return;
      case 7:
        if (semi == std::string_view::npos) return;
        shadow.pwd = base::utf8_lossy(rest);
        return;
      case 8: {
        if (semi == std::string_view::npos) return;
        const auto s2 = rest.find(';');
        if (s2 == std::string_view::npos) return;
        const std::string_view params = rest.substr(0, s2), uri = rest.substr(s2 + 1);
        std::string_view id;
        std::size_t st = 0;
        for (std::size_t k = 0; k <= params.size(); ++k)
          if (k == params.size() || params[k] == ':') {
            const std::string_view kv = params.substr(st, k - st);
            if (kv.starts_with("id=")) id = kv.substr(3);
            st = k + 1;
          }
        store.set_link(id, uri);
        return;
      }
      case 4: {
        std::string_view s = rest;
        while (!s.empty()) {
          const auto a = s.find(';');
          if (a == std::string_view::npos) return;
          const int idx = parse_int(s.substr(0, a), -1);
          std::string_view color_text = s.substr(a + 1);
          const auto b = color_text.find(';');
          s = b == std::string_view::npos ? std::string_view{} : color_text.substr(b + 1);
          color_text = color_text.substr(0, b);
          if (idx < 0 || idx > 255) continue;
          if (color_text == "?") {
            const auto& o = shadow.palette_override[static_cast<std::size_t>(idx)];
            out += "\x1b]4;" + std::to_string(idx) + ";" + rgb_text(o ? *o : Shadow::default_palette(idx));
            out += term;
          } else if (auto c = parse_color(color_text)) {
            shadow.palette_override[static_cast<std::size_t>(idx)] = *c;
          }
        }
        return;
      }
      case 104: {
        if (rest.empty()) {
          shadow.palette_override = {};
          return;
        }
        std::size_t st = 0;
        for (std::size_t k = 0; k <= rest.size(); ++k)
          if (k == rest.size() || rest[k] == ';') {
            const int idx = parse_int(rest.substr(st, k - st), -1);
            if (idx >= 0 && idx <= 255) shadow.palette_override[static_cast<std::size_t>(idx)].reset();
            st = k + 1;
          }
        return;
      }
      case 10:
      case 11:
      case 12: {
        int which = n;
        std::size_t st = 0;
        for (std::size_t k = 0; k <= rest.size() && which <= 12; ++k) {
          if (k != rest.size() && rest[k] != ';') continue;
          const std::string_view color_text = rest.substr(st, k - st);
          st = k + 1;
          auto& slot = which == 10 ? shadow.fg_override : which == 11 ? shadow.bg_override : shadow.cursor_override;
          const Rgb def = which == 10 ? fg : which == 11 ? bg : cursor_color;
          if (color_text == "?") {
            out += "\x1b]" + std::to_string(which) + ";" + rgb_text(slot ? *slot : def);
            out += term;
          } else if (auto c = parse_color(color_text)) {
            slot = *c;
          }
          ++which;
        }
        return;
      }
      case 110: shadow.fg_override.reset(); return;
      case 111: shadow.bg_override.reset(); return;
      case 112: shadow.cursor_override.reset(); return;
      case 133: {
        const char k = rest.empty() ? 0 : rest[0];
        switch (k) {
          case 'A': store.set_semantic(Semantic::prompt); store.mark_prompt_row(); break;
          case 'B': store.set_semantic(Semantic::input); break;
          case 'C': case 'D': store.set_semantic(Semantic::output); break;
          default: break;
        }
        return;
      }
      case 7501:
        if (semi == std::string_view::npos || !osc7501) return;
        {
          OscSink sink{out, reports};
          osc7501(rest, term, sink);
        }
        return;
      default: return;  // 52 (clipboard) and everything else: swallowed
    }
  }

  void dcs(std::string_view raw) override {
    after_print = false;
    // libvterm would end the string at an embedded control and print the rest.
    for (std::size_t i = 2; i + 2 < raw.size(); ++i)
      if (static_cast<unsigned char>(raw[i]) < 0x20) return;
    forward(raw);
  }

  // ---- text ----
  void append_screen_text(std::string& text) const;
};

void Emulator::Impl::append_screen_text(std::string& text) const {
  // Logical lines: soft-wrapped rows joined, each line trimmed; trailing blank lines dropped.
  const int cols = store.cols();
  std::string line;
  std::vector<std::string> lines;
  auto add_row = [&](const Row& r) {
    append_row_text(line, r, cols, !r.wrap);
    if (!r.wrap) {
      lines.push_back(std::move(line));
      line.clear();
    }
  };
  if (!store.alternate_active())
    for (std::size_t i = 0; i < store.history_size(); ++i) add_row(store.history_row(i));
  const Grid& g = store.active();
  for (int y = 0; y < g.rows(); ++y) add_row(g.at(y));
  if (!line.empty()) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;
Emulator::~Emulator() = default;

Emulator Emulator::create(std::uint16_t cols, std::uint16_t rows, std::uint64_t history_bytes) {
  const int c = cols < 2 ? 1 : cols, r = rows < 2 ? 1 : rows;
  return Emulator(std::make_unique<Impl>(c, r, history_bytes));
}

void Emulator::write(std::string_view bytes) { impl_->parser.feed(bytes, *impl_); }

std::string& Emulator::out() { return impl_->out; }
std::vector<StatusReport>& Emulator::reports() { return impl_->reports; }
bool& Emulator::title_changed() { return impl_->title_changed; }

void Emulator::set_identity(std::string_view identity) { impl_->identity = sanitize_identity(identity); }
const std::string& Emulator::identity() const { return impl_->identity; }

void Emulator::set_colors(std::optional<Rgb> fg, std::optional<Rgb> bg, std::optional<Rgb> cursor,
                          std::optional<CellPixels> cell) {
  Impl& m = *impl_;
  bool changed = false;
  if (fg) {
    changed |= m.fg != *fg;
    m.fg = *fg;
  }
  if (bg) {
    changed |= m.bg != *bg;
    m.bg = *bg;
    m.dark = is_dark(*bg);
  }
  if (cursor) {
    changed |= m.cursor_color != *cursor;
    m.cursor_color = *cursor;
  }
  if (cell) m.cell = *cell;
  if (changed && m.shadow.mode(2031, true)) m.out += m.dark ? "\x1b[?997;1n" : "\x1b[?997;2n";
}

void Emulator::set_osc7501_handler(Osc7501Handler handler) { impl_->osc7501 = std::move(handler); }

void Emulator::resize(std::uint16_t cols, std::uint16_t rows) {
  Impl& m = *impl_;
  const int c = cols < 2 ? 1 : cols, r = rows < 2 ? 1 : rows;
  if (c == m.store.cols() && r == m.store.rows()) return;
  vterm_set_size(m.vt, r, c);
  // A new size resets the margins (libvterm keeps the old ones, which can lie outside the
  // screen); the cursor stays where libvterm clamped it.
  VTermPos pos;
  vterm_state_get_cursorpos(m.state, &pos);
  const int row = std::clamp(pos.row, 0, r - 1), col = std::clamp(pos.col, 0, c - 1);
  const bool origin = m.shadow.mode(6, true);
  std::string fix = origin ? "\x1b[?6l" : "";
  fix += "\x1b[r";
  if (m.shadow.mode(69, true)) fix += "\x1b[s";
  fix += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
  if (origin) fix += "\x1b[?6h\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
  m.forward(fix);
  m.store.sync_cursor(row, col);
  m.shadow.resize_tabs(c);
  m.shadow.scroll_top = 0;
  m.shadow.scroll_bottom = r - 1;
  m.shadow.scroll_left = 0;
  m.shadow.scroll_right = c - 1;
  if (m.shadow.mode(2048, true)) m.reply_size(48);
}

int Emulator::cols() const { return impl_->store.cols(); }
int Emulator::rows() const { return impl_->store.rows(); }
CellPixels Emulator::cell() const { return impl_->cell; }
bool Emulator::dark() const { return impl_->dark; }
Rgb Emulator::default_fg() const { return impl_->fg; }
Rgb Emulator::default_bg() const { return impl_->bg; }
Rgb Emulator::default_cursor() const { return impl_->cursor_color; }

std::string Emulator::plain_text() const {
  std::string text;
  impl_->append_screen_text(text);
  return text;
}

std::vector<std::string> Emulator::screen_lines() const {
  const ScreenStore& s = impl_->store;
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(s.rows()));
  for (int y = 0; y < s.rows(); ++y) {
    std::string l;
    append_row_text(l, s.active().at(y), s.cols(), false);
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string Emulator::history_text(std::size_t last_rows) const {
  const ScreenStore& s = impl_->store;
  const std::size_t h = s.history_size();
  const std::size_t from = last_rows >= h ? 0 : h - last_rows;
  std::string text, line;
  bool first = true;
  for (std::size_t i = from; i < h; ++i) {
    const Row& r = s.history_row(i);
    append_row_text(line, r, s.cols(), !r.wrap);
    if (!r.wrap || i + 1 == h) {
      if (!first) text.push_back('\n');
      first = false;
      text += line;
      line.clear();
    }
  }
  return text;
}

std::string Emulator::repaint_bytes(std::uint64_t history_rows) const {
  const Impl& m = *impl_;
  const ScreenStore& s = m.store;
  const Shadow& sh = m.shadow;
  const int cols = s.cols(), rows = s.rows();
  std::string o;
  o.reserve(160 + static_cast<std::size_t>(cols * rows) * 2);
  o += "\x1b[!p\x1b[?2026l\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l"
       "\x1b[?1015l\x1b[?1016l\x1b[?2004l\x1b[?1l\x1b[?66l\x1b[?2031l\x1b[?2048l\x1b[=0;1u\x1b[?1049l\x1b[?1047l"
       "\x1b[?47l\x1b[H\x1b[2J";
  const std::size_t h = s.history_size();
  if (history_rows > 0 && h > 0 && !s.alternate_active()) {
    const std::size_t from = history_rows >= h ? 0 : h - static_cast<std::size_t>(history_rows);
    VtWriter w(s, o);
    for (std::size_t i = from; i < h; ++i) {
      if (i != from) o += "\r\n";
      w.row(s.history_row(i), cols, false);
    }
    w.reset();
    o += "\x1b[0m\r\n";
    o.append(static_cast<std::size_t>(rows), '\n');
    o += "\x1b[H\x1b[2J";
  }
  if (s.alternate_active()) o += "\x1b[?1049h";

  // Screen: every row at its own position, so nothing scrolls; a soft-wrapped row that reached
  // the last column lets the next one follow by wrapping, as it did here.
  {
    VtWriter w(s, o);
    const Grid& g = s.active();
    bool wrapped_into = false;
    for (int y = 0; y < rows; ++y) {
      const Row& r = g.at(y);
      const bool blank = std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.empty(); });
      if (blank && !wrapped_into) continue;
      if (!wrapped_into) {
        w.reset();
        o += "\x1b[" + std::to_string(y + 1) + ";1H";
      }
      const bool full = w.row(r, cols, r.wrap);
      wrapped_into = r.wrap && full && y + 1 < rows;
    }
    w.reset();
  }
  // Modes that differ from a fresh terminal's (the screen switches and synchronized output aside).
  for (const auto& [key, on] : sh.changed_modes()) {
    const bool dec = (key >> 16) != 0;
    const auto n = static_cast<std::uint16_t>(key & 0xFFFF);
    if (dec && (n == 47 || n == 1047 || n == 1049 || n == 2026 || n == 6 || n == 1048)) continue;
    if (on == Shadow::default_mode(n, dec)) continue;
    o += dec ? "\x1b[?" : "\x1b[";
    o += std::to_string(n);
    o += on ? 'h' : 'l';
  }
  if (!sh.default_tabs()) {
    o += "\x1b[3g";
    for (std::size_t x = 0; x < sh.tabs.size(); ++x)
      if (sh.tabs[x]) o += "\x1b[1;" + std::to_string(x + 1) + "H\x1bH";
  }
  if (sh.scroll_top != 0 || sh.scroll_bottom != rows - 1)
    o += "\x1b[" + std::to_string(sh.scroll_top + 1) + ";" + std::to_string(sh.scroll_bottom + 1) + "r";
  if (sh.mode(69, true) && (sh.scroll_left != 0 || sh.scroll_right != cols - 1))
    o += "\x1b[" + std::to_string(sh.scroll_left + 1) + ";" + std::to_string(sh.scroll_right + 1) + "s";
  if (!sh.pwd.empty()) o += "\x1b]7;" + sh.pwd + "\x1b\\";
  if (const auto flags = sh.kitty_stack[s.alternate_active() ? 1 : 0][sh.kitty_index[s.alternate_active() ? 1 : 0]])
    o += "\x1b[=" + std::to_string(flags) + ";1u";
  if (sh.modify_other_keys_2) o += "\x1b[>4;2m";

  // Cursor: a pending wrap is rebuilt by printing the last cell again.
  const Cursor& cur = s.cursor();
  const bool origin = sh.mode(6, true);
  const int crow = origin ? cur.row - sh.scroll_top : cur.row;
  const int ccol = origin && sh.mode(69, true) ? cur.col - sh.scroll_left : cur.col;
  if (origin) o += "\x1b[?6h";
  if (s.pending_wrap()) {
    const Row& r = s.active().at(cur.row);
    const int x = cur.col;
    o += "\x1b[" + std::to_string(crow + 1) + ";" + std::to_string((origin && sh.mode(69, true) ? x - sh.scroll_left : x) + 1) + "H";
    VtWriter w(s, o);
    Row one;
    one.cells.assign(r.cells.begin() + x, r.cells.end());
    if (const auto* rest = r.grapheme_at(static_cast<std::size_t>(x))) one.graphemes.push_back({0, *rest});
    w.row(one, cols - x, true);
    w.reset();
  } else {
    o += "\x1b[" + std::to_string(crow + 1) + ";" + std::to_string(ccol + 1) + "H";
  }
  if (!cur.visible) o += "\x1b[?25l";
  {
    const int base = cur.shape == CursorShape::underline ? 3 : cur.shape == CursorShape::bar ? 5 : 1;
    o += "\x1b[" + std::to_string(base + (cur.blink ? 0 : 1)) + " q";
  }
  // Charsets, pen, protection and the open hyperlink.
  static constexpr char kDesignator[] = {'B', '0', 'A', 'B'};
  static constexpr char kSlot[] = {'(', ')', '*', '+'};
  for (std::size_t i = 0; i < 4; ++i)
    if (sh.g[i] != 0) o += std::string("\x1b") + kSlot[i] + kDesignator[sh.g[i] & 3];
  if (sh.gl == 1) o += '\x0e';
  else if (sh.gl == 2) o += "\x1bn";
  else if (sh.gl == 3) o += "\x1bo";
  if (sh.gr == 1) o += "\x1b~";
  else if (sh.gr == 3) o += "\x1b|";
  const Style pen = s.full_pen();
  if (!pen.is_default()) VtWriter::append_sgr(o, pen);
  if (sh.protected_pen) o += "\x1b[1\"q";
  if (s.current_link() != 0) {
    const Hyperlink& hl = s.hyperlink(s.current_link());
    o += "\x1b]8;";
    if (!hl.id.empty()) o += "id=" + hl.id;
    o += ";" + hl.uri + "\x1b\\";
  }
  const std::string t = title();
  if (!t.empty()) o += "\x1b]2;" + t + "\x1b\\";
  return o;
}

std::string Emulator::title() const { return impl_->shadow.title; }
std::string Emulator::pwd() const { return impl_->shadow.pwd; }

Cursor Emulator::cursor() const {
  Cursor c = impl_->store.cursor();
  c.pending_wrap = impl_->store.pending_wrap();
  return c;
}
bool Emulator::alternate_screen() const { return impl_->store.alternate_active(); }
bool Emulator::mode(std::uint16_t number, bool dec) const { return impl_->shadow.mode(number, dec); }
std::uint8_t Emulator::kitty_flags() const {
  const auto s = static_cast<std::size_t>(impl_->screen_index());
  return impl_->shadow.kitty_stack[s][impl_->shadow.kitty_index[s]];
}
bool Emulator::modify_other_keys_2() const { return impl_->shadow.modify_other_keys_2; }
MouseEvent Emulator::mouse_event() const { return impl_->shadow.mouse_event; }
MouseFormat Emulator::mouse_format() const { return impl_->shadow.mouse_format; }
std::string Emulator::continuation() const { return std::string(impl_->parser.held()); }
std::uint64_t Emulator::generation() const { return impl_->store.generation(); }
ScreenStore& Emulator::screen_mut() { return impl_->store; }
Shadow& Emulator::shadow_mut() { return impl_->shadow; }
void Emulator::replay_muted(std::string_view script) {
  Impl& m = *impl_;
  const std::size_t keep = m.out.size();
  m.store.muted = true;
  m.forward(script);
  m.store.muted = false;
  m.out.resize(keep);
  m.store.touch();
}
const ScreenStore& Emulator::screen() const { return impl_->store; }
const Shadow& Emulator::shadow() const { return impl_->shadow; }
const FrontParser& Emulator::parser() const { return impl_->parser; }
std::uint64_t Emulator::history_limit() const { return impl_->store.history_limit(); }

}  // namespace zc::vt
