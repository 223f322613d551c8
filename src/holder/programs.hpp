// The held programs: the start of a program on its pty with its three threads (output reader,
// exit waiter, input writer), what the core may do to one, and the end of its session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "holder/state.hpp"

namespace zc::holder {

// Runs jobs on one thread that lives as long as the process, so a program started there can be
// told to die with the holder (the parent-death signal follows the thread that forked).
class ForkThread {
 public:
  ForkThread();
  void run(const std::function<void()>& job);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

// Starts the program of a Spawn frame and its three threads; answers Spawned or SpawnFailed. A
// terminal already held is answered with its pid again.
void spawn_program(const std::shared_ptr<HolderState>& state, const Locked& held, uint32_t id,
                   const proto::Spawn& req);

// Queues input for the terminal's program (nothing when the terminal is unknown) and, to a core
// that reads them, reports how much the program's input holds.
void send_input(HolderState& s, const Locked& held, uint32_t id, std::string bytes);

// An InputHeld frame for the terminal to a core that reads them: what the entry took from the
// current link, and what its input queue holds now.
void report_input(HolderState& s, const Locked& held, uint32_t id, HolderEntry& e);

// Queues the emulator's answers for the terminal's program, unless its input queue would then hold
// more than kInputBound: a program that does not read its input loses them, nothing else waits.
void send_answer(HolderState& s, const Locked& held, uint32_t id, std::string bytes);

// Records the size and resizes the pty of a running program.
void resize_program(HolderState& s, const Locked& held, uint32_t id, uint16_t cols, uint16_t rows);

// 2: one ^C byte into the pty; SIGHUP and SIGTERM: the program's group and the foreground group;
// anything else ends the whole session.
void signal_program(HolderState& s, const Locked& held, uint32_t id, int32_t sig);

// The terminal's foreground process group (the program's own when none), -1 when there is no
// running program.
int32_t foreground_group(HolderState& s, const Locked& held, uint32_t id);

// Forgets the terminal: ends its whole session and lets go of its pty. Takes the lock itself, so
// the entry is destroyed outside it.
void close_program(HolderState& s, uint32_t id);

// Ends the session of every held program (the holder is ending) and tells the watcher goodbye:
// it has nothing left to do.
void end_all_sessions(HolderState& s, const Locked& held);

}  // namespace zc::holder
