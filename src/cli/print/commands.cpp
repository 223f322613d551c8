// The terminal commands: list, show, end, remove, label and keep terminals, and list templates.
#include <variant>

#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/fields.hpp"
#include "cli/picker/rows.hpp"
#include "cli/print/terminal.hpp"
#include "cli/targets.hpp"
#include "cli/text.hpp"
#include "platform/console.hpp"
#include "platform/winsize.hpp"
#include "run/templates.hpp"

namespace zc::cli {

namespace {

// The answer's view as the block for a person and whole for a program.
Answer one_terminal(const Context& ctx, std::string_view method, const json::Value& params) {
  auto result = client::call_core(ctx.paths, method, params);
  if (!result) return fail(std::move(result.error()));
  // Printed before the result is moved away on the next line. With JSON asked for, the text stays
  // empty.
  std::string text = ctx.json ? std::string() : print_get(*result);
  return CommandOutput{std::move(text), std::move(*result)};
}

}  // namespace

// Output that is not a terminal gets no width limit, so order_rows keeps the wide lines in a pipe
// or file. A terminal whose column count can't be read is taken to be 80 wide.
size_t list_width() {
  if (!platform::is_terminal(platform::kStdout)) return picker::kUnlimited;
  return platform::terminal_columns(platform::kStdout).value_or(80);
}

Answer ls_command(Context& ctx, CliCommand& command) {
  const auto& args = std::get<ListArgs>(command.args);
  auto answer = client::call_core(ctx.paths, "terminal.list", list_params(args));
  if (!answer) return fail(std::move(answer.error()));
  std::string text = ctx.json ? std::string() : print_ls(*answer, list_width());
  // The person's text comes from the raw answer, while a program gets the form ls_json makes of
  // it.
  return CommandOutput{std::move(text), ls_json(*answer)};
}

namespace {

// get and kill: a live terminal, picked when left out, asked for by this caller.
Answer live_terminal(Context& ctx, CliCommand& command, std::string_view method) {
  // A failed resolution returns before the core is called, so a kill without a resolved target
  // ends nothing.
  auto target = resolve_live_target(ctx, std::get<TerminalArgs>(command.args).terminal);
  if (!target) return fail(std::move(target.error()));
  return one_terminal(ctx, method, terminal_params(std::move(*target), parent_terminal()));
}

}  // namespace

Answer get_command(Context& ctx, CliCommand& command) { return live_terminal(ctx, command, "terminal.get"); }

Answer kill_command(Context& ctx, CliCommand& command) { return live_terminal(ctx, command, "terminal.kill"); }

// Resolves among finished terminals, where get and kill resolve among live ones, and passes on the
// caller given in the arguments instead of asking parent_terminal. The reply is one line rather
// than the terminal's block.
Answer rm_command(Context& ctx, CliCommand& command) {
  auto& args = std::get<TerminalArgs>(command.args);
  auto target = resolve_finished_target(ctx, args.terminal);
  if (!target) return fail(std::move(target.error()));
  auto result = client::call_core(ctx.paths, "terminal.rm", terminal_params(std::move(*target), args.caller));
  if (!result) return fail(std::move(result.error()));
  const json::Value* removed = member<&api::RemoveResult::removed>(*result);
  // The core's answer decides which name is printed, not the argument; "?" stands in when the
  // answer holds no text there.
  std::string text = "removed " + (removed && removed->is_string() ? shown(removed->as_string()) : "?");
  return CommandOutput{std::move(text), std::move(*result)};
}

// No target is resolved here: the params are built from the arguments alone and any refusal comes
// from the core. keep_command works the same way.
Answer label_command(Context& ctx, CliCommand& command) {
  return one_terminal(ctx, "terminal.label", label_params(std::get<LabelArgs>(command.args)));
}

Answer keep_command(Context& ctx, CliCommand& command) {
  return one_terminal(ctx, "terminal.keep", keep_params(std::get<KeepArgs>(command.args)));
}

Answer templates_command(Context& ctx, CliCommand&) {
  auto result = client::call_core(ctx.paths, "templates.list", json::Value::object());
  if (!result) return fail(std::move(result.error()));
  // The folder is worked out from the config file's path and handed to the printer beside the
  // list. The text is made for JSON output too, unlike in the other commands.
  std::string text = print_templates(*result, run::templates_dir(ctx.paths.config_file));
  return CommandOutput{std::move(text), std::move(*result)};
}

}  // namespace zc::cli
