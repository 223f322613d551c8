// A started command up to its outcome: the guard that ends it whatever happens to the request, and
// the run that feeds its input, keeps its output and waits for its end.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/exec_process.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::tools::exec {

// One place among the running commands, given back when it goes (unless handed on by a move).
class Place {
 public:
  // A place, or none when kMaxExecs are taken already.
  static std::optional<Place> take();
  Place(Place&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Place& operator=(Place&&) = delete;
  ~Place();

 private:
  Place() = default;
  bool held_ = true;
};

// Everything that ends one command: its session and the carriers of its token killed, its status
// read, its process reaped, its marker removed, its place given back. One that goes without having
// run (the request was abandoned, the core went down) kills the command's group at once and does the
// rest on a thread of its own, so dropping it never blocks.
struct Cleanup {
  std::unique_ptr<platform::ExecChild> child;
  std::string token;
  std::string marker;
  uint64_t started = 0;
  std::optional<Place> place;

  Cleanup(std::unique_ptr<platform::ExecChild> c, std::string t, std::string m, uint64_t s, Place p)
      : child(std::move(c)), token(std::move(t)), marker(std::move(m)), started(s), place(std::move(p)) {}
  Cleanup(Cleanup&&) noexcept = default;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup();

  // Blocking; the command's status (none when it could not be read).
  std::optional<platform::ExitStatus> run();
};

// Holds the clean-up until the run takes it out.
class ExecGuard {
 public:
  explicit ExecGuard(Cleanup c) : cleanup_(std::move(c)) {}
  std::optional<Cleanup> take() { return std::exchange(cleanup_, std::nullopt); }

 private:
  std::optional<Cleanup> cleanup_;
};

enum class EndedBy : uint8_t { exit, deadline, stop };

struct ExecOutcome {
  std::optional<platform::ExitStatus> status;
  EndedBy ended_by = EndedBy::exit;
  std::string output;
  std::string errors;
  bool truncated = false;
};

// Runs the started command to its end: input written (then closed), output read in 64 KiB chunks and
// kept to its limits while the pipes are always drained, and the first of its exit, the time limit
// or the core's stop. Then the guard's clean-up runs on the blocking pool and the pipes get at most
// 2 s more. Must run on the core's run-time thread.
asio::awaitable<ExecOutcome> run_exec(runtime::Runtime& rt, ExecGuard& guard, platform::StartedExec& started,
                                      std::optional<std::string> input, std::chrono::nanoseconds limit);

}  // namespace zc::tools::exec
