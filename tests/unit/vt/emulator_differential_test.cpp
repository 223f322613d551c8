// libvterm's own screen layer as an oracle for the plain text of ordinary output.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <vterm.h>

#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"
#include "vt/text.hpp"

namespace zc::vt {
namespace {

// Feeds the same bytes to libvterm's screen layer and to Emulator and expects the same visible
// rows and the same scrollback text. The generators build a stream, compare() gives it whole to an
// Oracle and to an Emulator of equal size, and both are then read back as vectors of strings.
// Trailing spaces on screen rows are trimmed on both sides, so a difference there does not count.
// Colours and other attributes are not compared, only the text they surround.
std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string cells_text(const VTermScreenCell* cells, int cols) {
  std::string s;
  for (int x = 0; x < cols; ++x) {
    const VTermScreenCell& c = cells[x];
    if (c.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide character
    if (c.chars[0] == 0) {
      s.push_back(' ');
      continue;
    }
    // The bound is needed as well as the zero test: a cell whose array is full has no closing
    // zero. An e with U+0301 in one cell appends two code points.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) base::append_utf8(s, c.chars[i]);
  }
  return rstrip(s);
}

// A libvterm terminal with its screen layer and a scrollback made of sb_pushline calls.
class Oracle {
 public:
  Oracle(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    // libvterm keeps the pointer to this table, not a copy, hence static. Only the scrollback slot
    // is filled; this comes back as push's user argument, so an Oracle must stay at its address.
    static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &Oracle::push, nullptr};
    vterm_screen_set_callbacks(screen_, &cb, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Oracle() { vterm_free(vt_); }
  void write(std::string_view s) { vterm_input_write(vt_, s.data(), s.size()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::vector<VTermScreenCell> row(static_cast<std::size_t>(cols_));
    for (int y = 0; y < rows_; ++y) {
      for (int x = 0; x < cols_; ++x) vterm_screen_get_cell(screen_, VTermPos{y, x}, &row[static_cast<std::size_t>(x)]);
      out.push_back(cells_text(row.data(), cols_));
    }
    return out;
  }
  const std::vector<std::string>& history() const { return history_; }

 private:
  // libvterm calls this for the row leaving the top, oldest first, so history_ grows in reading
  // order. The cells are turned into text at once because the buffer is good only during the call.
  static int push(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<Oracle*>(user)->history_.push_back(cells_text(cells, cols));
    return 1;
  }
  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
  std::vector<std::string> history_;
};

std::vector<std::string> ours_lines(const Emulator& e) {
  std::vector<std::string> out;
  for (auto& l : e.screen_lines()) out.push_back(rstrip(l));
  return out;
}

std::vector<std::string> ours_history(const Emulator& e) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < e.screen().history_size(); ++i) {
    std::string s;
    append_row_text(s, e.screen().history_row(i), e.cols(), true);
    out.push_back(s);
  }
  return out;
}

// The limit of 64 MiB keeps our scrollback from evicting rows in streams of this size, since the
// oracle's history_ never drops one. With history false only the visible rows are checked.
void compare(const std::string& stream, int cols, int rows, bool history = true) {
  Oracle o(cols, rows);
  auto e = Emulator::create(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 64ull << 20);
  o.write(stream);
  e.write(stream);
  EXPECT_EQ(ours_lines(e), o.lines());
  if (history) {
    EXPECT_EQ(ours_history(e), o.history());
  }
}

std::string shell_session() {
  std::string s;
  std::mt19937 rng(7);
  const char* words[] = {"build", "src/vt/emulator.cpp", "ok", "warning:", "unused", "--", "\t", "tests", "\xc3\xa9t\xc3\xa9",
                         "\xe4\xb8\xad\xe6\x96\x87"};
  for (int cmd = 0; cmd < 60; ++cmd) {
    s += "user@host:~/work$ ";
    s += "make target" + std::to_string(cmd);
    // Two backspaces, two spaces and two backspaces wipe the last two characters: target12 becomes
    // target2, while the one-digit target5 loses its t as well and becomes targe5.
    s += "\x08\x08  \x08\x08" + std::to_string(cmd % 10) + "\r\n";
    const int lines = static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; ++l) {
      const int nw = 1 + static_cast<int>(rng() % 30);
      for (int w = 0; w < nw; ++w) {
        s += words[rng() % (sizeof words / sizeof *words)];
        s += ' ';
      }
      s += "\r\n";
    }
  }
  return s;
}

std::string ls_color() {
  std::string s;
  const char* colors[] = {"01;34", "01;32", "00", "01;36", "40;33;01", "38;5;208", "38;2;255;0;128", "4;31"};
  for (int i = 0; i < 400; ++i) {
    s += "\x1b[0m\x1b[" + std::string(colors[i % 8]) + "mfile_" + std::to_string(i) + "\x1b[0m";
    s += (i % 5 == 4) ? "\r\n" : "  ";
  }
  return s;
}

std::string full_screen_redraw() {
  std::string s = "before\r\n\x1b[?1049h\x1b[H\x1b[2J";
  for (int frame = 0; frame < 30; ++frame) {
    s += "\x1b[1;1H\x1b[7m status frame " + std::to_string(frame) + "\x1b[K\x1b[0m";
    // The line feed on the bottom margin scrolls only rows 2 to 23, so status row 1 and input row
    // 24 stay. The margins are reset before the next step addresses row 24.
    s += "\x1b[2;23r\x1b[23;1H\n\x1b[23;1Hlog line " + std::to_string(frame) + "\x1b[r";
    s += "\x1b[24;1H\x1b[2K> input " + std::to_string(frame) + "\x1b[5;10H\x1b[3@ins\x1b[2P\x1b[10;1H\x1b[2L\x1b[1M";
  }
  s += "\x1b[?1049lafter\r\n";
  return s;
}

TEST(Differential, ShellLikeOutput) {
  compare(shell_session(), 80, 24);
  compare(shell_session(), 33, 7);
}

TEST(Differential, LsColor) {
  compare(ls_color(), 80, 24);
  compare(ls_color(), 17, 5);
}

TEST(Differential, FullScreenRedraw) {
  compare(full_screen_redraw(), 80, 24);
  compare(full_screen_redraw(), 40, 24);
}

TEST(Differential, ProgressBars) {
  std::string s;
  // At 30 columns the values 96 to 99 fill the row exactly (1 + 24 + 2 + 3), and 100 needs 32 and
  // wraps.
  for (int i = 0; i <= 100; ++i) s += "\r[" + std::string(static_cast<std::size_t>(i / 4), '#') + "] " + std::to_string(i) + "%\x1b[K";
  s += "\r\ndone\r\n";
  compare(s, 30, 4);
}

TEST(Differential, WideAndBlockCharacters) {
  // Non-ASCII text of known widths takes a path of its own; libvterm's screen must agree.
  std::string s;
  for (int i = 0; i <= 100; i += 4) {
    s += "\r\x1b[K\x1b[32m";
    for (int k = 0; k < 30; ++k) s += k < i * 30 / 100 ? "\xe2\x96\x88" : "\xe2\x96\x91";
    s += "\x1b[0m " + std::to_string(i) + "%";
  }
  s += "\r\n";
  // Single-digit lines take 24 columns: at width 23 the last wide character would start in column
  // 23, so it moves to the next row.
  for (int i = 0; i < 40; ++i) s += "\xe5\xa4\x84\xe7\x90\x86\xe5\xae\x8c\xe6\x88\x90 line " + std::to_string(i) + " \xe4\xbb\xbb\xe5\x8a\xa1\xe9\x98\x9f\xe5\x88\x97\r\n";
  // (Overwriting half of a wide character is left out: libvterm's screen keeps the other half.)
  s += "\x1b[3;5H\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[4;1Habc\xe4\xb8\xad\xe6\x96\x87\xcc\x81z";
  compare(s, 40, 10);
  compare(s, 23, 6);
}

TEST(Differential, RandomEditingOperations) {
  std::mt19937 rng(99);
  // IL and DL end at column 0 in xterm and here, while libvterm leaves the cursor where it was: a
  // carriage return after them puts libvterm's cursor where ours already is.
  const std::vector<std::string> ops = {"\r\n", "\n", "\r", "\x08", "\t", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J",
                                        "\x1b[2L\r", "\x1b[M\r", "\x1b[3@", "\x1b[2P", "\x1b[4X", "\x1b[S", "\x1b[2T", "\x1b" "D",
                                        "\x1b" "M", "\x1b" "E", "\x1b[3;9r", "\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?7l",
                                        "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "e\xcc\x81"};
  for (int round = 0; round < 40; ++round) {
    std::string s;
    for (int i = 0; i < 300; ++i) {
      switch (rng() % 4) {
        case 0: s += ops[rng() % ops.size()]; break;
        // Rows up to 12 and columns up to 24 go past the 20 by 10 screen, so clamping is compared
        // too.
        case 1: s += "\x1b[" + std::to_string(1 + rng() % 12) + ";" + std::to_string(1 + rng() % 24) + "H"; break;
        default: s += std::string(1 + rng() % 9, static_cast<char>('a' + rng() % 26)); break;
      }
    }
    SCOPED_TRACE(round);
    compare(s, 20, 10);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zc::vt
