// The holder's watcher: a small process of its own that outlives a holder killed outright and then
// ends every program session and scope the holder still held. The two share one pipe; the holder
// tells the watcher each terminal's scope token and session as they come and go, and the end of
// the pipe without a goodbye is the holder's death. No polling: the watcher sleeps in a read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace zc::platform {

// A terminal the holder holds when a watcher starts: its scope token and, once known, its session.
struct WatchedTerminal {
  uint32_t terminal = 0;
  std::string token;
  pid_t session = 0;  // 0 while the program's pid is not known
};

// The holder's end of the channel, and the watcher process. Not synchronised: one caller at a time.
class Watcher {
 public:
  // Starts a watcher running the executable this process runs (the same build, even after an
  // update replaced the file), shown as `zc hold --socket <socket>`, that knows `held` from its
  // first instant: the records are in the channel before the process exists, so a holder killed
  // at any point after the start leaves a watcher that ends them all. Dropping it closes the
  // channel: a watcher not told goodbye then ends what it knows.
  static SysResult<Watcher> start(const std::string& socket, const std::vector<WatchedTerminal>& held);

  // What the watcher must end if the holder dies. Each returns false when the watcher could not
  // take it: it has gone, or it did not read for a second, and then it is killed so that its end
  // shows and a new one can be told everything.
  bool scope(uint32_t terminal, const std::string& token);  // before the program's start
  bool session(uint32_t terminal, pid_t sid);                // as soon as its pid is known
  bool forget(uint32_t terminal);                            // its programs have been ended
  bool goodbye();                                            // the holder ends its programs itself

  // The process, to wait for its end (dropping the last handle reaps it).
  const std::shared_ptr<ProcessHandle>& process() const { return process_; }

 private:
  Watcher(Fd fd, std::shared_ptr<ProcessHandle> process) : fd_(std::move(fd)), process_(std::move(process)) {}
  bool send(char kind, uint32_t terminal, uint32_t value, std::string_view payload);
  bool push(std::string_view bytes);

  Fd fd_;
  std::shared_ptr<ProcessHandle> process_;
};

// True in a process started by Watcher::start; asked before anything else is set up.
bool is_watcher();

// The watcher's whole life: reads the channel on standard input, then exits 0 after a goodbye at
// once, or at the end of the channel once every session and scope it still knows is ended.
[[noreturn]] void run_watcher();

}  // namespace zc::platform
