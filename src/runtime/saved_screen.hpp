// The screen text of a terminal whose emulator is gone, read from the snapshot the core saved
// for it, and the file that snapshot lives in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zc::vt {
class Emulator;
}

namespace zc::runtime {

// `<state>/screens/t<N>.snap`, always built from the numeric id.
std::string screen_snapshot_path(const std::string& state_dir, std::uint32_t id);

// Makes `<state>/screens` (0700) when nothing is there, or checks what is. Anything in its place
// that is not a folder of this user's (a symbolic link above all) is refused and left as it is
// (unavailable, "<path>: <why>" and what to do): the screens never go through a link.
Result<void> ensure_screens_dir(const std::string& state_dir);
// Whether `<state>/screens` is there and a folder of this user's; screen files are read and
// removed only then.
bool screens_dir_ours(const std::string& state_dir);

// Reads and decodes the terminal's saved snapshot into a scratch emulator (scrollback limit from
// the settings file) and returns its plain text; absent when the file is missing, unreadable or
// rejected. Touches no shared state: call it without the runtime lock.
std::optional<std::string> saved_screen_text(const std::string& state_dir, const std::string& config_file,
                                             std::uint32_t id);

// The text of a live terminal's emulator when there is one, else of its saved snapshot. A caller
// that holds the runtime lock copies the live text under it and calls saved_screen_text after
// releasing it; this form is for callers that own `live` outright.
std::optional<std::string> screen_text(const vt::Emulator* live, const std::string& state_dir,
                                       const std::string& config_file, std::uint32_t id);

// Writes a snapshot to the terminal's file atomically (folder created 0700 when missing).
bool write_snapshot_file(const std::string& state_dir, std::uint32_t id, std::string_view bytes);

// Where in a program's output a saved screen stands: the holder that runs the program, the
// program's pid, and the holder's count of its output bytes the screen has taken in. A screen file
// that carries one can be brought up to date from any holder tail that reaches back to it.
struct ScreenMark {
  std::string holder;
  std::uint32_t pid = 0;
  std::uint64_t at = 0;
  friend bool operator==(const ScreenMark&, const ScreenMark&) = default;
};

// A screen file's content: the snapshot with the mark after it. The snapshot decoder stops at the
// snapshot's own end, so the file still decodes where the mark is not read.
std::string marked_snapshot(std::string snapshot, const ScreenMark& mark);
// The mark a screen file's content ends with, if any.
std::optional<ScreenMark> screen_mark(std::string_view file);
// The snapshot part of a screen file's content.
std::string_view snapshot_part(std::string_view file);

}  // namespace zc::runtime
