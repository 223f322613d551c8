// What the core keeps in memory for one terminal beside its saved record: the screen its program
// draws, the viewers and waiters on it, the input path's state and a few flags. Made on first use,
// it lives in RuntimeState::lives. A program's end drops the program's part (end_program); the
// terminal's removal erases the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/printed.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stitch_cache.hpp"
#include "runtime/sync.hpp"
#include "runtime/typing_state.hpp"
#include "vt/emulator.hpp"
#include "vt/relay.hpp"

namespace zc::runtime {

struct Live {
  // ---- the program's: what goes with its end -------------------------------------------------

  // The screen of a running program; none once it ended (or before it started).
  std::optional<vt::Emulator> emulator;
  std::optional<vt::RelayState> relay;
  // Answers the emulator gave the program while no link to its holder was there; they go out with
  // the next output that finds one.
  std::string unsent_answers;
  // How many bytes of its program's output, as the holder counts them, the emulator has taken in;
  // known from the program's start or from an adoption whose holder gave its tail's place. A
  // handover's screen file records it, so the next core knows which held bytes follow.
  std::optional<uint64_t> output_at;
  // The last history read of a full-screen program.
  std::optional<StitchCache> stitch_cache;

  // Drops the program's part and hands back its screen, for the screen file.
  std::optional<vt::Emulator> end_program();

  // ---- the terminal's: until its removal -----------------------------------------------------

  std::vector<std::shared_ptr<Viewer>> viewers;
  // Output waits tapping the program's output.
  std::vector<QueueSender<std::string>> output_taps;
  // Requests to the holder (foreground queries) waiting for its reply, oldest first.
  std::vector<std::optional<OneshotSender<int32_t>>> holder_replies;
  // A launch waiting for the holder's answer to its Spawn.
  std::optional<OneshotSender<SpawnReply>> pending_spawn;
  // A person's viewer input and the hold of an automated input.
  TypingState typing;
  // One automated input at a time, in arrival order (made on first use).
  std::shared_ptr<InputLock> input_lock;
  // What the terminal printed since its program started or input was last typed into it, for
  // output waits that begin after the text came (made on output).
  std::optional<Printed> printed;
  // When the program last printed, and how many chunks it printed (both set by its first output).
  std::optional<Clock::time_point> last_output;
  uint64_t output_count = 0;
  // Caller → the turn of the caller's last message typed into this terminal.
  std::map<std::string, uint64_t> last_sends;
  // Caller → where in the output the caller's last matching output wait ended.
  std::map<std::string, uint64_t> output_seen;
  // A message typed into this terminal while it worked, and who sent it (none: a person or a
  // caller outside the system), until a wait of the terminal's own takes it.
  std::optional<std::optional<std::string>> message_mark;
  // Note texts other cores sent for this terminal as a parent, oldest first, until an attempt
  // types them. Memory only: what is left when the core stops is lost.
  std::vector<std::string> received_notes;
  // The input that scrolls the terminal back to where a history read found it: the core's stop
  // sends it ahead of the holders' stop frame, since the read itself is dropped only after that.
  std::optional<std::string> stitch_undo;

  bool killing = false;           // a kill was asked: the program's end reads Killed
  bool stitching = false;         // a history read scrolls it: output goes to no viewer
  bool run_read = false;          // an `rm` terminal a run waits on: its end leaves it to the run
  bool notes_delivering = false;  // as a parent, a delivery of notes to it runs
  bool status_group_asked = false;  // its status changed: the holder's next answer is its `status_group`
};

// The emulator of the terminal's running program, or none.
inline vt::Emulator* emulator_of(RuntimeState& s, uint32_t id) {
  Live* live = s.lives.find(id);
  return live && live->emulator ? &*live->emulator : nullptr;
}

}  // namespace zc::runtime
