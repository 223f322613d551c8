#include "cli/dispatch.hpp"

#include <string>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "cli/machine.hpp"
#include "holder/holder.hpp"
#include "server/start.hpp"

namespace zc::cli {

const std::array<CommandRow, kCommandCount> kCommandRows = {{
    {Cmd::run, &run_command},
    {Cmd::ls, &ls_command},
    {Cmd::get, &get_command},
    {Cmd::kill, &kill_command},
    {Cmd::rm, &rm_command},
    {Cmd::label, &label_command},
    {Cmd::keep, &keep_command},
    {Cmd::send, &send_command},
    {Cmd::wait, &wait_command},
    {Cmd::keys, &keys_command},
    {Cmd::interrupt, &interrupt_command},
    {Cmd::attach, &attach_command},
    {Cmd::read, &read_command},
    {Cmd::put, &put_command},
    {Cmd::exec, &exec_command},
    {Cmd::file, &file_command},
    {Cmd::server, &server_command},
    {Cmd::machine, &machine_command},
    {Cmd::events, &events_command},
    {Cmd::templates, &templates_command},
    {Cmd::update, &update_command},
    {Cmd::schema, &schema_command},
    {Cmd::connect, &connect_command},
    {Cmd::serve, &serve_command},
    {Cmd::hold, &hold_command},
}};

Answer not_in_build(Context&, CliCommand& command) {
  const std::string name(grammar::command_name(command.cmd));
  return fail(RpcError::app("usage", "zc " + name + " is not in this build yet", "see `zc --help`"));
}

Answer dispatch(std::optional<CliCommand> command, bool json, bool explicit_json) {
  const auto& paths = settings::paths::resolve();
  if (!paths) return fail(paths.error());
  Context ctx{*paths, json || explicit_json, explicit_json};
  if (!command) return plain_command(ctx);
  return kCommandRows[static_cast<size_t>(command->cmd)].run(ctx, *command);
}

// The core role: it resolves its own paths and returns once it has ended, at once when another
// core serves this session.
Answer serve_command(Context&, CliCommand&) {
  if (auto r = server::run_core(server::serve_client); !r) return fail(std::move(r.error()));
  return std::nullopt;
}

// The holder role; it returns only when it could not start or accept.
Answer hold_command(Context&, CliCommand& command) {
  const auto* hold = std::get_if<HoldArgs>(&command.args);
  if (!hold) return fail(RpcError::internal("hold: no socket"));
  if (auto r = holder::main(hold->socket); !r) return fail(std::move(r.error()));
  return fail(RpcError::internal("holder ended"));
}

}  // namespace zc::cli
