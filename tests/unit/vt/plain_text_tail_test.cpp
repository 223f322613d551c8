// The tail of an emulator's plain text must be exactly the last lines of the whole text, whatever
// the rows hold: a read of the last screenful takes it instead of formatting the whole history.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vt/emulator.hpp"

namespace zc::vt {
namespace {

// Feeds an emulator of 12 columns and 5 rows many shapes of output and checks two shortcuts,
// plain_text_tail and plain_line_count, against its full plain_text. split and last_lines derive
// the expected values from that same full text, so a case supplies only bytes. Both tests make a
// new emulator per case, write the output once and then read. Empty text splits into no lines,
// while a final newline adds an empty one: "a\n" gives "a" and "".
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Joins the final n entries of split with newlines between them and none after the last. With
// three lines and n of 2, from is 1 and the last two are joined. When n is larger than the line
// count, all.size() - n would wrap around, so from stays 0 and the whole text comes back.
std::string last_lines(const std::string& text, size_t n) {
  std::vector<std::string> all = split(text);
  const size_t from = all.size() > n ? all.size() - n : 0;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    if (i > from) out += '\n';
    out += all[i];
  }
  return out;
}

struct Case {
  const char* name;
  std::string output;
};

// fmt must hold exactly one int conversion, since i is the only argument passed. snprintf cuts
// each piece to 63 characters, more than the formats here need.
std::string numbered(int n, const char* fmt) {
  std::string out;
  char buf[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, fmt, i);
    out += buf;
  }
  return out;
}

TEST(PlainTextTail, IsTheLastLinesOfThePlainTextForEveryCount) {
  const std::string wide(37, 'w');  // three rows and a bit at 12 columns
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one short line", "hello"},
      {"short lines into the history", numbered(40, "line %d\r\n")},
      {"blank rows at the end", numbered(12, "x%d\r\n") + "\r\n\r\n\r\n"},
      {"blank lines between", "a\r\n\r\n\r\nb\r\n   \r\nc"},
      {"trailing spaces", "a   \r\nb  \r\n  "},
      {"soft wraps across history and screen", numbered(9, "%d ") + wide + "\r\n" + wide + wide + "\r\nend"},
      {"a last line that wraps and stops at the edge", numbered(10, "n%d\r\n") + std::string(24, 'z')},
      {"wide characters wrapping", numbered(6, "\xe4\xb8\xad%d\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\n")},
      {"full screen program", numbered(20, "shell %d\r\n") + "\x1b[?1049h\x1b[2;3Hon the alternate screen"},
      {"a blank screen under a history", numbered(30, "h%d\r\n") + "\x1b[2J\x1b[H"},
      {"a blank wrapped row at the very end", numbered(8, "q%d\r\n") + std::string(12, ' ') + " "},
  };
  for (const Case& c : cases) {
    Emulator emu = Emulator::create(12, 5, 1 << 20);
    emu.write(c.output);
    const std::string all = emu.plain_text();
    const size_t count = split(all).size();
    // Starts at 0, where the tail must be empty, and runs two past the line count, where the tail
    // must stay equal to the whole text.
    for (size_t n = 0; n <= count + 2; ++n)
      EXPECT_EQ(emu.plain_text_tail(n), last_lines(all, n)) << c.name << ", " << n << " lines of:\n" << all;
  }
}

// A read that names how deep the history goes counts the lines without formatting them: the count
// must be the plain text's, whatever the rows hold.
TEST(PlainTextTail, LineCountIsThePlainTextsForEveryShape) {
  const std::string wide(37, 'w');
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one short line", "hello"},
      {"short lines into the history", numbered(40, "line %d\r\n")},
      {"blank rows at the end", numbered(12, "x%d\r\n") + "\r\n\r\n\r\n"},
      {"blank lines first and between", "\r\n\r\na\r\n\r\n\r\nb\r\n   \r\nc"},
      {"soft wraps across history and screen", numbered(9, "%d ") + wide + "\r\n" + wide + wide + "\r\nend"},
      {"a last line that wraps and stops at the edge", numbered(10, "n%d\r\n") + std::string(24, 'z')},
      {"a blank wrapped row at the very end", numbered(8, "q%d\r\n") + std::string(12, ' ') + " "},
      {"a blank screen under a history", numbered(30, "h%d\r\n") + "\x1b[2J\x1b[H"},
      {"full screen program", numbered(20, "shell %d\r\n") + "\x1b[?1049h\x1b[2;3Hon the alternate screen"},
      {"a long history", numbered(3000, "row %d\r\n")},
  };
  for (const Case& c : cases) {
    Emulator emu = Emulator::create(12, 5, 1 << 20);
    emu.write(c.output);
    const std::string all = emu.plain_text();
    // Empty text has to count as 0 lines, not 1. The expected count comes from the text still
    // held, so it stays right even if old rows were dropped.
    EXPECT_EQ(emu.plain_line_count(), split(all).size()) << c.name << ":\n" << all;
  }
}

}  // namespace
}  // namespace zc::vt
