// The reading of one command level's matches by argument id, shared by the readers of the
// subcommands' records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"

namespace zc::cli::grammar {

// Reads values by id. The first required value found missing is remembered; the fields read after
// it are still filled, and the caller reports that one.
class Reader {
 public:
  explicit Reader(const Level& level) : level_(level) {}

  const std::optional<std::string>& missing() const { return missing_; }

  // The value, else the declared default; else missing.
  std::string text(std::string_view id);
  // The value, else the declared default, else none.
  std::optional<std::string> opt(std::string_view id);
  // A flag: true when given; a negative flag: false when given.
  bool flag(std::string_view id);
  std::vector<std::string> list(std::string_view id);
  std::vector<std::pair<std::string, std::string>> pairs(std::string_view id);
  std::optional<double> seconds(std::string_view id);
  std::optional<uint64_t> opt_count(std::string_view id);
  // The count, else the declared default; else missing.
  uint64_t count(std::string_view id);
  // The place of the given choice word in its list, or none.
  std::optional<size_t> choice(std::string_view id);

 private:
  const Arg* arg(std::string_view id) const;
  const std::string* last(std::string_view id) const;

  const Level& level_;
  std::optional<std::string> missing_;
};

// A failure of the reading, completed against the top level so it reads like the parser's own.
ParseError failure(std::string message, bool styled);
// "the following required argument was not provided: " and the id.
ParseError not_provided(const std::string& id, bool styled);

}  // namespace zc::cli::grammar
