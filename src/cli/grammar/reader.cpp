/*
 * Looks up one command level's matches by argument id and turns them into typed values. A single
 * value comes from `last`, the last one given, and then from the declared default; flags and lists
 * are read from the level directly. `text`, `flag` and `count` remember the first id they could
 * not satisfy and still return something, so their results count only once `missing()` has been
 * checked. `failure` and `not_provided` then turn such an id into a finished report.
 */
#include "cli/grammar/reader.hpp"

#include "cli/grammar/report.hpp"
#include "cli/grammar/values.hpp"

namespace zc::cli::grammar {

std::string Reader::text(std::string_view id) {
  if (const auto* v = last(id)) return *v;
  // The test is on the pointer, so a declared default of "" is a valid answer and does not mark
  // the id missing.
  if (const Arg* a = arg(id); a && a->fallback) return a->fallback;
  if (!missing_) missing_ = std::string(id);
  return {};
}

std::optional<std::string> Reader::opt(std::string_view id) {
  if (const auto* v = last(id)) return *v;
  if (const Arg* a = arg(id); a && a->fallback) return std::string(a->fallback);
  return std::nullopt;
}

bool Reader::flag(std::string_view id) {
  const int i = level_.index_of(id);
  if (i < 0) {
    if (!missing_) missing_ = std::string(id);
    return false;
  }
  const bool given = level_.uses[i] > 0;
  // A `Take::off` argument is inverted: for `keep --off`, no uses gives true and one use gives
  // false.
  return level_.cmd->args[i].take == Take::off ? !given : given;
}

std::vector<std::string> Reader::list(std::string_view id) {
  const int i = level_.index_of(id);
  if (i < 0) return {};
  return level_.values[i];
}

std::vector<std::pair<std::string, std::string>> Reader::pairs(std::string_view id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : list(id))
    if (auto p = parse_label(v)) out.push_back(std::move(*p));
  return out;
}

std::optional<double> Reader::seconds(std::string_view id) {
  const auto t = opt(id);
  if (!t) return std::nullopt;
  const auto v = parse_seconds(*t);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<uint64_t> Reader::opt_count(std::string_view id) {
  const auto t = opt(id);
  if (!t) return std::nullopt;
  const auto v = parse_count(*t);
  return v ? std::optional(*v) : std::nullopt;
}

uint64_t Reader::count(std::string_view id) {
  // A text that `parse_count` rejects ends up here as none too, so it is reported as missing like
  // an absent one.
  if (const auto v = opt_count(id)) return *v;
  if (!missing_) missing_ = std::string(id);
  return 0;
}

std::optional<size_t> Reader::choice(std::string_view id) {
  const auto t = opt(id);
  if (!t) return std::nullopt;
  // `arg(id)` cannot be null here: `opt` returned a text, which takes a known id.
  const auto words = choices(arg(id)->check);
  for (size_t k = 0; k < words.size(); ++k)
    if (words[k] == *t) return k;
  return std::nullopt;
}

const Arg* Reader::arg(std::string_view id) const {
  const int i = level_.index_of(id);
  return i < 0 ? nullptr : &level_.cmd->args[i];
}

const std::string* Reader::last(std::string_view id) const {
  const int i = level_.index_of(id);
  if (i < 0 || level_.values[i].empty()) return nullptr;
  return &level_.values[i].back();
}

ParseError failure(std::string message, bool styled) {
  // Completed against the top level, so it reads like the parser's own reports.
  const Command* top = &root();
  return {ParseError::Kind::error,
          render({.message = std::move(message), .usage = usage_line(std::span(&top, 1))}, styled)};
}

ParseError not_provided(const std::string& id, bool styled) {
  return failure(cat({"the following required argument was not provided: ", id}), styled);
}

}  // namespace zc::cli::grammar
