#include "cli/errors.hpp"

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/console.hpp"

namespace zc::cli {

namespace {

struct KindCode {
  std::string_view kind;
  int code;
};

// The contract with scripts: each well-known kind has its own exit code.
constexpr KindCode kExitCodes[] = {
    {"usage", 2},           {"not_found", 3},  {"machine_unknown", 4}, {"unavailable", 5},
    {"invalid_params", 6},  {"needs_target", 7}, {"config", 8},        {"blocked", 9},
    {"status_mismatch", 10}, {"finished", 11}, {"cancelled", 130},
};

}  // namespace

int exit_code_of(const RpcError& e) {
  for (const auto& [kind, code] : kExitCodes)
    if (e.kind == kind) return code;
  return 1;
}

int print_error_and_exit_code(const RpcError& e, bool json) {
  // A person who left the picker asked for nothing to be said.
  if (e.kind == "cancelled") return exit_code_of(e);
  std::string text;
  if (json) {
    json::Value inner = json::Value::object();
    inner.set("hint", e.hint);
    inner.set("kind", e.kind);
    inner.set("message", e.message);
    json::Value outer = json::Value::object();
    outer.set("error", std::move(inner));
    text = json::write(outer) + "\n";
  } else {
    text = "error: " + e.message + "\n";
    if (!e.hint.empty()) text += "hint: " + e.hint + "\n";
  }
  // A standard error that cannot be written changes nothing: the exit code still tells.
  (void)platform::write_fd_all(platform::kStderr, text);
  return exit_code_of(e);
}

}  // namespace zc::cli
