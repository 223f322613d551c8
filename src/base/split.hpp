// The fields of a list cut at a separator byte, as control sequences and their strings write
// them ("38;5;244", "id=x:state=idle"). Every field counts, empty ones included: "" is one empty
// field and "a;" is "a" and "". Fields are views into the text; nothing is copied.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace zc::base {

class Split {
 public:
  // Cut at `sep`, or at either of `sep` and `other` (";" and ":" both start an argument).
  constexpr Split(std::string_view text, char sep) : rest_(text), sep_(sep), other_(sep) {}
  constexpr Split(std::string_view text, char sep, char other) : rest_(text), sep_(sep), other_(other) {}

  // The next field; nothing once the last one was given.
  constexpr std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      if (rest_[i] == sep_ || rest_[i] == other_) {
        const std::string_view field = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return field;
      }
    }
    done_ = true;
    const std::string_view field = rest_;
    rest_ = {};
    return field;
  }
  // The text after the fields given so far, separators and all (a last field that may hold the
  // separator itself, as a URI does); empty once the last field was given.
  constexpr std::string_view rest() const { return rest_; }
  constexpr bool done() const { return done_; }

  // Range-for over the fields that are left.
  class iterator;
  constexpr iterator begin() const;
  constexpr std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view rest_;
  char sep_, other_;
  bool done_ = false;
};

class Split::iterator {
 public:
  constexpr std::string_view operator*() const { return field_; }
  constexpr iterator& operator++() {
    advance();
    return *this;
  }
  constexpr bool operator==(std::default_sentinel_t) const { return at_end_; }

 private:
  friend class Split;
  constexpr explicit iterator(Split s) : split_(s) { advance(); }
  constexpr void advance() {
    const auto f = split_.next();
    at_end_ = !f;
    if (f) field_ = *f;
  }
  Split split_;
  std::string_view field_;
  bool at_end_ = false;
};

constexpr Split::iterator Split::begin() const { return iterator(*this); }

// How many fields `text` has when cut at `sep` (and `other`): one more than its separators.
constexpr std::size_t field_count(std::string_view text, char sep, char other) {
  std::size_t n = 1;
  for (const char c : text) n += c == sep || c == other;
  return n;
}
constexpr std::size_t field_count(std::string_view text, char sep) { return field_count(text, sep, sep); }

}  // namespace zc::base
