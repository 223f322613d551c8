#include "runtime/display.hpp"

#include <string_view>

#include "vt/emulator.hpp"

namespace zc::runtime {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

// A decimal 1-65535, one leading "+" allowed.
std::optional<uint16_t> dimension(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > UINT16_MAX) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::pair<uint16_t, uint16_t>> headless_size(const base::config::Config& config) {
  if (!config.headless) return std::pair<uint16_t, uint16_t>{200, 120};
  std::string_view text = *config.headless;
  size_t x = text.find('x');
  std::optional<uint16_t> cols, rows;
  if (x != std::string_view::npos) {
    cols = dimension(text.substr(0, x));
    rows = dimension(text.substr(x + 1));
  }
  if (!cols || !rows) {
    return fail(RpcError::app("config", "headless " + *config.headless + ": use COLSxROWS, like \"200x120\"",
                              base::config::kConfigHint));
  }
  return std::pair{*cols, *rows};
}

std::optional<vt::Rgb> parse_hex_color(const std::optional<std::string>& text) {
  if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit((*text)[1 + 2 * i]), lo = hex_digit((*text)[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return vt::Rgb{bytes[0], bytes[1], bytes[2]};
}

void apply_colors(const api::Display& display, vt::Emulator& emulator) {
  std::optional<vt::CellPixels> cell;
  if (display.cell) cell = vt::CellPixels{(*display.cell)[0], (*display.cell)[1]};
  emulator.set_colors(parse_hex_color(display.fg), parse_hex_color(display.bg), parse_hex_color(display.cursor),
                      cell);
}

}  // namespace zc::runtime
