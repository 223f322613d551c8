// `zc run`: one `terminal.run`, then either the program's text and its exit status, or the
// report of a started terminal.
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/run/output.hpp"
#include "cli/run/request.hpp"
#include "cli/run/started.hpp"
#include "cli/targets.hpp"

namespace zc::cli {

Answer run_command(Context& ctx, CliCommand& command) {
  const RunArgs& args = std::get<RunArgs>(command.args);
  const api::RunParams params = run_request(args, run_cwd(args), capture_environment(), parent_terminal());
  auto result = client::call_core(ctx.paths, "terminal.run", to_value(params));
  if (!result) return fail(std::move(result.error()));
  // A waited run prints like a shell would, piped or not; only a written --json asks for the record.
  if (!args.bg && !ctx.explicit_json) output::print_run(*result);
  return started_answer(*result);
}

}  // namespace zc::cli
