// A program a test starts on a pty of its own, in a session of its own; the session is ended and
// the program reaped however the test ends.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/proc.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace zc::test {

class PtyProgram {
 public:
  PtyProgram(std::vector<std::string> argv, const std::string& cwd, platform::EnvMap env = {}) {
    platform::PtyProgram prog;
    prog.argv = std::move(argv);
    prog.cwd = cwd;
    prog.env = std::move(env);
    prog.env.emplace("PATH", "/usr/bin:/bin");
    auto r = platform::spawn_on_pty(prog);
    if (!r) throw std::runtime_error("cannot start " + prog.argv.at(0) + ": " + r.error().message());
    started_ = std::move(*r);
  }
  ~PtyProgram() {
    platform::end_session(pid(), "");
    (void)started_.process->wait_exit();
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return started_.process->pid(); }
  const std::shared_ptr<platform::Pty>& pty() const { return started_.pty; }

 private:
  platform::StartedProgram started_;
};

}  // namespace zc::test
