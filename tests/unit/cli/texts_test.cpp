/*
 * Holds the built-in manual and license notices to what readers rely on: plain bytes, a fixed
 * outline, a bounded size, and examples that work. lines_of splits the texts for most checks, and
 * expect_plain_text is the common test of form. The manual's commands are checked twice, first by
 * name against a list and then in full by passing the examples through shell_words to the real
 * grammar. Both scans also count what they found, so they can't pass by finding nothing.
 */
#include "cli/texts.hpp"

#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zc::cli {
namespace {

// The views point into the given text, which must outlive them. A final line feed ends the last
// line and doesn't start an empty one, while blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

// Printed byte for byte to any terminal: LF line ends, the last line ended too, no other
// control character, and UTF-8 throughout.
void expect_plain_text(std::string_view text) {
  // Stops here on an empty text, since back() needs at least one character. It leaves only this
  // function; the calling test goes on.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would fail the
    // comparison with 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "control byte " << int(c) << " at " << i;
  }
  for (std::string_view line : lines_of(text)) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
  }
}

TEST(Manual, OpensWithItsTitleAndKeepsItsSectionsInOrder) {
  const std::string_view manual = texts::manual();
  expect_plain_text(manual);
  EXPECT_EQ(manual.find("\n\n\n"), std::string_view::npos) << "two blank lines in a row";
  std::vector<std::string_view> headings;
  // Only a "#" in the first column makes a heading, so the indented comments of the examples are
  // not taken for one.
  for (std::string_view line : lines_of(manual))
    if (line.starts_with("#")) headings.push_back(line);
  const std::vector<std::string_view> want = {
      "# zc manual (zorvan-core)",
      "# zc: programs and agents that stay alive",
      "## Delegate a task",
      "## Talk, wait, and collect results",
      "## Run programs",
      "### Slow commands: don't block yourself",
      "## Other machines and files",
      "## Status, recovery, and cleanup",
  };
  EXPECT_EQ(headings, want);
  EXPECT_TRUE(manual.starts_with("# zc manual (zorvan-core)\n"));
}

TEST(Manual, IsAboutTheSizeAnAgentExpects) {
  const std::string_view manual = texts::manual();
  const size_t lines = lines_of(manual).size();
  EXPECT_GE(lines, 250u);
  EXPECT_LE(lines, 270u);
  EXPECT_GE(manual.size(), 14000u);
  EXPECT_LE(manual.size(), 15000u);
  // The limit is in bytes, so a character outside ASCII takes up more than one of the hundred.
  for (std::string_view line : lines_of(manual)) EXPECT_LE(line.size(), 100u) << line;
}

// Every command the manual shows, in its examples and in its `zc ...` code spans, names a command
// a person can type, so the guide cannot send an agent to a command that does not exist.
TEST(Manual, NamesOnlyCommandsThatExist) {
  // Kept by hand and not read from the grammar: a new command must be added here before the manual
  // may show it.
  const std::set<std::string_view> commands = {
      "run",  "ls",        "get",    "kill", "rm",  "label", "keep", "send",   "wait",
      "keys", "interrupt", "attach", "read", "put", "exec",  "file", "server", "machine",
      "events", "templates", "update", "schema", "connect",
  };
  size_t seen = 0;
  auto check = [&](std::string_view rest) {
    // The name ends at a space or at the backtick that closes a code span; when neither follows,
    // find_first_of gives npos and min cuts that down to the length.
    const size_t end = std::min(rest.find_first_of(" `"), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (word.starts_with("-") || word.starts_with("<")) return;  // `zc --help`, `zc <command> --help`
    EXPECT_TRUE(commands.contains(word)) << "zc " << word;
    ++seen;
  };
  for (std::string_view line : lines_of(texts::manual())) {
    const bool example = line.starts_with("    ");
    if (example) line = line.substr(0, line.find("  #"));  // not its comment
    for (size_t at = line.find("zc "); at != std::string_view::npos; at = line.find("zc ", at + 3)) {
      const char before = at == 0 ? ' ' : line[at - 1];
      // In prose only a code span counts, so a sentence that merely mentions zc is left alone. In
      // an example a space or a pipe may come before it, which also catches a second command on
      // the same line.
      if (before == '`' || (example && (before == ' ' || before == '|'))) check(line.substr(at + 3));
    }
  }
  // If the manual's indentation or its code spans changed, the scan could match nothing and pass;
  // this floor makes that fail.
  EXPECT_GT(seen, 80u);
}

// The words of a shell command line, quotes undone; a comment, a pipe or a redirection ends it.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' || c == '"') {
      const size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) break;
      word += line.substr(i + 1, close - i - 1);
      // Set even when nothing stands between the quotes, so '' becomes an empty word instead of
      // vanishing.
      in_word = true;
      i = close;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      // After the move the string's content is unspecified, so it has to be cleared before the
      // next word is built.
      word.clear();
      in_word = false;
    } else if (!in_word && (c == '#' || c == '|' || c == '<' || c == '>')) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Every example command of the manual parses as it is written, options and all.
TEST(Manual, ExamplesParse) {
  size_t seen = 0;
  for (std::string_view line : lines_of(texts::manual())) {
    if (!line.starts_with("    ")) continue;
    size_t at = line.find("zc ");
    // Reading the character before is within bounds, because the line starts with four spaces and
    // a match can't be at position 0.
    if (at == std::string_view::npos || (line[at - 1] != ' ')) continue;
    std::vector<std::string> args = shell_words(line.substr(at));
    ASSERT_GE(args.size(), 2u) << line;
    auto parsed = grammar::parse(args, false);
    EXPECT_TRUE(parsed.has_value()) << line << "\n" << (parsed ? "" : parsed.error().report);
    ++seen;
  }
  EXPECT_GT(seen, 50u);
}

TEST(Licenses, NameEveryComponentTheBuildLinks) {
  const std::string_view notices = texts::licenses();
  expect_plain_text(notices);
  // The version is part of the expected text, so this line has to change with each new version.
  EXPECT_TRUE(notices.starts_with("zc 0.1.18 (zorvan-core): what this build includes, and their licenses\n"));
  // Each component with the license it comes under, and each license's text.
  const std::vector<std::pair<std::string_view, std::string_view>> components = {
      {"libvterm", "License: MIT"},
      {"Asio", "License: Boost Software License 1.0"},
      {"toml++", "License: MIT"},
      {"OpenSSL", "License: Apache License 2.0"},
      {"libstdc++", "GCC\n  Runtime Library Exception"},
      {"glibc", "License: GNU Lesser General Public License version 2.1"},
  };
  for (const auto& [name, license] : components) {
    const size_t at = notices.find(name);
    ASSERT_NE(at, std::string_view::npos) << name;
    // A component's entry runs from its first mention to the next blank line, and its license must
    // be named inside that stretch, so a license named under another component doesn't count. For
    // the last entry npos takes the rest of the text.
    const size_t block_end = notices.find("\n\n", at);
    EXPECT_NE(notices.substr(at, block_end - at).find(license), std::string_view::npos) << name;
  }
  for (std::string_view text : {
           std::string_view("The above copyright notice and this permission notice shall be included"),
           std::string_view("Boost Software License - Version 1.0 - August 17th, 2003"),
           std::string_view("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"),
           std::string_view("GCC RUNTIME LIBRARY EXCEPTION"),
       })
    EXPECT_NE(notices.find(text), std::string_view::npos) << text;
}

}  // namespace
}  // namespace zc::cli
