/*
 * Starts a command on pipes and later ends its process group. The program is resolved before
 * start_exec, so a missing one fails without a process. Ending sends SIGTERM at once, then hands
 * the child to a detached thread that waits, sends SIGKILL and reaps; reaping must come last, as
 * it frees the process id that names the group.
 */
#include "platform/line_process.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace zc::platform {

namespace {

constexpr auto kEndPoll = std::chrono::milliseconds(10);

void end_now(ExecChild& child, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!child.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kEndPoll);
  // The leader is not reaped yet, so its id still names this group alone: what ignored the
  // SIGTERM (a remote shell's helper, a hung ssh) ends here.
  signal_group(child.pid(), SIGKILL);
  child.reap();
}

}  // namespace

SysResult<StartedExec> start_line_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return sys_fail(EINVAL, SysErrc::os, "empty argv");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return sys_fail(EINVAL);
  EnvMap env;
  ExecCommand command;
  for (auto& [name, value] : environment_entries()) {
    // The joined text must be built before the next line moves name and value away.
    command.env.push_back(name + "=" + value);
    env.emplace(std::move(name), std::move(value));
  }
  auto program = argv[0].empty() ? std::nullopt : resolve_program(argv[0], ".", env);
  if (!program) return sys_fail(ENOENT);
  command.program = std::move(*program);
  command.argv = argv;
  command.cwd = ".";
  command.input = true;
  return start_exec(command);
}

void end_line_process(std::unique_ptr<ExecChild> child, std::chrono::milliseconds grace) {
  if (!child) return;
  signal_group(child->pid(), SIGTERM);
  // Shared ownership keeps the child alive here if creating the thread throws after its lambda was
  // copied.
  auto owned = std::shared_ptr<ExecChild>(std::move(child));
  try {
    std::thread([owned, grace] { end_now(*owned, grace); }).detach();
  } catch (const std::system_error&) {
    // Without a thread, zero grace skips the polling and goes straight to SIGKILL.
    end_now(*owned, std::chrono::milliseconds(0));
  }
}

}  // namespace zc::platform
