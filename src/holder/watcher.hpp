// The holder's side of its watcher (platform/watcher.hpp): what it is told as terminals come and
// go, and the thread that replaces a watcher that ended while the holder lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/watcher.hpp"

namespace zc::holder {

struct HolderState;

// Guarded by the state lock: every call with it held.
struct WatcherLink {
  using Locked = std::unique_lock<std::mutex>;

  std::optional<platform::Watcher> current;  // none while a replacement is on its way
  bool leaving = false;                      // the holder ends: no replacement any more

  void scope(const Locked& held, uint32_t terminal, const std::string& token);
  void session(const Locked& held, uint32_t terminal, pid_t sid);
  void forget(const Locked& held, uint32_t terminal);
  // The holder has ended its programs itself: the watcher exits without work and nothing
  // replaces it.
  void goodbye(const Locked& held);
};

// Starts the first watcher, before any program, and the thread that starts a new one, told every
// terminal held, whenever the current one ends.
void start_watcher(const std::shared_ptr<HolderState>& state);

}  // namespace zc::holder
