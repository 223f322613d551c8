// Kept-terminal recovery beyond lifecycle.hpp: which terminals wait, where their shell starts, and
// the locked part of a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/lifecycle.hpp"

namespace zc::runtime {

// Where a replacement shell starts: the last folder the program was seen in, else the folder it
// was started in (each only while it exists), else HOME, else USERPROFILE of its environment, else
// "/".
std::string restart_dir(const Terminal& t, const Env& env, const std::function<bool(const std::string&)>& is_dir);

// A kept terminal whose program was lost and that waits for a replacement shell.
bool waits_for_shell(const Terminal& t);

// What a pass has gathered before it takes the lock to start the due terminals.
struct KeptShell {
  std::vector<std::string> argv;
  Env login;  // the login environment
  uint64_t history_bytes = 0;
};
// The locked part of a pass: gives each due terminal (all waiting ones when `forced`) the shell on
// the current holder, in id order, and returns their ids. Stops where no current holder is left.
std::vector<uint32_t> start_due_shells(Runtime& rt, RuntimeState& s, bool forced, const KeptShell& shell,
                                       const std::function<bool(const std::string&)>& is_dir);

}  // namespace zc::runtime
