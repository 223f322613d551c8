// The parser's texts: error reports, usage lines and help pages.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/decl.hpp"

namespace zc::cli::grammar {

// The parts joined: one call in place of a chain of `+`, which costs far more code per message.
std::string cat(std::initializer_list<std::string_view> parts);

// One failure, before layout.
struct Failure {
  std::string message;               // after "error: "
  std::vector<std::string> context;  // lines right under the message (possible values, missing arguments)
  std::vector<std::string> tips;
  std::string usage;  // without "Usage: "; empty: no usage section
};

// Words quoted inside a report, styled by their role when `styled`: each gives the word between
// single quotes.
struct Quoter {
  bool styled = false;
  std::string bad(std::string_view w) const;   // what was written wrong (shown as UTF-8)
  std::string name(std::string_view w) const;  // an argument or command of the grammar
  std::string good(std::string_view w) const;  // a suggestion
};

// "error: …", the context, the tips, "Usage: …" and the pointer to --help, styled when asked.
std::string render(const Failure& f, bool styled);

// The chain of commands from the top level down to the one a text is about.
using Path = std::span<const Command* const>;

// "zc file read" for that chain.
std::string command_name(Path path);

// The usage line: the command, [OPTIONS], the required options, the positionals, the subcommand.
std::string usage_line(Path path);

// How an argument is named in messages: "--name <NAME>", "--bg", "<TERMINAL>", "[K=V]...".
std::string display(const Arg& a);
// As `display`, for an argument that is given or needed: positionals in angle brackets.
std::string given_display(const Arg& a);
// "--name", or "-i" for an option with only a letter.
std::string option_name(const Arg& a);

// The help page of the last command of `path`. `long_form`: --help rather than -h, which shows the
// long help of the arguments that have one.
std::string help_page(Path path, bool long_form, bool styled);

// The closest of `candidates` to `word`, when one is close enough to be a likely misspelling.
std::string_view closest(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace zc::cli::grammar
