/*
 * Builds the `Cli` a parse should give from a command and its record, and compares two of them.
 * The template's body is visible only here, so tests can link only with the record types
 * instantiated below.
 */
#include "unit/cli/grammar_expect.hpp"

namespace zc::cli::grammar {

template <class T>
Cli cli(Cmd cmd, T args, bool json) {
  Cli out{.json = json};
  out.command.emplace().cmd = cmd;
  // Chosen by type: nothing here checks that T is the record `cmd` goes with.
  out.command->args.emplace<T>(std::move(args));
  return out;
}

// A new record type needs its own line here, or tests using it fail to link.
template Cli cli(Cmd, std::monostate, bool);
template Cli cli(Cmd, RunArgs, bool);
template Cli cli(Cmd, ListArgs, bool);
template Cli cli(Cmd, TerminalArgs, bool);
template Cli cli(Cmd, LabelArgs, bool);
template Cli cli(Cmd, KeepArgs, bool);
template Cli cli(Cmd, api::SendParams, bool);
template Cli cli(Cmd, api::WaitParams, bool);
template Cli cli(Cmd, api::KeysParams, bool);
template Cli cli(Cmd, api::InterruptParams, bool);
template Cli cli(Cmd, AttachArgs, bool);
template Cli cli(Cmd, ReadArgs, bool);
template Cli cli(Cmd, api::PutParams, bool);
template Cli cli(Cmd, ExecArgs, bool);
template Cli cli(Cmd, FileCommand, bool);
template Cli cli(Cmd, ServerCommand, bool);
template Cli cli(Cmd, MachineCommand, bool);
template Cli cli(Cmd, EventsArgs, bool);
template Cli cli(Cmd, UpdateArgs, bool);
template Cli cli(Cmd, ConnectArgs, bool);
template Cli cli(Cmd, HoldArgs, bool);

bool same(const Cli& a, const Cli& b) {
  return a == b;
}

}  // namespace zc::cli::grammar
