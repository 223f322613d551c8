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
    {Cmd::run, &not_in_build},
    {Cmd::ls, &ls_command},
    {Cmd::get, &get_command},
    {Cmd::kill, &kill_command},
    {Cmd::rm, &rm_command},
    {Cmd::label, &label_command},
    {Cmd::keep, &keep_command},
    {Cmd::send, &not_in_build},
    {Cmd::wait, &not_in_build},
    {Cmd::keys, &not_in_build},
    {Cmd::interrupt, &not_in_build},
    {Cmd::attach, &not_in_build},
    {Cmd::read, &not_in_build},
    {Cmd::put, &not_in_build},
    {Cmd::exec, &not_in_build},
    {Cmd::file, &not_in_build},
    {Cmd::server, &not_in_build},
    {Cmd::machine, &not_in_build},
    {Cmd::events, &not_in_build},
    {Cmd::templates, &templates_command},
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
