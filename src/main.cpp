// One executable for every role: the client, the core (`serve`), the holder (`hold`) and the stdio
// bridge (`connect`). The role follows from the subcommand alone.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "holder/holder.hpp"
#include "holder/proto.hpp"
#include "json/json.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "server/start.hpp"
#include "base/error.hpp"

namespace {

constexpr std::string_view kUsage =
    R"(zc - run programs and coding agents in terminals that stay alive

Usage: zc <command> [options]
       zc               pick a terminal and attach (new… on top)

Terminals
  run <cmd|template> [task]   run it and wait like a shell (--bg: don't wait)
  ls                          list live terminals (--all: finished too)
  get <t>                     show one terminal
  attach [t]                  put this terminal on it (ctrl+\ detaches)
  read <t>                    print its screen and history
  kill <t>                    end its program
  rm <t>                      remove a finished terminal
  label <t> k=v...            set labels
  keep <t> [--off]            replace lost programs with a shell (also run --keep)
                              signal death recovers too; streams end on loss, reattach

Talk to programs
  send <t> <text>             paste text and press enter
  keys <t> <keys...>          press keys: enter, esc, up, ctrl+c
  interrupt <t>               press the stop key, report what happened
  wait <t>                    wait until it stops working (--output X: until it prints X,
                              --children: your helpers). Use it instead of sleep.
  put <t> <file>              send a file beside it, print where it landed

No terminal
  exec [--on m] <cmd>         run it, print exactly what it wrote, exit with its code
                              (-i: feed it what is piped in)
  file read|write|edit [--on m] <path>
                              a file here or there: print it, write what is piped
                              in, or replace exact text (--old X --new Y)

More
  templates                   list templates
  events                      follow changes live
  server start|stop|status|restart
                              stop parks kept terminals; next core start gives them shells
  update [--version X|--from <file>]   latest release, at least X, or a build
  machine add|ls|login|update|rename|rm   other machines, over ssh or a command
                              (--via 'fly ssh console -a x --pty=false -C')
  connect                     the API over stdin/stdout (ssh box zc connect)
  schema                      the API as JSON Schema, for app builders

<t> is an address like t7 or t1b, or a name. In a terminal, attach, read, get,
kill, rm, wait and interrupt pick one when it's left out.
Options: --json (default when piped; run and read print text), -V --version,
--licenses (what zc includes, and their licenses).
Per command: zc <command> --help
Settings: ~/.config/zorvan-core/config.toml. notes = false: zc types nothing
on its own (no notes to parent agents, no <zc> tags on messages).
shell = ["nu"] overrides the shell for new terminals and keep recovery.

Examples
  zc run --on vps "cd app && npm test"     like ssh, in a terminal that stays
  zc run --bg claude                       Claude Code in a new terminal
  zc attach t3                             take it over
  zc run reviewer "review src/x.rs"        a template with a task

Agent? Run: zc --skill
)";

constexpr std::string_view kVersion = "0.1.18";

bool write_all(int fd, std::string_view s) { return zc::platform::write_fd_all(fd, s).has_value(); }

// Prints an error the way the client does: JSON on stderr in JSON mode, else "error: …" and the hint.
int print_error(const zc::RpcError& e, bool json_mode) {
  if (json_mode) {
    zc::json::Value inner = zc::json::Value::object();
    inner.set("kind", e.kind);
    inner.set("message", e.message);
    inner.set("hint", e.hint);
    zc::json::Value outer = zc::json::Value::object();
    outer.set("error", std::move(inner));
    write_all(2, zc::json::write(outer) + "\n");
  } else {
    std::string text = "error: " + e.message + "\n";
    if (!e.hint.empty()) text += "hint: " + e.hint + "\n";
    write_all(2, text);
  }
  return e.kind == "usage" ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The build text describes the executable as it was at start, before any update replaces it.
  if (auto exe = zc::platform::current_exe()) zc::holder::proto::init_build_text(*exe);

  std::vector<std::string_view> args(argv + 1, argv + argc);

  if (args.size() == 1 && (args[0] == "-h" || args[0] == "help" || args[0] == "--help")) {
    return write_all(1, kUsage) ? 0 : 1;
  }

  bool explicit_json = false;
  for (auto a : args) explicit_json = explicit_json || a == "--json";
  const bool json_mode = explicit_json || !zc::platform::is_terminal(1);

  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    write_all(1, "zc " + std::string(kVersion) + "\n");
    return 0;
  }

  // The holder role: `zc hold --socket PATH`. It returns only with a start-up or accept failure.
  if (!args.empty() && args[0] == "hold") {
    if (args.size() == 3 && args[1] == "--socket") {
      auto r = zc::holder::main(std::string(args[2]));
      return print_error(r ? zc::RpcError::internal("holder ended") : r.error(), json_mode);
    }
    return print_error(zc::RpcError::app("usage", "hold needs --socket PATH", "see `zc --help`"), json_mode);
  }

  // The core: `zc serve`. It returns once the core has ended, or at once when another core serves
  // this state folder.
  if (!args.empty() && args[0] == "serve") {
    if (args.size() != 1)
      return print_error(zc::RpcError::app("usage", "serve takes no arguments", "see `zc --help`"), json_mode);
    auto r = zc::server::run_core(zc::server::serve_client);
    return r ? 0 : print_error(r.error(), json_mode);
  }

  std::string message = args.empty() ? std::string("a command is required")
                                     : "unrecognized subcommand '" + std::string(args[0]) + "'";
  return print_error(zc::RpcError::app("usage", message, "see `zc --help`"), json_mode);
}
