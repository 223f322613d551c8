/*
 * Runs the bare command: it fetches the list from the core, then prints it or lets the person
 * pick. On the picking path new_shell_rows adds rows whose targets are "" or "+name"; when one of
 * these is chosen, new_shell_params turns the target into terminal.run params and the started
 * terminal's address replaces it. Both kinds of choice then end in the same attach call.
 */
#include "cli/plain.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "cli/attach/attach.hpp"
#include "cli/attach/picker.hpp"
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/fields.hpp"
#include "cli/picker/views.hpp"
#include "cli/print/terminal.hpp"
#include "cli/run/request.hpp"
#include "platform/console.hpp"
#include "platform/piped_input.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {

namespace {

constexpr std::string_view kNewMarker = "\x1b[36m+\x1b[39m";

std::string dim(std::string_view s) {
  return "\x1b[2m" + std::string(s) + "\x1b[22m";
}

picker::Row new_row(std::string target, std::string label, std::string_view line, std::string detail) {
  return {.target = std::move(target),
          .marker = std::string(kNewMarker),
          .label = std::move(label),
          .line = dim(line),
          .detail = std::move(detail),
          .status = "",
          .parent = std::nullopt};
}

// SHELL when it is set to valid, non-empty text; the core picks its default shell otherwise.
std::optional<std::string> login_shell() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell || !base::is_valid_utf8(shell)) return std::nullopt;
  return std::string(shell);
}

const json::Array& array_member(const json::Value& v, std::string_view key) {
  // Static, so that the reference returned for a missing or mistyped member stays valid. Otherwise
  // the reference points into `v`, which has to outlive it.
  static const json::Array none;
  const json::Value* member = v.find(key);
  return member && member->is_array() ? member->as_array() : none;
}

}  // namespace

json::Value with_command_hints(json::Value list) {
  json::Value hints = json::Value::array();
  for (const char* hint : {"zc run <cmd>", "zc ls", "zc read <t>", "zc attach <t>", "zc --skill"})
    hints.push(hint);
  // An answer that is not an object is replaced by an empty one, so the hints have something to
  // sit in.
  if (!list.is_object()) list = json::Value::object();
  list.set("commands", std::move(hints));
  return list;
}

// Each machine has to pass three checks to get a row. One named "box" gives the target "+box",
// which new_shell_params takes apart again, and the label "new on box".
std::vector<picker::Row> new_shell_rows(const json::Value& list) {
  std::vector<picker::Row> rows{new_row("", "new", "a shell here", "a shell here")};
  for (const json::Value& m : array_member(list, "machines")) {
    const json::Value* state = member<&api::MachineView::state>(m);
    const json::Value* temporary = member<&api::MachineView::temporary>(m);
    const json::Value* name = member<&api::MachineView::name>(m);
    if (!state || !state->is_string() || state->as_string() != "connected") continue;
    // Only an explicit true drops the machine; a missing or mistyped member counts as kept.
    if (temporary && temporary->is_bool() && temporary->as_bool()) continue;
    if (!name || !name->is_string()) continue;
    const std::string& n = name->as_string();
    rows.push_back(new_row("+" + n, "new on " + n, "a shell there, in its home", "a shell on " + n));
  }
  return rows;
}

json::Value new_shell_params(std::string_view target, const std::optional<std::string>& shell,
                             const std::optional<std::string>& cwd, const api::TextMap& env) {
  json::Value env_value = json::Value::object();
  for (const auto& [k, v] : env) env_value.set(k, v);
  json::Value params = json::Value::object();
  // "+box" sends "box" as `on`, with neither argv nor cwd, because the local shell and folder
  // belong to this machine. The environment goes along in both cases.
  if (target.starts_with('+')) {
    params.set("on", std::string(target.substr(1)));
  } else {
    // argv is sent even when no shell is known; left empty, it lets the core choose its default.
    // An unknown cwd is sent as null.
    json::Value argv = json::Value::array();
    if (shell) argv.push(*shell);
    params.set("argv", std::move(argv));
    params.set("cwd", cwd ? json::Value(*cwd) : json::Value());
  }
  params.set("env", std::move(env_value));
  return params;
}

Answer plain_command(Context& ctx) {
  auto list = client::call_core(ctx.paths, "terminal.list", json::Value::object());
  if (!list) return fail(std::move(list.error()));
  // The picker needs a console at both ends, for keys and for drawing, so a pipe on either side
  // gives the list instead.
  if (ctx.json || !platform::is_terminal(platform::kStdin) || !platform::is_terminal(platform::kStdout)) {
    json::Value answer = with_command_hints(std::move(*list));
    // The text has to be made before the answer is moved into the output.
    std::string text = ctx.json ? std::string() : print_ls(answer, list_width());
    return CommandOutput{std::move(text), std::move(answer)};
  }

  auto chosen = attach::pick_terminal(
      "zorvan-core", picker::terminal_views(array_member(*list, "terminals"), new_shell_rows(*list)));
  // Leaving without a choice ends here, before any shell is started.
  if (!chosen) return fail(RpcError::app("cancelled", "", ""));
  std::string target = std::move(*chosen);
  if (target.empty() || target.starts_with('+')) {
    auto started =
        client::call_core(ctx.paths, "terminal.run",
                          new_shell_params(target, login_shell(), current_dir(), capture_environment()));
    if (!started) return fail(std::move(started.error()));
    const json::Value* address = member<&runtime::Terminal::address>(*started);
    target = address && address->is_string() ? address->as_string() : "";
  }
  return attach::attach_to(ctx, target, false, 0);
}

}  // namespace zc::cli
