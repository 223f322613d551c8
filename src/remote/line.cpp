/*
 * Builds the argv of a local process that carries one line of shell text to another machine,
 * without starting it. `start_line` writes the text the remote shell will run, and
 * `build_transport` places it last in the argv as a single argument. Both check their input before
 * building, so a caller gets either a complete command or an `unreachable` error. The Windows
 * targets are the only shared state; `start_line` doesn't consult them, its caller passes the
 * choice as `windows`.
 */
#include "remote/line.hpp"

#include <mutex>

#include "base/address.hpp"
#include "platform/environment.hpp"
#include "remote/machines.hpp"

namespace zc::machines {

namespace {

constexpr std::string_view kWindowsProgram = ".\\AppData\\Local\\Programs\\zorvan-core\\zorvan-core.exe";

struct WindowsTargets {
  std::mutex mutex;
  std::vector<std::string> targets;
};

// The list is built on the first call, which the language makes thread-safe; its contents are not,
// so `mutex` must be held around each use of `targets`.
WindowsTargets& windows_targets() {
  static WindowsTargets list;
  return list;
}

}  // namespace

RpcError refused_line(RpcError check) {
  return RpcError::app("unreachable", std::move(check.message), std::move(check.hint));
}

Result<LineCommand> build_transport(const Transport& transport, std::span<const std::string_view> options,
                                    std::string_view line) {
  return build_transport(transport, options, line, platform::env_value("ZC_SSH"));
}

Result<LineCommand> build_transport(const Transport& transport, std::span<const std::string_view> options,
                                    std::string_view line, const std::optional<std::string>& zc_ssh) {
  if (auto checked = check_target(transport.target, transport.via); !checked)
    return fail(refused_line(std::move(checked.error())));
  LineCommand c;
  // With target `docker exec box` the script is `docker exec box "$1"`. The second `sh` fills
  // `$0`, which is what makes the line `$1`.
  if (transport.via) {
    // The machine's command is the only shell text; the line reaches it as "$1", never parsed here.
    c.argv = {"sh", "-c", transport.target + " \"$1\"", "sh", std::string(line)};
    return c;
  }
  // A ZC_SSH program gets neither the options nor `-T`, and its value is one argv element, so
  // spaces in it don't split it into arguments.
  if (zc_ssh) {
    c.argv.push_back(*zc_ssh);
  } else {
    c.argv.push_back("ssh");
    for (std::string_view o : options) {
      c.argv.push_back("-o");
      c.argv.emplace_back(o);
    }
    c.argv.push_back("-T");
  }
  c.argv.push_back(transport.target);
  c.argv.emplace_back(line);
  return c;
}

Result<std::string> start_line(bool windows, const std::optional<std::string>& session) {
  // The session is written into the remote shell's text unquoted, so only a plain name may pass.
  if (session) {
    if (auto checked = base::check_name(*session); !checked) return fail(refused_line(std::move(checked.error())));
  }
  // The program path is relative, so it resolves only if the remote command starts in the user's
  // home directory.
  if (windows) {
    const std::string part = session ? " --session " + *session : std::string();
    const std::string program(kWindowsProgram);
    return "cmd /d /c \"if exist " + program + " (" + program + " connect" + part + ") else (echo " +
           std::string(kNotInstalled) + " 1>&2 & exit /b 127)\"";
  }
  // The single quotes leave `$p` and `$HOME` to the inner `sh`, so nothing spliced in may contain
  // one. `exec` hands the shell's stdin and stdout straight to `connect`.
  const std::string part = session ? "ZC_SESSION=" + *session + " " : std::string();
  return "sh -c 'p=$(command -v zorvan-core) || p=$HOME/.local/bin/zorvan-core; [ -x \"$p\" ] || { echo \"" +
         std::string(kNotInstalled) + "\" >&2; exit 127; }; " + part + "exec \"$p\" connect'";
}

bool is_windows_target(std::string_view target) {
  auto& list = windows_targets();
  std::lock_guard lock(list.mutex);
  for (const std::string& t : list.targets)
    if (t == target) return true;
  return false;
}

void remember_windows_target(std::string_view target) {
  auto& list = windows_targets();
  std::lock_guard lock(list.mutex);
  list.targets.emplace_back(target);
}

// Inside single quotes a quote must close, escape and reopen: `it's` becomes `'it'\''s'`.
std::string add_command(const Transport& transport) {
  if (!transport.via) return "zc machine add " + transport.target;
  std::string quoted;
  for (char c : transport.target) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "zc machine add --via '" + quoted + "' --name <name>";
}

RpcError cannot_reach_error(const Transport& transport, std::string_view detail) {
  std::string hint = transport.via
                         ? "check that `" + transport.target + " echo ok` prints ok without asking anything"
                         : "check that `ssh " + transport.target + "` logs in without a password prompt (keys or an agent)";
  return RpcError::app("unreachable", "cannot reach " + transport.target + ": " + std::string(detail),
                       std::move(hint));
}

}  // namespace zc::machines
