// The environment a started program gets: the holder adds nothing, so the map made here is exactly
// what the program sees. Names compare byte for byte everywhere (a caller's `path` leaves an
// inherited `PATH`): on this system they are distinct variables.
#include <cstdlib>

#include "base/address.hpp"
#include "base/utf8.hpp"
#include "platform/identity.hpp"
#include "runtime/lifecycle.hpp"

namespace zc::runtime {

namespace {
// Inherited values that describe some other terminal, scope or core process; the program must
// never take them for its own.
constexpr std::string_view kNotInherited[] = {"TERM",     "COLORTERM",  "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
                                              "ZC_SCOPE", "ZC_RUNTIME", "ZC_TERMINAL_ID"};
}  // namespace

Env compose_child_env(Env inherited, Env caller) {
  for (std::string_view name : kNotInherited) {
    if (auto it = inherited.find(name); it != inherited.end()) inherited.erase(it);
  }
  Env env = std::move(inherited);
  for (auto& [name, value] : caller) env.insert_or_assign(name, std::move(value));

  // The session is the core's: a program that starts zc itself must reach this core.
  if (const char* session = std::getenv("ZC_SESSION"); session && base::is_valid_utf8(session)) {
    env.insert_or_assign("ZC_SESSION", session);
  }
  if (!env.contains(std::string_view("TERM"))) env.emplace("TERM", "xterm-256color");
  if (!env.contains(std::string_view("COLORTERM"))) env.emplace("COLORTERM", "truecolor");
  // A caller's own TERM_PROGRAM (another terminal's identity) stays with its version; our own
  // name is replaced by the emulation programs recognise.
  auto program = env.find(std::string_view("TERM_PROGRAM"));
  if (program != env.end() && program->second != "zorvan") return env;
  env.insert_or_assign("TERM_PROGRAM", "ghostty");
  if (auto version = env.find(std::string_view("TERM_PROGRAM_VERSION")); version != env.end()) env.erase(version);
  return env;
}

std::pair<Env, std::string> terminal_env(const Runtime& rt, uint32_t id, const std::string& cwd, Env env) {
  env.insert_or_assign("ZC_TERMINAL_ID", base::format_address(id));
  env.insert_or_assign("ZC_TERMINAL_SOCKET", rt.paths.socket);
  std::string scope = "0-" + platform::random_hex();
  env.insert_or_assign("ZC_SCOPE", scope);
  env.insert_or_assign("PWD", cwd);
  return {std::move(env), std::move(scope)};
}

}  // namespace zc::runtime
