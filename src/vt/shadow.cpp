#include "vt/shadow.hpp"

#include <algorithm>

namespace zc::vt {

namespace {
constexpr std::uint16_t kAnsiModes[] = {2, 4, 12, 20};
constexpr std::uint16_t kDecModes[] = {1,    3,    4,    5,    6,    7,    8,    9,    12,   25,   40,
                                       45,   47,   66,   67,   69,   1000, 1001, 1002, 1003, 1004, 1005,
                                       1006, 1007, 1015, 1016, 1035, 1036, 1039, 1045, 1047, 1048, 1049,
                                       2004, 2026, 2027, 2031, 2033, 2048, 5522, 9001};
}  // namespace

Shadow::Shadow(int cols) { reset_tabs(cols); }

bool Shadow::known_mode(std::uint16_t n, bool dec) {
  if (dec) return std::find(std::begin(kDecModes), std::end(kDecModes), n) != std::end(kDecModes);
  return std::find(std::begin(kAnsiModes), std::end(kAnsiModes), n) != std::end(kAnsiModes);
}

bool Shadow::default_mode(std::uint16_t n, bool dec) {
  if (!dec) return false;
  return n == 7 || n == 25 || n == 2027;
}

bool Shadow::mode(std::uint16_t n, bool dec) const {
  auto it = modes_.find((static_cast<std::uint32_t>(dec) << 16) | n);
  return it == modes_.end() ? default_mode(n, dec) : it->second;
}

void Shadow::set_mode(std::uint16_t n, bool dec, bool on) { modes_[(static_cast<std::uint32_t>(dec) << 16) | n] = on; }

void Shadow::reset_tabs(int cols) {
  tabs.assign(static_cast<std::size_t>(std::max(cols, 1)), false);
  for (std::size_t i = 8; i < tabs.size(); i += 8) tabs[i] = true;
}

void Shadow::resize_tabs(int cols) {
  const std::size_t old = tabs.size();
  tabs.resize(static_cast<std::size_t>(std::max(cols, 1)), false);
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
    const int v = i - 16;
    auto level = [](int x) { return static_cast<std::uint8_t>(x == 0 ? 0 : 55 + 40 * x); };
    return {level(v / 36), level((v / 6) % 6), level(v % 6)};
  }
  const auto g = static_cast<std::uint8_t>(8 + 10 * (i - 232));
  return {g, g, g};
}

}  // namespace zc::vt
