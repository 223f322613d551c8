/*
 * Runs a list on the alternate screen in a loop of draw, read and act, until a key gives an
 * outcome, the input ends or a control signal is seen. run_picker reaches the terminal only
 * through PickerConsole; pick_terminal hands it a ProcessConsole, whose lifetime is that of raw
 * mode. OnScreen sits inside that lifetime, so the alternate screen is left before the modes are
 * restored.
 */
#include "cli/attach/picker.hpp"

#include "cli/attach/keys.hpp"
#include "platform/raw_console.hpp"

namespace zc::cli::attach {

namespace {

// The longest a turn waits for keys, so a control signal or a new window size is noticed within
// about 100 ms.
constexpr int kWaitMs = 100;
constexpr int kEscapeWaitMs = 50;  // an unfinished sequence, or Esc pressed alone

// The alternate screen is left whichever way the picker ends, an exception included.
struct OnScreen {
  PickerConsole& console;
  explicit OnScreen(PickerConsole& c) : console(c) { console.write(picker::kEnterScreen); }
  ~OnScreen() { console.write(picker::kLeaveScreen); }
  OnScreen(const OnScreen&) = delete;
  OnScreen& operator=(const OnScreen&) = delete;
};

class ProcessConsole final : public PickerConsole {
 public:
  ProcessConsole() : modes_(platform::enable_raw_console()) {
    platform::install_console_signals();
    // A stop or a crash gives the person's screen back too, not only the line's modes.
    platform::set_console_sequences(picker::kLeaveScreen, picker::kEnterScreen, picker::kLeaveScreen);
  }
  ~ProcessConsole() override { platform::restore_console(modes_); }
  ProcessConsole(const ProcessConsole&) = delete;
  ProcessConsole& operator=(const ProcessConsole&) = delete;

  void write(std::string_view bytes) override { platform::write_console(bytes); }
  std::optional<std::string> read(int ms) override {
    platform::ConsoleRead r = platform::read_stdin_timeout(ms);
    // Nothing stands for the end of input; a wait that ran out gives an empty string, which
    // run_picker treats differently.
    if (r.end) return std::nullopt;
    return std::move(r.bytes);
  }
  picker::ScreenSize size() override {
    const auto [cols, rows] = platform::console_size();
    return {cols, rows};
  }
  bool control_seen() override { return platform::console_control_seen(); }

 private:
  platform::ConsoleModes modes_;
};

}  // namespace

std::optional<std::string> run_picker(PickerConsole& console, std::string_view title,
                                      const std::vector<picker::View>& views) {
  OnScreen screen(console);
  picker::State state;
  std::string last;
  std::string carry;
  for (;;) {
    const picker::Shown shown = picker::shown_rows(views, state);
    std::string text = picker::screen_text(title, views, state, shown, console.size());
    if (text != last) {
      console.write(text);
      last = std::move(text);
    }
    if (console.control_seen()) return std::nullopt;

    auto got = console.read(carry.empty() ? kWaitMs : kEscapeWaitMs);
    if (!got) return std::nullopt;
    std::string complete;
    if (got->empty()) {
      // Nothing more came: what was held back was all there is (Esc alone, for one).
      complete = std::move(carry);
      carry.clear();
    } else {
      carry += *got;
      // A read can cut a sequence: after "\x1b[" alone n is 0 and both bytes stay in carry, and a
      // following "A" makes the arrow key whole.
      const size_t n = split_complete_escapes(carry);
      complete = carry.substr(0, n);
      carry.erase(0, n);
    }
    for (const picker::Key& key : picker::decode_keys(complete)) {
      // The first key with an outcome ends the picker, and keys decoded after it are dropped.
      if (auto outcome = picker::act(views, state, key)) return std::move(outcome->chosen);
    }
  }
}

std::optional<std::string> pick_terminal(std::string_view title, const std::vector<picker::View>& views) {
  ProcessConsole console;
  return run_picker(console, title, views);
}

}  // namespace zc::cli::attach
