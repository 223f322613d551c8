#include "cli/dispatch.hpp"

#include "cli/grammar/decl.hpp"
#include "cli/handlers.hpp"
#include "holder/holder.hpp"
#include "server/start.hpp"

namespace zc::cli {

Answer dispatch(std::optional<CliCommand> command, bool json, bool explicit_json) {
  const auto& paths = settings::paths::resolve();
  if (!paths) return fail(paths.error());
  Context ctx{*paths, json || explicit_json, explicit_json};
  if (!command) return plain_command(ctx);
  return grammar::root().subs[static_cast<size_t>(command->cmd)].run(ctx, *command);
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
