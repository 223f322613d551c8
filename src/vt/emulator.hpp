// One terminal emulator: the output parser, the screen model and the answers the terminal gives
// to the program's queries. Not safe for concurrent use; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/model.hpp"
#include "vt/modes.hpp"
#include "vt/status_report.hpp"

namespace zc::vt {

class ScreenStore;
class Shadow;
class FrontParser;

inline constexpr std::uint64_t kDefaultHistoryBytes = 5ull * 1024 * 1024;

struct CellPixels {
  std::uint32_t width = 10;
  std::uint32_t height = 20;
  friend bool operator==(const CellPixels&, const CellPixels&) = default;
};

// What writing output into the emulator produced, in stream order.
struct Effects {
  std::string replies;                // bytes for the program's input
  std::vector<StatusReport> reports;  // OSC 7501 reports
  bool title_changed = false;         // set by every title change
  bool empty() const { return replies.empty() && reports.empty() && !title_changed; }
};

class Emulator {
 public:
  // Counts below 2 become 1. `history_bytes` bounds the primary screen's scrollback.
  static Emulator create(std::uint16_t cols, std::uint16_t rows, std::uint64_t history_bytes = kDefaultHistoryBytes);
  // A terminal decoded from a snapshot, configured as a new one; none when the snapshot is rejected.
  static std::optional<Emulator> from_snapshot(std::string_view bytes,
                                               std::uint64_t history_bytes = kDefaultHistoryBytes);
  // The whole state as a snapshot, the parser's continuation included; none when it can't be encoded.
  std::optional<std::string> snapshot() const;

  Emulator(Emulator&&) noexcept;
  Emulator& operator=(Emulator&&) noexcept;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  ~Emulator();

  // Feeds program output. Any split of a stream into calls gives the same result.
  void write(std::string_view bytes);

  // What the writes since the last take produced for the owner to act on; the owner takes them
  // after each write. `effects` only looks.
  Effects take_effects();
  const Effects& effects() const;
  // Forgets the replies not yet taken past their first `keep` bytes: the relay's way of keeping
  // answers to what it never showed from reaching the program.
  void discard_replies(std::size_t keep);

  void set_identity(std::string_view identity);
  const std::string& identity() const;
  // Absent parts stay as they were. Queues a colour-scheme report in `out` when a colour changed
  // and the program asked for colour-scheme updates (mode 2031).
  void set_colors(std::optional<Rgb> fg, std::optional<Rgb> bg, std::optional<Rgb> cursor,
                  std::optional<CellPixels> cell);
  void set_osc7501_handler(Osc7501Handler handler);
  void resize(std::uint16_t cols, std::uint16_t rows);

  // Size and the host's view.
  int cols() const;
  int rows() const;
  CellPixels cell() const;
  bool dark() const;
  Rgb default_fg() const;
  Rgb default_bg() const;
  Rgb default_cursor() const;

  // Text.
  std::string plain_text() const;                 // history and screen, soft wraps joined, trimmed
  // The last `lines` lines of plain_text(), exactly, at a cost that grows with them rather than with
  // the history.
  std::string plain_text_tail(std::size_t lines) const;
  // How many lines plain_text() has, formatting only the blank ones at its end.
  std::size_t plain_line_count() const;
  std::vector<std::string> screen_lines() const;  // exactly rows() texts
  std::string history_text(std::size_t last_rows) const;  // the last n history rows, unwrapped
  // A paint of the terminal with at most `history_rows` scrollback rows (no more than it holds),
  // and of those only the newest whose part of the paint fits in `history_budget` bytes.
  std::string repaint_bytes(std::uint64_t history_rows, std::size_t history_budget = SIZE_MAX) const;
  std::string title() const;
  std::string pwd() const;

  // State for encoders, the relay and snapshots.
  Cursor cursor() const;
  bool alternate_screen() const;
  bool mode(Mode m) const;
  // A mode by the number a program uses (dec false: ANSI); off when we do not keep it and it was
  // never set.
  bool mode(std::uint16_t number, bool dec = true) const;
  std::uint8_t kitty_flags() const;
  bool modify_other_keys_2() const;
  MouseEvent mouse_event() const;
  MouseFormat mouse_format() const;
  // The raw bytes of the sequence in progress (empty when none): replaying them into a fresh
  // emulator puts its parser where this one is.
  std::string continuation() const;
  // Whether `continuation` can be told: false while the sequence in progress is too long to keep.
  bool continuation_known() const;
  std::uint64_t generation() const;  // changes whenever the screen model changes

  // Restoring a saved terminal: the model to fill, and a script of escape sequences that aligns
  // libvterm's own hidden state (cursor, saved cursor, modes, margins, pen, charsets, the
  // alternate-screen flag) with it, run with the cells untouched and the replies dropped.
  ScreenStore& screen_mut();
  Shadow& shadow_mut();
  void replay_muted(std::string_view script);

  const ScreenStore& screen() const;
  const Shadow& shadow() const;
  const FrontParser& parser() const;
  std::uint64_t history_limit() const;

  struct Impl;  // defined in emulator_impl.hpp, for the emulator's own files only

 private:
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::vt
