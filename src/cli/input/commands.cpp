// send, keys, wait, interrupt, read and put: each one request, its record completed first (the
// target, the caller), and a text made from the result.
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/local_file.hpp"
#include "cli/input/params.hpp"
#include "cli/input/texts.hpp"
#include "cli/targets.hpp"
#include "platform/console.hpp"

namespace zc::cli {

namespace {

// Calls `method` and hands back the text made from its result beside the result as received.
template <class Text>
Answer ask(const Context& ctx, std::string_view method, const json::Value& params, Text text) {
  auto result = client::call_core(ctx.paths, method, params);
  if (!result) return fail(std::move(result.error()));
  std::string made = text(*result);
  return CommandOutput{std::move(made), std::move(*result)};
}

}  // namespace

Answer send_command(Context& ctx, CliCommand& command) {
  auto& p = std::get<api::SendParams>(command.args);
  p.caller = parent_terminal();
  return ask(ctx, "terminal.send", to_value(p), send_text);
}

Answer keys_command(Context& ctx, CliCommand& command) {
  auto& p = std::get<api::KeysParams>(command.args);
  p.caller = parent_terminal();
  return ask(ctx, "terminal.keys", to_value(p), [](const json::Value&) { return std::string("keys sent"); });
}

Answer wait_command(Context& ctx, CliCommand& command) {
  auto& p = std::get<api::WaitParams>(command.args);
  // A children wait without a terminal means the caller's children: nothing to pick. Only an absent
  // terminal is picked; an empty word goes to the core as written.
  if (!p.children && !p.terminal) {
    auto target = resolve_live_target(ctx, "");
    if (!target) return fail(std::move(target.error()));
    p.terminal = std::move(*target);
  }
  p.caller = parent_terminal();
  return ask(ctx, "terminal.wait", to_value(p), output::print_wait);
}

Answer interrupt_command(Context& ctx, CliCommand& command) {
  auto& p = std::get<api::InterruptParams>(command.args);
  auto target = resolve_live_target(ctx, p.terminal);
  if (!target) return fail(std::move(target.error()));
  p.terminal = std::move(*target);
  return ask(ctx, "terminal.interrupt", to_value(p), interrupt_text);
}

Answer read_command(Context& ctx, CliCommand& command) {
  const auto& args = std::get<ReadArgs>(command.args);
  auto target = resolve_live_target(ctx, args.terminal);
  if (!target) return fail(std::move(target.error()));
  const api::ReadParams p{std::move(*target), parent_terminal(), args.lines};
  auto answer = ask(ctx, "terminal.read", to_value(p), read_text);
  // The screen is text for whoever reads it, piped or not; only a written --json asks for JSON.
  if (!answer || ctx.explicit_json) return answer;
  (void)platform::write_fd_all(platform::kStdout, (*answer)->text + "\n");
  return std::optional<CommandOutput>();
}

Answer put_command(Context& ctx, CliCommand& command) {
  auto p = with_file_data(std::get<api::PutParams>(command.args));
  if (!p) return fail(std::move(p.error()));
  return ask(ctx, "terminal.put", to_value(*p), put_text);
}

}  // namespace zc::cli
