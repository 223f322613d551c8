/*
 * Answers for the modes, tab stops and palette a terminal starts with, and for what a program has
 * since changed in the first two. A mode number found in the mode table is held in a bit set;
 * other numbers go into maps, so a lookup tries the table first. Saved DEC modes are split the
 * same way, and resetting the current modes leaves them alone.
 */
#include "vt/shadow.hpp"

#include <algorithm>
#include <optional>

namespace zc::vt {

Shadow::Shadow(int cols) { reset_tabs(cols); }

namespace {
// The DEC flag sits above the 16-bit number, so ANSI keys sort first: ANSI 4 gives 4, DEC 4 gives
// 65540.
std::uint32_t other_key(std::uint16_t n, bool dec) { return (static_cast<std::uint32_t>(dec) << 16) | n; }
}  // namespace

bool Shadow::default_mode(std::uint16_t n, bool dec) {
  const auto m = find_mode(n, dec);
  return m && mode_info(*m).initial;
}

bool Shadow::mode(std::uint16_t n, bool dec) const {
  if (const auto m = find_mode(n, dec)) return modes_[*m];
  const auto it = other_modes_.find(other_key(n, dec));
  return it != other_modes_.end() && it->second;
}

void Shadow::set_mode(std::uint16_t n, bool dec, bool on) {
  if (const auto m = find_mode(n, dec)) modes_.set(*m, on);
  else other_modes_[other_key(n, dec)] = on;
}

std::vector<Shadow::ModeValue> Shadow::changed_modes() const {
  std::vector<ModeValue> out;
  auto other = other_modes_.begin();
  // Both lists are in (dec, number) order: merge them.
  auto flush_other_before = [&](std::uint32_t key) {
    for (; other != other_modes_.end() && other->first < key; ++other)
      if (other->second) out.push_back({static_cast<std::uint16_t>(other->first & 0xFFFF), (other->first >> 16) != 0, true});
  };
  for (std::size_t i = 0; i < kModeCount; ++i) {
    const ModeInfo& info = kModeInfo[i];
    flush_other_before(other_key(info.number, info.dec));
    const bool on = modes_[static_cast<Mode>(i)];
    if (on != info.initial) out.push_back({info.number, info.dec, on});
  }
  // Above the largest possible key, 0x1FFFF, so the rest of the map is written out.
  flush_other_before(0xFFFFFFFFu);
  return out;
}

void Shadow::reset_modes() {
  modes_ = ModeSet::initial();
  other_modes_.clear();
}

std::optional<bool> Shadow::saved_mode(std::uint16_t n) const {
  // The presence set tells a mode saved as off from one never saved.
  if (const auto m = find_mode(n, true)) return saved_present_[*m] ? std::optional<bool>(saved_[*m]) : std::nullopt;
  const auto it = other_saved_.find(n);
  return it == other_saved_.end() ? std::nullopt : std::optional<bool>(it->second);
}

void Shadow::save_mode(std::uint16_t n, bool on) {
  if (const auto m = find_mode(n, true)) {
    saved_.set(*m, on);
    saved_present_.set(*m, true);
  } else {
    other_saved_[n] = on;
  }
}

void Shadow::clear_saved_modes() {
  saved_.clear();
  saved_present_.clear();
  other_saved_.clear();
}

void Shadow::reset_tabs(int cols) {
  tabs.assign(static_cast<std::size_t>(std::max(cols, 1)), false);
  for (std::size_t i = 8; i < tabs.size(); i += 8) tabs[i] = true;
}

void Shadow::resize_tabs(int cols) {
  const std::size_t old = tabs.size();
  tabs.resize(static_cast<std::size_t>(std::max(cols, 1)), false);
  // Only the added columns get default stops, so the program's own stay: going from 80 to 100
  // columns sets 80, 88 and 96.
  for (std::size_t i = old; i < tabs.size(); ++i) tabs[i] = i % 8 == 0 && i > 0;
}

bool Shadow::default_tabs() const {
  for (std::size_t i = 0; i < tabs.size(); ++i)
    if (tabs[i] != (i % 8 == 0 && i > 0)) return false;
  return true;
}

Rgb Shadow::default_palette(int i) {
  static constexpr Rgb base[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                   {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                                   {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                   {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (i < 16) return base[i];
  if (i < 232) {
    // A 6x6x6 cube, red changing slowest: index 196 gives 180, so levels 5, 0, 0 and the colour
    // 255, 0, 0.
    const int v = i - 16;
    auto level = [](int x) { return static_cast<std::uint8_t>(x == 0 ? 0 : 55 + 40 * x); };
    return {level(v / 36), level((v / 6) % 6), level(v % 6)};
  }
  // A grey ramp from 8 at index 232 to 238 at 255.
  const auto g = static_cast<std::uint8_t>(8 + 10 * (i - 232));
  return {g, g, g};
}

}  // namespace zc::vt
