#include "cli/targets.hpp"

#include <cstdlib>
#include <optional>

#include "base/utf8.hpp"
#include "cli/client.hpp"
#include "platform/client_process.hpp"

namespace zc::cli {

namespace {

// The terminal this process runs in, when it belongs to this session's core: a terminal of another
// core (ZC_TERMINAL_SOCKET naming another socket) is no caller here.
std::optional<std::string> inside_terminal() {
  const char* id = std::getenv("ZC_TERMINAL_ID");
  if (!id || !base::is_valid_utf8(id)) return std::nullopt;
  if (const char* socket = std::getenv("ZC_TERMINAL_SOCKET")) {
    const auto& paths = base::paths::resolve();
    if (!paths || paths->socket != socket) return std::nullopt;
  }
  return std::string(id);
}

Result<std::string> resolve_target(const Context& ctx, std::string_view terminal, bool finished) {
  if (!terminal.empty()) return std::string(terminal);
  json::Value params = json::Value::object();
  params.set("all", finished);
  auto list = client::call_core(ctx.paths, "terminal.list", params);
  if (!list) return fail(std::move(list.error()));
  // The picker is not in this build: whoever leaves the terminal out is told the candidates.
  return fail(needs_target(*list, finished ? "finished" : "live"));
}

}  // namespace

std::string parent_terminal() {
  if (auto id = inside_terminal()) return *id;
  return "ppid:" + std::to_string(platform::parent_pid());
}

RpcError needs_target(const json::Value& list, std::string_view state) {
  std::string items;
  const json::Value* terminals = list.find("terminals");
  if (terminals && terminals->is_array()) {
    for (const json::Value& t : terminals->as_array()) {
      const json::Value* s = t.find("state");
      if (!s || !s->is_string() || s->as_string() != state) continue;
      const json::Value* address = t.find("address");
      const json::Value* name = t.find("name");
      std::string item = address && address->is_string() ? address->as_string() : "?";
      if (name && name->is_string()) item += " (" + name->as_string() + ")";
      if (!items.empty()) items += ", ";
      items += item;
    }
  }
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
