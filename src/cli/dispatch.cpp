#include "cli/dispatch.hpp"

#include <string>

#include "cli/handlers.hpp"

namespace zc::cli {

namespace {

constexpr std::string_view kNames[kCommandCount] = {
    "run",  "ls",   "get",  "kill",    "rm",     "label",     "keep",   "send",   "wait",
    "keys", "interrupt", "attach", "read", "put", "exec", "file", "server", "machine",
    "events", "templates", "update", "schema", "connect", "serve", "hold",
};

}  // namespace

const std::array<CommandRow, kCommandCount> kCommandRows = {{
    {Cmd::run, &run_command},
    {Cmd::ls, &not_in_build},
    {Cmd::get, &not_in_build},
    {Cmd::kill, &not_in_build},
    {Cmd::rm, &not_in_build},
    {Cmd::label, &not_in_build},
    {Cmd::keep, &not_in_build},
    {Cmd::send, &send_command},
    {Cmd::wait, &wait_command},
    {Cmd::keys, &keys_command},
    {Cmd::interrupt, &interrupt_command},
    {Cmd::attach, &not_in_build},
    {Cmd::read, &read_command},
    {Cmd::put, &put_command},
    {Cmd::exec, &not_in_build},
    {Cmd::file, &not_in_build},
    {Cmd::server, &not_in_build},
    {Cmd::machine, &not_in_build},
    {Cmd::events, &not_in_build},
    {Cmd::templates, &not_in_build},
    {Cmd::update, &not_in_build},
    {Cmd::schema, &not_in_build},
    {Cmd::connect, &not_in_build},
    {Cmd::serve, &not_in_build},
    {Cmd::hold, &not_in_build},
}};

Answer not_in_build(Context&, CliCommand& command) {
  const std::string name(kNames[static_cast<size_t>(command.cmd)]);
  return fail(RpcError::app("usage", "zc " + name + " is not in this build yet", "see `zc --help`"));
}

}  // namespace zc::cli
