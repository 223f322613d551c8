// SGR: the pen. libvterm misreads 58/59 (underline colour) and ignores faint, conceal and
// overline; those are kept in the store's extra pen and the rest goes on to libvterm.
#include <algorithm>
#include <array>
#include <string>

#include "base/split.hpp"
#include "vt/emulator_impl.hpp"

namespace zc::vt {

// Splits one SGR into what the store keeps and what libvterm gets. A group updates a copy of the
// extra pen, goes into the kept list, or both; once a group has to be withheld, libvterm receives
// a sequence rebuilt from the kept ones instead of the raw bytes. So 1;2;31 sets faint in the copy
// and forwards 1;31.
void Emulator::Impl::sgr(const CsiSeq& seq) {
  std::array<std::string_view, 64> groups;
  std::size_t ng = 0;
  for (const std::string_view g : base::Split(seq.params, ';')) {
    if (ng == groups.size()) break;
    groups[ng++] = g;
  }
  ExtraPen extra = store.extra();
  bool rewrite = false;
  std::string kept;
  std::size_t kept_count = 0;
  auto keep = [&](std::string_view g) {
    // Counts groups rather than testing the text, because an empty group is a reset and adds no
    // characters: for ;2 the text stays empty, yet the reset must still go out.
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
      // 22 ends bold as well as faint, so libvterm needs it too.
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
          for (base::Split parts(g, ':'); ns < 8;) {
            const auto part = parts.next();
            if (!part) break;
            sub[static_cast<std::size_t>(ns++)] = parse_int(*part, -1);
          }
          if (ns >= 3 && sub[1] == 5) {
            col.tag = StyleColor::Tag::palette;
            col.index = static_cast<std::uint8_t>(std::clamp(sub[2], 0, 255));
          } else if (sub[1] == 2 && ns >= 5) {
            // 38:2::r:g:b has six parts with an empty colour space at index 2, so red is at 3;
            // 38:2:r:g:b has five and red is at 2.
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
            // Not a complete colour: only the kind is skipped and col stays unset, which for 58
            // stores the same value as 59.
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
        // Steps over the colour's own groups, or the 2 in 38;5;2 would be read as faint.
        i += consumed;
        break;
      }
      default: keep(g); break;
    }
  }
  if (!rewrite) {
    forward(seq.raw);
  } else if (kept_count > 0) {
    // With no group kept nothing is sent, as an empty CSI m would reset libvterm's pen.
    scratch = "\x1b[";
    scratch += kept;
    scratch += 'm';
    forward(scratch);
  }
  store.set_extra(extra);
}

}  // namespace zc::vt
