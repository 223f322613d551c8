// The person's own terminal while a client owns it: raw mode saved and restored on every way out
// (return, orderly signals, job control, the fatal signals a process can catch), timed reads of
// standard input that a signal or another thread can cut short, whole writes shared by threads, and
// the terminal's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zc::platform {

// What enable_raw_console did. Only `raw` is ever restored.
enum class ConsoleState : uint8_t {
  untouched,    // the modes could not be read; nothing was changed
  raw,          // saved and switched to raw mode
  no_terminal,  // standard input is no terminal; set by the caller, nothing to restore
};

struct ConsoleModes {
  ConsoleState state = ConsoleState::untouched;
};

// Saves the modes of standard input and output and switches them to raw: no line editing, echo,
// signal keys, flow control or input translation on input, no output post-processing. When either
// cannot be read, nothing changes.
ConsoleModes enable_raw_console();
// Writes the saved modes back (after pending output drains) when `modes` says raw; then `modes`
// says untouched, so a second restore does nothing.
void restore_console(ConsoleModes& modes);

// Installs, once per process: SIGINT, SIGTERM, SIGHUP and SIGQUIT only set the control flag and
// wake the reader; SIGWINCH only wakes it; SIGTSTP gives the terminal back before stopping and
// SIGCONT takes it again; SEGV, BUS, ILL, FPE and ABRT give it back, then end the process as the
// signal would. The handlers stay for the rest of the process.
void install_console_signals();
// Whether one of the control signals arrived. Never cleared.
bool console_control_seen();
// Bytes the handlers write while raw mode is on: on a stop (`suspend`), on a continue (`resume`)
// and before a fatal end (`fatal`). Each must outlive the process's use of the console (string
// literals); an empty view writes nothing.
void set_console_sequences(std::string_view suspend, std::string_view resume, std::string_view fatal);
// Wakes a read_stdin_timeout or wait_console_wake that waits now or next, from any thread.
void wake_console();
// Blocks the console's signals in the calling thread, so that they reach the thread that reads.
void block_console_signals();

// One timed read of standard input: `end` when the input ended (0 bytes, EIO or another error);
// else the bytes, empty on a timeout, a signal or a wake.
struct ConsoleRead {
  bool end = false;
  std::string bytes;
};
ConsoleRead read_stdin_timeout(int ms);
// Waits at most `ms` for a wake or a signal without reading standard input (whose end was seen).
void wait_console_wake(int ms);

// Writes the whole buffer to standard output; the threads' writes never interleave. Failures are
// dropped.
void write_console(std::string_view bytes);

// (cols, rows) of the terminal of standard output, else standard input, else the process's
// controlling terminal; 80 by 24 when none tells a size with both dimensions.
std::pair<uint16_t, uint16_t> console_size();

}  // namespace zc::platform
