/*
 * Turns texts into values the runtime can use, and filters size reports out of terminal answers.
 * The parsers are strict: a colour that doesn't fit gives none, and a bad size gives a `config`
 * error, never a partly read value. `headless_size` cuts its text at the "x", trims both halves
 * and reads each as a 16-bit number.
 */
#include "runtime/viewer_facts.hpp"

namespace zc::runtime {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal u16 with an optional leading "+"; none for anything else.
std::optional<uint16_t> read_u16(std::string_view s) {
  // Only one sign is dropped, so "+" alone and "++5" both give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so `v` never exceeds 655359 before the return and can't overflow,
    // however long the text.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<vt::Rgb> parse_hex_color(const std::optional<std::string>& text) {
  if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    // Pair `i` sits at offsets 1 + 2i and 2 + 2i; in "#1aff00" the first pair gives 1 * 16 + 10 =
    // 26.
    int hi = hex_digit((*text)[1 + 2 * i]);
    int lo = hex_digit((*text)[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return vt::Rgb{bytes[0], bytes[1], bytes[2]};
}

Result<api::InitialSize> headless_size(const settings::config::Config& settings) {
  if (!settings.headless) return api::InitialSize{200, 120};
  const std::string& text = *settings.headless;
  auto bad = [&] {
    return fail(RpcError::app("config", "headless " + text + ": use COLSxROWS, like \"200x120\"",
                              settings::config::kConfigHint));
  };
  // The first "x" splits the text, so "80x24x2" leaves "24x2" for the rows and is refused, while "
  // 80 x +24 " reads as 80 by 24.
  const size_t x = text.find('x');
  if (x == std::string::npos) return bad();
  auto cols = read_u16(trim(std::string_view(text).substr(0, x)));
  auto rows = read_u16(trim(std::string_view(text).substr(x + 1)));
  if (!cols || !rows || *cols == 0 || *rows == 0) return bad();
  // The settings reader refuses these already; a record made elsewhere gets the same bound.
  if (uint64_t{*cols} * *rows > settings::config::kMaxCells) {
    return fail(RpcError::app("config",
                              "headless size " + text + " is too large: at most " +
                                  std::to_string(settings::config::kMaxCells) + " cells",
                              settings::config::kConfigHint));
  }
  return api::InitialSize{*cols, *rows};
}

std::string strip_size_reports(std::string_view answers) {
  static constexpr std::string_view kStart = "\x1b[48;";
  std::string out;
  out.reserve(answers.size());
  size_t i = 0;
  while (i < answers.size()) {
    if (answers.substr(i, kStart.size()) == kStart) {
      size_t j = i + kStart.size();
      while (j < answers.size() && ((answers[j] >= '0' && answers[j] <= '9') || answers[j] == ';')) ++j;
      // Only a closing "t" makes it a report: "A", ESC [48;24;80t, "B" comes out as "AB".
      // Otherwise just the Esc is copied below and the scan goes on from the next byte.
      if (j < answers.size() && answers[j] == 't') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(answers[i]);
    ++i;
  }
  return out;
}

}  // namespace zc::runtime
