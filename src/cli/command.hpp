// The parsed command line: which subcommand was given and the record of its arguments. Records the
// API already declares are used as they are, filled by their own readers from the arguments (whose
// ids are the API keys); where the command line keeps more than the API does (`bg`, `stdin`, the
// `old`/`new` lists), the client's record wraps the API's or declares its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/types.hpp"

namespace zc::cli {

using OptText = std::optional<std::string>;

// The subcommands in the order the grammar's table declares them.
enum class Cmd : uint8_t {
  run, ls, get, kill, rm, label, keep, send, wait, keys, interrupt, attach, read, put, exec, file,
  server, machine, events, templates, update, schema, connect, serve, hold,
};
inline constexpr size_t kCommandCount = static_cast<size_t>(Cmd::hold) + 1;

// A run: the API record as the command line fills it, and whether to come back at once instead of
// waiting (the request's `wait` is its opposite).
struct RunArgs {
  api::RunParams params;
  bool bg = false;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};
const json::Record& declaration(json::Of<RunArgs>);

// The commands whose record is the API's own: the fields the command line does not fill (caller,
// display, size) keep their defaults, and the handler sets what only it knows.
using ListArgs = api::ListParams;
using TerminalArgs = api::TerminalParams;  // get, kill, rm: an empty terminal means none was given
using LabelArgs = api::LabelParams;
using KeepArgs = api::KeepParams;
using AttachArgs = api::AttachParams;
using ReadArgs = api::ReadParams;
using EventsArgs = api::SubscribeParams;

// A one-off command: the API record, and whether what is piped into zc becomes its input.
struct ExecArgs {
  api::ExecParams params;
  bool stdin = false;
  friend bool operator==(const ExecArgs&, const ExecArgs&) = default;
};
const json::Record& declaration(json::Of<ExecArgs>);

struct FileEditArgs {
  api::FileAt at;
  std::vector<std::string> old_texts;  // --old, in order
  std::vector<std::string> new_texts;  // --new, in order
  friend bool operator==(const FileEditArgs&, const FileEditArgs&) = default;
};
const json::Record& declaration(json::Of<FileEditArgs>);
using FileCommand = std::variant<api::FileReadParams, api::FileWriteParams, FileEditArgs>;

enum class ServerCommand : uint8_t { start, stop, status, restart };

struct MachineLs {
  friend bool operator==(const MachineLs&, const MachineLs&) = default;
};
struct MachineLogin {
  api::MachineParams params;
  friend bool operator==(const MachineLogin&, const MachineLogin&) = default;
};
struct MachineUpdate {
  api::MachineParams params;
  friend bool operator==(const MachineUpdate&, const MachineUpdate&) = default;
};
struct MachineRm {
  api::MachineParams params;
  friend bool operator==(const MachineRm&, const MachineRm&) = default;
};
using MachineCommand =
    std::variant<api::MachineAddParams, MachineLs, MachineLogin, MachineUpdate, api::MachineRenameParams, MachineRm>;

struct UpdateArgs {
  OptText from;
  OptText version;
  bool force = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};
const json::Record& declaration(json::Of<UpdateArgs>);

struct ConnectArgs {
  OptText session;
  friend bool operator==(const ConnectArgs&, const ConnectArgs&) = default;
};
const json::Record& declaration(json::Of<ConnectArgs>);

struct HoldArgs {
  std::string socket;
  friend bool operator==(const HoldArgs&, const HoldArgs&) = default;
};
const json::Record& declaration(json::Of<HoldArgs>);

// The payload of each subcommand; commands without arguments (templates, schema, serve) carry
// std::monostate. `send`, `wait`, `keys`, `interrupt` and `put` carry their API records, with the
// fields the command line does not fill (caller, data) left at their defaults.
using Args = std::variant<std::monostate, RunArgs, ListArgs, TerminalArgs, LabelArgs, KeepArgs, api::SendParams,
                          api::WaitParams, api::KeysParams, api::InterruptParams, AttachArgs, ReadArgs,
                          api::PutParams, ExecArgs, FileCommand, ServerCommand, MachineCommand, EventsArgs,
                          UpdateArgs, ConnectArgs, HoldArgs>;

struct CliCommand {
  Cmd cmd = Cmd::ls;
  Args args;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// The whole parsed command line.
struct Cli {
  bool json = false;                  // --json was given
  std::optional<CliCommand> command;  // absent when no subcommand was given
  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace zc::cli
