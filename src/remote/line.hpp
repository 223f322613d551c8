// What a line to another machine's core is made of: the local command (ssh, the program ZC_SSH
// names, or the machine's own `via` command run by sh), the start line that runs `connect` on the
// other machine (an sh form and a Windows cmd form), the targets seen to run Windows, the command
// that adds a machine again, and the error of a line that could not reach its machine.
//
// Nothing given by a person becomes shell text here except a via command, which is shell by
// design: the target and the session are checked again every time a line is built, so a
// hand-edited machines.json cannot smuggle an option into ssh or a command into a start line.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zc::machines {

// How to reach one machine: an ssh destination, or (`via`) a command that runs a shell line on the
// machine when given the line as its last argument.
struct Transport {
  std::string target;
  bool via = false;
  friend bool operator==(const Transport&, const Transport&) = default;
};

// The ssh options of a link line, each passed as "-o" and the option, in this order.
inline constexpr std::array<std::string_view, 4> kLinkOptions = {"BatchMode=yes", "ConnectTimeout=10",
                                                                 "ServerAliveInterval=15", "ServerAliveCountMax=4"};

// The message of a remote that lacks the program; the start lines print it and exit 127.
inline constexpr std::string_view kNotInstalled = "zorvan-core is not installed here";

// The local process of a line, not yet started: argv[0] is the program (searched on PATH).
struct LineCommand {
  std::vector<std::string> argv;
  friend bool operator==(const LineCommand&, const LineCommand&) = default;
};

// The local command that runs `line` on the machine. A via command runs as
// `sh -c '<via> "$1"' sh <line>`; an ssh target as `ssh -o <option>… -T <target> <line>`, or, with
// ZC_SSH set (even empty), as `<ZC_SSH> <target> <line>`. A target that fails `check_target` gives
// its check's message as an `unreachable` error and no command.
Result<LineCommand> build_transport(const Transport& transport, std::span<const std::string_view> options,
                                    std::string_view line);
// The same with ZC_SSH's value given (none: unset).
Result<LineCommand> build_transport(const Transport& transport, std::span<const std::string_view> options,
                                    std::string_view line, const std::optional<std::string>& zc_ssh);

// The remote start line of a link: the sh form, or the cmd form of a Windows machine. A session
// that is not a valid name gives its check's message as an `unreachable` error.
Result<std::string> start_line(bool windows, const std::optional<std::string>& session);

// The targets seen to run Windows in this process (exact bytes; never saved, never shrinks).
bool is_windows_target(std::string_view target);
void remember_windows_target(std::string_view target);

// The command a person runs to add this machine again ("zc machine add …"), for hints.
std::string add_command(const Transport& transport);

// unreachable, "cannot reach {target}: {detail}", with the hint that fits the transport.
RpcError cannot_reach_error(const Transport& transport, std::string_view detail);

// A check that refused a line's target or session, as that line's failure: `unreachable` with the
// check's message and hint.
RpcError refused_line(RpcError check);

}  // namespace zc::machines
