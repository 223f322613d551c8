// The holder's shared state, for its own files only: the table of held programs, the current core
// link and the lock that guards both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "holder/proto.hpp"
#include "holder/queue.hpp"
#include "holder/tail.hpp"
#include "holder/watcher.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/socket.hpp"

namespace zc::holder {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadChunk = 65536;
inline constexpr uint64_t kBackPressure = 8u * 1024 * 1024;
// The input queued for one program beyond which the emulator's answers are dropped.
inline constexpr uint64_t kInputBound = 8u * 1024 * 1024;
// While input waits for a program, its writer tells the core each time this much more went in.
inline constexpr uint64_t kInputReportStep = 256u * 1024;
inline constexpr auto kDrainAllowance = std::chrono::milliseconds(200);
inline constexpr auto kShutdownWait = std::chrono::seconds(5);
inline constexpr auto kDefaultGrace = std::chrono::milliseconds(3000);

// The caller's hold on HolderState::m. A function taking one may only be called with the state
// lock taken; it never unlocks it.
using Locked = std::unique_lock<std::mutex>;

// Bytes queued on a link and not yet written, shared by its senders and its writer thread.
struct LinkBacklog {
  std::mutex m;
  std::condition_variable drained;
  bool open = true;
  uint64_t pending = 0;
};

struct CoreLink {
  Sender<std::string> sender;
  std::shared_ptr<LinkBacklog> backlog;
  platform::Socket pipe;
  uint64_t generation = 0;
  // The core reads InputHeld frames (its Hello said so).
  bool reports_input = false;
};

struct HolderEntry {
  Sender<std::string> input;
  // Input frames of this terminal taken from the link of generation `input_link`, and the held
  // bytes the last report to it gave.
  uint64_t input_link = 0;
  uint64_t input_received = 0;
  uint64_t reported_held = 0;
  OutputTail tail;
  // Where the output stood at the last handover: a core that does not read tail offsets is sent
  // only what came after it.
  std::optional<uint64_t> handed_over_at;
  std::optional<proto::Exit> exit;
  std::optional<Clock::time_point> reading_since;
  std::shared_ptr<platform::ProcessHandle> process;
  std::shared_ptr<platform::Pty> pty;
  uint32_t pid = 0;
  std::string scope;  // the program's ZC_SCOPE token, which marks everything it started
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool output_done = false;
};

class ForkThread;

struct HolderState {
  // Fixed at start.
  std::string instance;
  std::string state_dir;
  std::string socket;
  Clock::duration grace = kDefaultGrace;
  const platform::Listener* listener = nullptr;  // removed at exit
  std::shared_ptr<ForkThread> forker;            // none: programs start on the calling thread

  // Guarded by m.
  std::mutex m;
  std::optional<CoreLink> link;
  std::vector<Clock::time_point> starts;
  Clock::time_point lost_at = Clock::now();
  std::map<uint32_t, HolderEntry> terminals;
  std::string previous = "none";
  uint64_t generation = 0;
  WatcherLink watcher;

  std::condition_variable changed;
  std::atomic<bool> exit_when_empty{false};

  Locked lock() { return Locked(m); }
};

// ---- Process exit (main.cpp) ----

// Ends every session still held, removes the socket and its lock, and ends the process with 0.
[[noreturn]] void exit_holder(HolderState& s, const Locked& held);
[[noreturn]] void exit_holder(HolderState& s);
// Ends the holder when the core asked for it and no program is held any more.
void exit_when_empty(HolderState& s);

}  // namespace zc::holder
