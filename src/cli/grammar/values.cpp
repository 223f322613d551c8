/*
 * Checks command-line words with strict scans and turns them into typed values. The four parsers
 * return either the value or a sentence saying what was expected; they share no state and need no
 * order of calls. A Check picks one of them in refusal, which drops the parsed value and keeps
 * only the sentence, so an accepted word has to be parsed again to get its value. Choice words
 * have no parser: they are compared with the lists behind choices.
 */
#include "cli/grammar/values.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/quote.hpp"

namespace zc::cli::grammar {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal form of a number: an optional sign, digits with an optional fraction (a point with
// digits on at least one side), an optional exponent. Nothing else, no blanks.
bool decimal_form(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = 0, frac = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac;
  }
  // Digits may be missing on one side of the point but not on both: "5." and ".5" go on, while "."
  // and "+" stop here.
  if (whole + frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover characters refuse the text: "1.5s" stops at i = 3 of 4.
  return i == s.size();
}

constexpr std::array<std::string_view, 2> kIdleOrWorking{"idle", "working"};
constexpr std::array<std::string_view, 2> kChildren{"any", "all"};

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text) {
  const size_t eq = text.find('=');
  // Only the first "=" splits, so "a=b=c" gives "a" and "b=c", and "a=" gives an empty value.
  if (eq == std::string_view::npos || eq == 0)
    return std::unexpected("expected key=value, got " + base::debug_quote(text));
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::expected<double, std::string> parse_seconds(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected("expected seconds, 0 or more, got " + base::debug_quote(text));
  };
  // This must come before strtod, which by itself would skip leading blanks, accept "inf" and
  // "0x10", and read "5s" as 5.
  if (!decimal_form(text)) return refuse();
  // strtod reads the form checked above the same in every locale the client runs in ("C": nothing
  // sets another); its range errors are judged by the value: overflow is infinite, underflow tiny.
  const std::string copy(text);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v) || v < 0) return refuse();
  // "-0" gets past the v < 0 test because negative zero equals zero; returning 0.0 drops its sign.
  return v == 0 ? 0.0 : v;
}

std::expected<std::string, std::string> parse_release(std::string_view text) {
  // parts counts the dots and run the digits since the last one. "0.1.4" ends with parts 2 and run
  // 1; "1..2" fails at its second dot, "1.2." at the end with run 0.
  size_t parts = 0;
  size_t run = 0;
  for (const char c : text) {
    if (c == '.') {
      if (run == 0) return std::unexpected("expected a release like 0.1.4, got " + base::debug_quote(text));
      ++parts;
      run = 0;
    } else if (is_digit(c)) {
      ++run;
    } else {
      return std::unexpected("expected a release like 0.1.4, got " + base::debug_quote(text));
    }
  }
  if (run == 0 || parts != 2)
    return std::unexpected("expected a release like 0.1.4, got " + base::debug_quote(text));
  return std::string(text);
}

std::expected<uint64_t, std::string> parse_count(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no plus sign, so one is removed first; "++5" still fails the digit test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) return std::unexpected(std::string("expected a whole number, 0 or more"));
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // With only digits left, overflow is what can fail here: 18446744073709551616 is one too many.
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(std::string("expected a whole number below 2^64"));
  return v;
}

std::span<const std::string_view> choices(Check check) {
  // The span refers to a constant array of static lifetime, so callers may keep it.
  if (check == Check::idle_or_working) return kIdleOrWorking;
  if (check == Check::children) return kChildren;
  return {};
}

std::string choice_list(Check check) {
  std::string out;
  for (const auto w : choices(check)) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

std::optional<std::string> refusal(Check check, std::string_view text) {
  auto reason = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (check) {
    case Check::text:
    case Check::path:
      return std::nullopt;
    case Check::count:
      return reason(parse_count(text));
    case Check::seconds:
      return reason(parse_seconds(text));
    case Check::pair:
      return reason(parse_label(text));
    case Check::release:
      return reason(parse_release(text));
    case Check::idle_or_working:
    case Check::children:
      for (const auto w : choices(check))
        if (w == text) return std::nullopt;
      // Present but empty, which is still a refusal: test whether the optional holds a value, not
      // whether its text is empty.
      return std::string();
  }
  return std::nullopt;
}

}  // namespace zc::cli::grammar
