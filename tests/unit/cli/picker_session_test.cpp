/*
 * Runs the whole picker session against a console that replays scripted reads and records what is
 * written. run_picker enters its screen, draws, and reads until a key chooses or cancels, the
 * input ends or a control signal is seen; then it leaves the screen. The tests check the chosen
 * target, the writes and the wait asked for at each read.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cli/attach/picker.hpp"

namespace zc::cli::attach {
namespace {

// A terminal that types what the test scripted, one read at a time, then ends its input.
class ScriptedConsole final : public PickerConsole {
 public:
  explicit ScriptedConsole(std::deque<std::optional<std::string>> reads) : reads_(std::move(reads)) {}

  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  std::optional<std::string> read(int ms) override {
    waits.push_back(ms);
    // The current read is already in waits, so control_after = 3 raises the signal during the
    // third read, which still returns its scripted bytes.
    if (control_after && waits.size() >= *control_after) control = true;
    // An empty optional means the end of input, while an empty string in the script means that the
    // wait passed with nothing typed.
    if (reads_.empty()) return std::nullopt;
    auto r = std::move(reads_.front());
    reads_.pop_front();
    return r;
  }
  picker::ScreenSize size() override { return size_; }
  bool control_seen() override { return control; }

  std::vector<std::string> writes;
  std::vector<int> waits;
  std::optional<size_t> control_after;
  bool control = false;
  picker::ScreenSize size_{40, 10};

 private:
  std::deque<std::optional<std::string>> reads_;
};

// The second view lists the rows in reverse, so a Tab followed by Enter gives "t3" instead of
// "t1".
std::vector<picker::View> views() {
  auto row = [](std::string t) {
    return picker::Row{
        .target = t, .marker = "*", .label = t, .line = "", .detail = "", .status = "", .parent = {}};
  };
  std::vector<picker::Row> rows{row("t1"), row("my-server"), row("t3")};
  return {picker::View{"recent", rows}, picker::View{"name", {rows[2], rows[1], rows[0]}}};
}

TEST(PickerSession, KeysAcrossReadsChooseOrCancel) {
  // An empty want means that the picker was cancelled. A lone "\x1b" is held back until the next
  // read: "[B" turns it into a down arrow, and an empty read turns it into Esc.
  struct Case {
    std::string what;
    std::deque<std::optional<std::string>> reads;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"enter on the first row", {"\r"}, "t1"},
      {"an arrow split over two reads moves", {"\x1b", "[B", "\r"}, "my-server"},
      {"Esc alone cancels once nothing follows it", {"\x1b", "", "\r"}, std::nullopt},
      {"a filter and its tree", {"s", "rv", "\r"}, "my-server"},
      {"Tab to the next order", {"\t\r"}, "t3"},
      {"typing after a choice is not read", {"\r\x1b"}, "t1"},
      {"Ctrl+C", {"\x0e\x03"}, std::nullopt},
      {"the end of input", {"", std::nullopt, "\r"}, std::nullopt},
      {"a filter that matches nothing", {"zzz\r"}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedConsole console(c.reads);
    EXPECT_EQ(run_picker(console, "which terminal?", views()), c.want) << c.what;
    // Entering, at least one drawn screen and leaving make three writes, whatever the outcome.
    ASSERT_GE(console.writes.size(), 3u) << c.what;
    EXPECT_EQ(console.writes.front(), picker::kEnterScreen) << c.what;
    EXPECT_EQ(console.writes.back(), picker::kLeaveScreen) << c.what;
  }
}

TEST(PickerSession, AnIdlePickerWritesNothingAndWaitsLessOnlyForAnUnfinishedSequence) {
  ScriptedConsole console({"", "", "", "\x1b", "[A", "", "\r"});
  EXPECT_EQ(run_picker(console, "zorvan-core", views()), "t1");
  // Enter, one screen, leave: the idle passes and the up arrow at the top changed nothing on screen.
  ASSERT_EQ(console.writes.size(), 3u);
  EXPECT_NE(console.writes[1].find("\x1b[1mzorvan-core\x1b[22m"), std::string::npos);
  // One entry per read. The fourth read returns the lone ESC, so the fifth waits 50 instead of 100
  // for the rest; "[A" completes the arrow and the wait goes back to 100.
  EXPECT_EQ(console.waits, (std::vector<int>{100, 100, 100, 100, 50, 100, 100}));
}

TEST(PickerSession, AControlSignalLeavesTheScreen) {
  ScriptedConsole console({"", "", "t", "", ""});
  console.control_after = 3;
  EXPECT_EQ(run_picker(console, "x", views()), std::nullopt);
  // The picker stops after the read that raised the signal, leaving the last two scripted reads
  // unused.
  EXPECT_EQ(console.waits.size(), 3u);
  EXPECT_EQ(console.writes.back(), picker::kLeaveScreen);
}

TEST(PickerSession, AScreenTooShortForRowsStillChooses) {
  ScriptedConsole console({"\x0e\r"});
  // Three lines leave no room for list rows, yet Ctrl+N still moves the selection to the second
  // row and Enter takes it.
  console.size_ = {40, 3};
  EXPECT_EQ(run_picker(console, "x", views()), "my-server");
  EXPECT_EQ(console.writes[1].find("t1"), std::string::npos);
}

}  // namespace
}  // namespace zc::cli::attach
