/*
 * Works out the caller and the target of a command. Both resolvers share one path: a terminal that
 * was named is passed straight through, and only an empty one makes a `terminal.list` call, whose
 * result is filtered by state. The candidates then go to a picker when a person is at the console,
 * or into a `needs_target` error otherwise. The caller's identity comes from the environment first
 * and from the parent process second.
 */
#include "cli/targets.hpp"

#include <cstdlib>
#include <optional>

#include "base/utf8.hpp"
#include "cli/attach/picker.hpp"
#include "cli/client.hpp"
#include "cli/input/fields.hpp"
#include "cli/picker/views.hpp"
#include "platform/client_process.hpp"
#include "platform/console.hpp"
#include "platform/piped_input.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {

namespace {

// The terminal this process runs in, when it belongs to this session's core: a terminal of another
// core (ZC_TERMINAL_SOCKET naming another socket) is no caller here.
std::optional<std::string> inside_terminal() {
  const char* id = std::getenv("ZC_TERMINAL_ID");
  if (!id || !base::is_valid_utf8(id)) return std::nullopt;
  // Without ZC_TERMINAL_SOCKET the id is accepted as it stands. With it, the socket must equal the
  // one resolved for this session, and a failed path lookup counts as no match, because t3 of
  // another core would name an unrelated terminal here.
  if (const char* socket = std::getenv("ZC_TERMINAL_SOCKET")) {
    const auto& paths = settings::paths::resolve();
    if (!paths || paths->socket != socket) return std::nullopt;
  }
  return std::string(id);
}

// The listed terminals whose state is exactly `state`, in the core's order.
json::Array candidates(const json::Value& list, std::string_view state) {
  json::Array out;
  const json::Value* terminals = member<&api::ListResult::terminals>(list);
  if (!terminals || !terminals->is_array()) return out;
  for (const json::Value& t : terminals->as_array()) {
    const json::Value* s = member<&runtime::Terminal::state>(t);
    if (s && s->is_string() && s->as_string() == state) out.push_back(t);
  }
  return out;
}

// A named terminal returns before any call, so a wrong name only shows up when the command itself
// reaches the core.
Result<std::string> resolve_target(const Context& ctx, std::string_view terminal, bool finished) {
  if (!terminal.empty()) return std::string(terminal);
  json::Value params = json::Value::object();
  // The flag only widens the list; `candidates` then keeps the one wanted state, so a live
  // terminal is not offered where a finished one is needed.
  params.set("all", finished);
  auto list = client::call_core(ctx.paths, "terminal.list", params);
  if (!list) return fail(std::move(list.error()));
  const std::string_view state = finished ? "finished" : "live";
  // A person at a console picks; a program, a pipe or a JSON caller is told the candidates.
  if (ctx.json || !platform::is_terminal(platform::kStdin) || !platform::is_terminal(platform::kStdout))
    return fail(needs_target(*list, state));
  auto chosen = attach::pick_terminal("which terminal?", picker::terminal_views(candidates(*list, state)));
  // Leaving the picker without a choice becomes a `cancelled` error with empty message and hint,
  // so the command stops instead of acting on some default.
  if (!chosen) return fail(RpcError::app("cancelled", "", ""));
  return std::move(*chosen);
}

}  // namespace

// Two commands started by the same parent outside a terminal get the same text, such as
// "ppid:4120".
std::string parent_terminal() {
  if (auto id = inside_terminal()) return *id;
  return "ppid:" + std::to_string(platform::parent_pid());
}

// Builds one line such as "which terminal? t3 (web), t7". A terminal without a name shows its
// address alone, and one without a text address shows "?" so that it still appears in the list.
RpcError needs_target(const json::Value& list, std::string_view state) {
  std::string items;
  for (const json::Value& t : candidates(list, state)) {
    const json::Value* address = member<&runtime::Terminal::address>(t);
    const json::Value* name = member<&runtime::Terminal::name>(t);
    std::string item = address && address->is_string() ? address->as_string() : "?";
    if (name && name->is_string()) item += " (" + name->as_string() + ")";
    if (!items.empty()) items += ", ";
    items += item;
  }
  // With no candidates the state is named instead: "no terminal given, and none are live".
  std::string message =
      items.empty() ? "no terminal given, and none are " + std::string(state) : "which terminal? " + items;
  return RpcError::app("needs_target", std::move(message), "pass an address like t7 or a name");
}

Result<std::string> resolve_live_target(const Context& ctx, std::string_view terminal) {
  return resolve_target(ctx, terminal, false);
}

Result<std::string> resolve_finished_target(const Context& ctx, std::string_view terminal) {
  return resolve_target(ctx, terminal, true);
}

}  // namespace zc::cli
