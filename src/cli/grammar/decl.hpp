// The declaration types of the command-line grammar: plain data that the parser, the help pages and
// the reports all read, so each command and argument is described in one place only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zc::json {
class Value;
}

namespace zc::cli {
struct CliCommand;
struct CommandOutput;
struct Context;
// What a command hands back to main (cli/output.hpp).
using Answer = Result<std::optional<CommandOutput>>;
}  // namespace zc::cli

namespace zc::cli::grammar {

inline constexpr std::string_view kVersion = "0.1.18";

// How an argument takes its words.
enum class Take : uint8_t {
  one,   // a single value; given twice is an error
  many,  // an option: every use adds a value; a positional: all remaining words
  flag,  // no value; present means true
  off,   // no value; present means false (absent: true)
};

// What the value must look like before the command line is accepted.
enum class Check : uint8_t {
  text,             // any valid UTF-8 text
  path,             // any bytes: a file-system path
  count,            // an unsigned 64-bit decimal integer
  seconds,          // a finite number, 0 or more
  pair,             // key=value, the key not empty
  release,          // three dot-separated runs of digits
  idle_or_working,  // a choice word
  children,         // a choice word
};

struct Arg {
  std::string_view id;         // the record field the value fills
  std::string_view long_name;  // empty: positional (unless `short_name` is set)
  char short_name = 0;
  std::string_view value_name;  // empty for flags
  Take take = Take::one;
  Check check = Check::text;
  bool required = false;
  bool trailing = false;  // positional list: from its first word on, every word is its own
  bool leading_dash = false;  // a trailing list whose first word may begin with "-" (else: an option)
  bool hidden = false;
  bool global = false;             // accepted after any subcommand, its value seen by the top level
  const char* fallback = nullptr;  // the value when absent; nullptr: none
  bool show_fallback = false;
  std::string_view conflicts;        // the id of an argument it may not be given with
  std::string_view required_unless;  // the id of an argument that makes it optional
  std::string_view help;
  std::string_view long_help;  // shown by --help in place of `help`; empty: none
};

// Fills the command's record in `out` from `given`: an object of every argument the command
// declares by its id, valued as its check reads it (text, count, seconds, true/false, a list, an
// object of pairs). Gives the reason when the record refuses it.
using Fill = std::optional<std::string> (*)(const json::Value& given, CliCommand& out);
// Runs a parsed command.
using Handler = Answer (*)(Context&, CliCommand&);

struct Command {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::span<const Arg> args;
  std::span<const Command> subs;
  bool needs_sub = false;  // a subcommand must follow; alone, the command's help is the error
  Fill fill = nullptr;     // none: the record stays empty (a command without arguments)
  Handler run = nullptr;   // set on the top level's subcommands; theirs choose by the record
};

// The whole grammar: the top-level command `zc` with its subcommands in display order.
const Command& root();

// The top level's version line, "zc 0.1.18\n".
inline constexpr std::string_view kVersionLine = "zc 0.1.18\n";

}  // namespace zc::cli::grammar
