// Operating-system commands (title, working directory, hyperlinks, colours, prompt marks, status
// reports) and device control strings.
#include <cstdio>
#include <optional>
#include <string>

#include "base/split.hpp"
#include "base/utf8.hpp"
#include "vt/emulator_impl.hpp"

namespace zc::vt {

namespace {

// Accepts "rgb:" with three slash-separated parts of one to four hex digits, or "#" with three
// groups of equal length. Any other form, colour names included, gives nullopt, and the callers
// then leave the colour as it was.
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
    // Adding max / 2 rounds to the nearest value: the single digit "8" gives (8 * 255 + 7) / 15 =
    // 136, and "ffff" gives 255, so the result fits a byte.
    return (v * 255 + max / 2) / max;
  };
  if (s.starts_with("rgb:")) {
    base::Split parts(s.substr(4), '/');
    const auto rt = parts.next(), gt = parts.next(), bt = parts.next();
    // A third part implies the first two, so testing bt is enough before all three are
    // dereferenced. Anything after the third part refuses the colour.
    if (!bt || !parts.done()) return std::nullopt;
    auto r = hexval(*rt), g = hexval(*gt), bl = hexval(*bt);
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*bl)};
  }
  if (s.starts_with("#") && (s.size() - 1) % 3 == 0 && s.size() >= 4 && s.size() <= 13) {
    // The length test leaves one to four digits per channel: "#f00" has k = 1 and scales to 255,
    // 0, 0.
    const std::size_t k = (s.size() - 1) / 3;
    auto r = hexval(s.substr(1, k)), g = hexval(s.substr(1 + k, k)), bl = hexval(s.substr(1 + 2 * k, k));
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*bl)};
  }
  return std::nullopt;
}

// Writes each byte twice to make a 16-bit channel: 0x80 becomes 8080, which parse_color scales
// back to exactly 0x80.
std::string rgb_text(Rgb c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return buf;
}

}  // namespace

void Emulator::Impl::osc(std::string_view body, std::string_view term) {
  rep_ok = false;
  const auto semi = body.find(';');
  const std::string_view num = body.substr(0, semi);
  const std::string_view rest = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
  // The fallback -1 matches no case, so a command without a usable number is swallowed.
  const int n = parse_int(num, -1);
  switch (n) {
    case 0:
    case 2:
      // "2;" sets an empty title, while "2" without the semicolon changes nothing.
      if (semi == std::string_view::npos) return;
      shadow.title = base::utf8_lossy(rest);
      effects.title_changed = true;
      return;
    case 7:
      if (semi == std::string_view::npos) return;
      shadow.pwd = base::utf8_lossy(rest);
      return;
    case 8: {
      if (semi == std::string_view::npos) return;
      const auto s2 = rest.find(';');
      if (s2 == std::string_view::npos) return;
      // Only the first semicolon after the parameters splits, so the URI itself may contain more
      // of them.
      const std::string_view params = rest.substr(0, s2), uri = rest.substr(s2 + 1);
      // If id= is repeated, the last one wins; without one, set_link gets an empty id.
      std::string_view id;
      for (const std::string_view kv : base::Split(params, ':'))
        if (kv.starts_with("id=")) id = kv.substr(3);
      store.set_link(id, uri);
      return;
    }
    case 4: {
      // Pairs of index and colour.
      base::Split pairs(rest, ';');
      while (!pairs.rest().empty()) {
        const std::string_view index_text = *pairs.next();
        const auto color_field = pairs.next();
        if (!color_field) return;
        const int idx = parse_int(index_text, -1);
        const std::string_view color_text = *color_field;
        // Both fields are already consumed here, so skipping a bad index keeps the pairs aligned:
        // "300;?;1;?" answers for 1 only.
        if (idx < 0 || idx > 255) continue;
        if (color_text == "?") {
          const auto& o = shadow.palette_override[static_cast<std::size_t>(idx)];
          effects.replies += "\x1b]4;" + std::to_string(idx) + ";" + rgb_text(o ? *o : Shadow::default_palette(idx));
          effects.replies += term;
        } else if (auto c = parse_color(color_text)) {
          shadow.palette_override[static_cast<std::size_t>(idx)] = *c;
        }
      }
      return;
    }
    case 104: {
      // An empty list drops the whole set of overrides. Otherwise a field outside 0 to 255 is
      // skipped and the remaining ones are still reset.
      if (rest.empty()) {
        shadow.palette_override = {};
        return;
      }
      for (const std::string_view field : base::Split(rest, ';')) {
        const int idx = parse_int(field, -1);
        if (idx >= 0 && idx <= 255) shadow.palette_override[static_cast<std::size_t>(idx)].reset();
      }
      return;
    }
    case 10:
    case 11:
    case 12: {
      // Successive fields go to successive numbers, up to 12: "10;#fff;?" sets the foreground and
      // then answers for 11. A field that is neither a query nor a colour changes nothing but
      // still advances the number.
      int which = n;
      for (base::Split colors(rest, ';'); which <= 12;) {
        const auto field = colors.next();
        if (!field) break;
        const std::string_view color_text = *field;
        auto& slot = which == 10 ? shadow.fg_override : which == 11 ? shadow.bg_override : shadow.cursor_override;
        const Rgb def = which == 10 ? fg : which == 11 ? bg : cursor_color;
        if (color_text == "?") {
          effects.replies += "\x1b]" + std::to_string(which) + ";" + rgb_text(slot ? *slot : def);
          effects.replies += term;
        } else if (auto c = parse_color(color_text)) {
          slot = *c;
        }
        ++which;
      }
      return;
    }
    // With the override gone, a later query answers with fg again.
    case 110: shadow.fg_override.reset(); return;
    case 111: shadow.bg_override.reset(); return;
    case 112: shadow.cursor_override.reset(); return;
    case 133: {
      // Only the first character selects the mark; whatever follows the letter is ignored.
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
      // Without a handler the command is dropped, just like an unknown number.
      if (semi == std::string_view::npos || !osc7501) return;
      {
        OscSink sink{effects.replies, effects.reports};
        osc7501(rest, term, sink);
      }
      return;
    default: return;  // 52 (clipboard) and everything else: swallowed
  }
}

// The scan leaves out the first two and last two bytes, since an introducer or terminator there
// has an ESC of its own. A control byte in between drops the whole string, so nothing is forwarded
// in part.
void Emulator::Impl::dcs(std::string_view raw) {
  rep_ok = false;
  // libvterm would end the string at an embedded control and print the rest.
  for (std::size_t i = 2; i + 2 < raw.size(); ++i)
    if (static_cast<unsigned char>(raw[i]) < 0x20) return;
  forward(raw);
}

}  // namespace zc::vt
