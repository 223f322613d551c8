/*
 * Keeps the command summary as one constant and hands out a view of it. Nothing is formatted or
 * filled in at run time: the columns, blank lines and line breaks a person sees are the ones typed
 * in the literal, so any realignment shows directly in the output. The commands and options are
 * described here as plain text, with no link to the code that parses them; a change to a command's
 * options needs its line here changed by hand. The literal is raw, so quotes and the backslash in
 * "ctrl+\" need no escaping, but it has no delimiter of its own, so a closing bracket directly
 * followed by a double quote would end it early.
 */
#include "cli/texts.hpp"

namespace zc::cli::texts {

namespace {

// Printed byte for byte for `zc -h`, `zc help` and `zc --help`.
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

}  // namespace

// The view refers to static storage and stays valid for the whole run, so no copy is needed. Its
// size counts bytes, and the "…" in the text takes three of them in UTF-8, so it is larger than
// the number of characters shown.
std::string_view usage() { return kUsage; }

}  // namespace zc::cli::texts
