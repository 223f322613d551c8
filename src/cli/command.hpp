// The parsed command line: which subcommand was given and the record of its arguments. Records the
// API already declares are used as they are; where the command line keeps more than the API does
// (label pairs in the order written, the `bg`/`stdin`/`old`/`new` words), the client has its own.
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
// key=value arguments in command-line order; a key may occur twice.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The subcommands in the order the grammar declares them; the dispatcher's table follows it.
enum class Cmd : uint8_t {
  run, ls, get, kill, rm, label, keep, send, wait, keys, interrupt, attach, read, put, exec, file,
  server, machine, events, templates, update, schema, connect, serve, hold,
};
inline constexpr size_t kCommandCount = static_cast<size_t>(Cmd::hold) + 1;

struct RunArgs {
  std::vector<std::string> argv;
  OptText name;
  OptText cwd;
  OptText on;
  Pairs labels;
  OptText parent;
  bool no_parent = false;
  bool no_notify = false;
  bool outlive_parent = false;
  bool die_with_parent = false;
  bool rm = false;
  bool keep = false;
  bool bg = false;
  std::optional<double> timeout;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct ListArgs {
  bool all = false;
  Pairs labels;
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

// get, kill, rm: an empty terminal means none was given.
struct TerminalArgs {
  std::string terminal;
  OptText caller;
  friend bool operator==(const TerminalArgs&, const TerminalArgs&) = default;
};

struct LabelArgs {
  std::string terminal;
  Pairs labels;
  friend bool operator==(const LabelArgs&, const LabelArgs&) = default;
};

struct KeepArgs {
  std::string terminal;
  bool keep = true;  // false with --off
  friend bool operator==(const KeepArgs&, const KeepArgs&) = default;
};

struct AttachArgs {
  std::string terminal;
  bool observe = false;
  uint64_t history = 0;
  friend bool operator==(const AttachArgs&, const AttachArgs&) = default;
};

struct ReadArgs {
  std::string terminal;
  uint64_t lines = 0;
  OptText caller;
  friend bool operator==(const ReadArgs&, const ReadArgs&) = default;
};

struct ExecArgs {
  std::vector<std::string> argv;
  OptText on;
  OptText cwd;
  Pairs env;
  std::optional<double> timeout;
  bool stdin = false;
  friend bool operator==(const ExecArgs&, const ExecArgs&) = default;
};

struct FileEditArgs {
  api::FileAt at;
  std::vector<std::string> old_texts;  // --old, in order
  std::vector<std::string> new_texts;  // --new, in order
  friend bool operator==(const FileEditArgs&, const FileEditArgs&) = default;
};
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

struct EventsArgs {
  OptText terminal;
  OptText children_of;
  Pairs labels;
  friend bool operator==(const EventsArgs&, const EventsArgs&) = default;
};

struct UpdateArgs {
  OptText from;
  OptText version;
  bool force = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

struct ConnectArgs {
  OptText session;
  friend bool operator==(const ConnectArgs&, const ConnectArgs&) = default;
};

struct HoldArgs {
  std::string socket;
  friend bool operator==(const HoldArgs&, const HoldArgs&) = default;
};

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
