/*
 * Converts between terminal ids and short texts such as t7 or t1b, and checks or repairs names so
 * that none can be mistaken for one. format_address and parse_address are inverses from id 1 up to
 * UINT32_MAX, so both must keep the same alphabet and the same grouping by length. sanitize_name
 * puts its result through check_name, so the two follow one rule.
 */
#include "base/address.hpp"

namespace zc::base {
namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_lower_or_digit(c) || c == '-' || c == '_' || c == '.'; }

// "t", a digit 1-9, then only address characters, whatever the length.
bool shaped_like_address(std::string_view s) {
  if (s.size() < 2 || s[0] != 't' || s[1] < '1' || s[1] > '9') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (address_digit(s[i]) < 0) return false;
  return true;
}

}  // namespace

int address_digit(char c) {
  size_t i = kAddressAlphabet.find(c);
  return i == std::string_view::npos || c == '\0' ? -1 : static_cast<int>(i);
}

std::string format_address(uint32_t id) {
  // Group k holds 9 * 30^k ids; find the group, then write the offset inside it.
  // No id is 0; its text is no address, so it can never name a real terminal by mistake.
  if (id == 0) return "t0";
  // For id 280, n is 279; taking off the groups of 9 and 270 leaves 0 with k at 2 and size at
  // 8100, so place is 900 and the text is t100.
  uint64_t n = uint64_t{id} - 1;
  uint64_t size = 9;
  int k = 0;
  while (n >= size) {
    n -= size;
    size *= 30;
    ++k;
  }
  uint64_t place = size / 9;  // 30^k
  std::string out = "t";
  out.push_back(static_cast<char>('1' + n / place));
  n %= place;
  std::string tail(static_cast<size_t>(k), '0');
  for (int i = k - 1; i >= 0; --i) {
    tail[static_cast<size_t>(i)] = kAddressAlphabet[n % 30];
    n /= 30;
  }
  return out + tail;
}

std::optional<uint32_t> parse_address(std::string_view text) {
  // At most 12 tail characters keep the 128-bit sums below from overflowing, so the range test at
  // the end sees the true value.
  if (text.size() < 2 || text.size() > 14 || text[0] != 't' || text[1] < '1' || text[1] > '9')
    return std::nullopt;
  for (size_t i = 2; i < text.size(); ++i)
    if (address_digit(text[i]) < 0) return std::nullopt;
  size_t k = text.size() - 2;
  unsigned __int128 before = 0, size = 9;
  for (size_t i = 0; i < k; ++i) {
    before += size;
    size *= 30;
  }
  unsigned __int128 place = size / 9;
  unsigned __int128 tail = 0;
  for (size_t i = 2; i < text.size(); ++i) tail = tail * 30 + static_cast<unsigned>(address_digit(text[i]));
  unsigned __int128 value = before + static_cast<unsigned>(text[1] - '1') * place + tail + 1;
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Result<void> check_name(std::string_view name) {
  // The shape test has no length or range limit, so a text too large for parse_address is refused
  // as well. "t7" fails, while "t0" and "tab" pass because no digit 1-9 follows the t.
  bool ok = !name.empty() && name.size() <= 32 && is_lower_or_digit(name[0]) &&
            !shaped_like_address(name);
  for (size_t i = 0; ok && i < name.size(); ++i) ok = is_name_char(name[i]);
  if (ok) return {};
  return fail(RpcError::invalid_params(
      "bad name " + debug_quote(name) +
      ": use 1-32 of a-z 0-9 - _ . starting with a letter or digit, not shaped like an id (t7)"));
}

std::string sanitize_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      char ch = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      mapped.push_back(is_name_char(ch) ? ch : '-');
      ++i;
      continue;
    }
    // One non-ASCII character, whatever its length in bytes, becomes one "-".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    mapped.push_back('-');
  }
  size_t start = 0;
  while (start < mapped.size() && !is_lower_or_digit(mapped[start])) ++start;
  // Cutting to 32 comes before the check, so only an empty or address-shaped result falls back:
  // "T7" maps to "t7" and gives "local".
  std::string out = mapped.substr(start, 32);
  if (check_name(out)) return out;
  return "local";
}

}  // namespace zc::base
