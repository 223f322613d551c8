// The guide `zc --skill` prints for coding agents that drive zc: which command to reach for when
// delegating, talking and waiting, running slow work, working elsewhere, and cleaning up. Printed
// byte for byte, LF line ends like the usage text.
#include "cli/texts.hpp"

namespace zc::cli::texts {

namespace {

// The "zc" delimiter is needed: the text itself contains a closing bracket followed by a quote, as
// in the example ending "(exit 3)", which would end a raw string without one. Only a closing
// bracket, "zc" and a quote end this one, so the text must not contain that run. Backslashes stay
// as typed: the `\033` and `\\` of the printf examples reach the reader as those characters, for
// printf to interpret, where an ordinary literal would turn them into an escape byte and a single
// backslash. The text starts right after the opening bracket, so there is no blank first line, and
// it ends with one newline.
constexpr std::string_view kManual =
    R"zc(# zc manual (zorvan-core)

# zc: programs and agents that stay alive

zc keeps programs running in terminals that belong to a per-user core process, not to you: a
terminal outlives the command that started it, the agent that asked for it and the person watching
it. With `zc` you start programs and agents in terminals, talk to them, wait, read, and clean up.

Every terminal has an address: `t1` to `t9`, then `t10`, `t11`, ... `t1b`, and so on. It may also
have a name (`--name web`); wherever a command takes `<t>`, an address or a name works. Terminals
of another machine are addressed `machine/t7`.

Inside a terminal, `ZC_TERMINAL_ID` holds its own address. Terminals you start from there are
your children: they end when your program ends unless you pass `--outlive-parent`, and the core
types a note into your input when one of them needs you (see "Notes" below).

Rules of thumb:

- Never `sleep` or poll with `zc read`: `zc wait` returns the moment it happens; then read once.
- One terminal per long-running thing: a server, a watcher, a build, an agent.
- Always name the target (`zc wait t3`, not `zc wait`): in a terminal, a command without one
  asks a person to pick, and without a person it fails with "needs a target" (exit 7).
- Output is compact JSON when piped or with `--json`, else text; `run` and `read` print text.
- Errors go to stderr with a hint; the exit code tells the kind: 2 usage, 3 not found, 5 the core
  is unavailable, 6 invalid parameters, 7 needs a target, 9 blocked, 11 finished, 124 a run
  whose wait checked in before the program ended.

## Delegate a task

A template is a ready-made role for an agent: a Markdown file
`~/.config/zorvan-core/templates/<name>.md` that names the command starting the agent (model and
options included) and carries the instructions that go with every task given to it.

    zc templates                                  # the roles you can run by name here
    zc run reviewer "review src/x.rs"             # start it, type the task, wait for its turn
    zc run --bg reviewer "review src/x.rs"        # start it and come back at once

A template file, `reviewer.md`:

    ---
    description: reviews a change and reports findings
    command: claude --model sonnet
    stop: esc
    ---
    You review code. Report problems with file and line, most severe first.
    When you are done, send your findings to whoever started you.

`command` is a shell line and the only key required. `stop` is the key that stops a turn (used
by `zc interrupt`), `submit` the key that submits typed text, `ready: quiet` makes the first
message wait for quiet output instead of the agent's first status report, and `paste_gap_ms` is
the pause between pasting and submitting. The file name is the template's name.

Once the agent is ready, the template's text and your task are typed into it as one message,
wrapped as `<zc from="t2" reach="zc send t2 when done or stuck">...</zc>`, so the agent knows who
asked and how to answer. `zc run --bg` prints `t4 started; first message sent`, or
`first message NOT sent:` and the reason (then read it and `zc send` the task yourself).

Run options go before the program, or right after a template name and its task:

    zc run --bg --name review1 reviewer "review src/x.rs"
    zc run reviewer "review src/x.rs" --bg --label task=42
    zc run reviewer -- "a task that mentions --bg literally"

Useful options of `run`: `--name N`, `--label k=v` (repeatable), `--cwd DIR`, `--on MACHINE`,
`--timeout S` (when a waited run checks in), `--no-notify`, `--outlive-parent`, `--rm` (remove it
once it exits), `--keep` (a shell replaces a lost program), `--no-parent`, `--parent T`.

An agent without a template is just a program in a terminal; give it work with `send`:

    zc run --bg claude                            # Claude Code in a new terminal, say t4
    zc send t4 "fix the failing test in tests/parse.rs, then run the suite"
    zc wait t4                                    # until that turn is over
    zc read t4 --lines 80                         # what it said and did

Several workers at once: start each with `--bg`, label them, then wait for them together:

    zc run --bg --label batch=a reviewer "review src/a.rs"
    zc run --bg --label batch=a reviewer "review src/b.rs"
    zc wait --children all                        # until none of them is working
    zc ls --label batch=a                         # who is done, blocked or in error

## Talk, wait, and collect results

`send` pastes a text and presses Enter, once the program's output has settled and nobody has
typed into the terminal for a moment, so it never mixes into a person's typing.

    zc send t3 "also check the error paths"
    zc send t3 "yes, go ahead" --if idle          # only when its status is exactly idle
    zc send t3 "summarise what you found" --wait  # then wait for the turn this send started

It prints `sent at turn 4 (idle); it started working`. A program that is blocked (a permission
or question dialog) refuses the text with exit 9: read the dialog, then answer with
`zc send t3 --force "..."` or with `zc keys`. A finished terminal refuses with exit 11.

`zc wait t3` waits until it stops working: the agent's turn ends (idle, done), it blocks or
reports an error, or its program exits. It prints one line, such as `t3 exited (exit 0, turn 2)`
or `t3 done, turn 3. Read: zc read t3`. After `zc send t3`, a plain `zc wait t3` from the same
terminal waits for the turn that send started, even when that turn began (or ended) already.

Waits check in instead of failing on time: after `--timeout` seconds (default: `wait_timeout` in
`~/.config/zorvan-core/config.toml`, else 180) it prints `t3 still running: working, turn 2 (wait
again to keep waiting)` and exits 0. The program keeps running; wait again.

Wait for your children instead of one terminal:

    zc wait --children any        # the next news: a turn ended, it blocked, an error, an exit
    zc wait --children all        # until none of them is working

A child counts as working until its first task's turn is over, so `--children all` right after
starting workers does not return early. A message typed into you while you wait also ends the
wait: `a message from t5 (already in your input)`. Read your input and answer it.

For programs, not agents, `zc wait t5 --output "Listening on"` ends once its output contains that
text (escape sequences stripped), even when it came before the wait began. Output counts from the
latest of: the program's start, the last text or keys typed into it (a send, keys, a first
message, a note), the end of the text your last `--output` wait on it matched. Blocked, error or
exit end it too.

Read what it shows, press keys, stop a turn:

    zc read t3                    # its screen
    zc read t3 --lines 50         # and 50 lines of history above the screen
    zc keys t3 down down enter    # named keys: enter, esc, tab, up, ctrl+c, alt+x, f5, a, ...
    zc interrupt t3               # its stop key, then what was seen: "sent esc: stopped"

While a full-screen agent works you get only its screen, with a note saying so; read again once
it stops for its history. `interrupt` presses esc for a program that reports status, else
ctrl+c, and never escalates. `zc get t3` shows one terminal's record: status, turn, program,
labels, parent and, once it ended, its exit code or signal.

`zc put t3 ./shot.png` sends a file (a screenshot, a log) beside a terminal, on that terminal's
own machine, and prints the path where it landed: tell the agent that path.

Notes: when one of your children blocks, hits an error or exits, the core types a note into your
terminal, such as `<zc>t7 review is blocked (permission). See: zc read t7</zc>` or `<zc>t5 build
exited (exit 1). Last lines: ... Read: zc read t5</zc>`. Text another agent sends you arrives as
`<zc from="t5">...</zc>`; answer it with `zc send t5 "..."`. A child that tells its parent itself
spares it a second note. `--no-notify` on a run, or `notes = false` in the config, stops notes.

## Run programs

`zc run` is like running a command in a shell, but in a terminal that stays:

    zc run make test                      # prints its output, exits with its exit code
    zc run "cd app && npm test"           # one word with blanks or ; | & $ * is a shell line
    zc run sh -c 'printf hi; exit 3'      # prints hi, then "[zc] t1 exited (exit 3)"

The text is the terminal's screen and history once the program ended. The exit code follows the
program: its own code, 128 + the signal that ended it, or 124 when the wait checked in before the
program ended. The terminal stays after the program ended, so you can still read it; `--rm`
removes it as soon as it exits. `zc run` with no program starts the machine's shell. `--json`
prints the terminal's record with `wait` and `output` instead, and exits 0.

Background programs are servers, watchers, anything that does not end by itself:

    zc run --bg --name web npm run dev
    zc wait web --output "ready in"       # until it is up
    zc read web --lines 100               # its log so far
    zc kill web                           # when you are done with it

Programs can say what they are doing, so waits, `zc ls` and parents know it:

    printf '\033]7501;state=working\033\\'    # a turn starts
    printf '\033]7501;state=done\033\\'       # the turn is done (also idle, blocked, error)

A program that never reports counts as working until it exits.

### Slow commands: don't block yourself

A command that may take minutes (a full build, a test suite, a deploy, a download) should not
hold your turn hostage. Start it in the background, do other work, then collect it:

    zc run --bg --name build make -j8
    zc wait build                         # returns at once if it ended already
    zc read build --lines 200

A foreground run whose wait checked in loses nothing: zc printed
`[zc] still running as t6: zc wait t6, zc read t6` and exited 124, and the program keeps going.
Wait again, or read it. Give long waits a bound you can act on: `zc wait build --timeout 600`.

For a program that streams forever, wait for the line you care about (`--output`), not for its
end. For several slow jobs, start each with `--bg` and `zc wait --children all`. Never run an
interactive program with `zc exec`: it has no terminal. Use `zc run --bg`, then `send` and `keys`.

## Other machines and files

Add a machine once; zc reaches it over ssh (or a command of yours) and talks to its own core:

    zc machine add vps                    # a Host from ~/.ssh/config, user@host, user@host:2222
    zc machine add --via 'fly ssh console -a app --pty=false -C' --name app
    zc machine ls                         # the machines added here, and how each is reached

Then add `--on` to work there; its terminals are addressed `vps/t7`:

    zc run --on vps "cd app && npm test"  # like ssh, in a terminal that stays
    zc run --bg --on vps --name api ./serve
    zc read vps/t3                        # every terminal command takes such addresses

When a machine wants a password again, `zc machine login vps`; `zc machine update vps` copies
this zc there; `zc machine rename vps box`; `zc machine rm vps` (its terminals keep running).

One-off commands without a terminal print exactly what the program wrote and exit with its code.
There is no shell: the words are the program and its arguments, and options of `exec` go first.

    zc exec git status --short            # here, in the folder zc runs in
    zc exec --on vps ls -la /srv          # there, from that machine's home
    zc exec --on vps --cwd /srv/app --timeout 300 make test
    echo hello | zc exec -i --on vps tee /tmp/greeting

`--env K=V` adds variables. The timeout is 60 s unless given, at most 600; longer: `zc run`.

Files, here or on a machine, are an agent's hands there:

    zc file read src/main.rs              # the whole text file, up to 8 MB
    zc file read --on vps /etc/nginx/nginx.conf --offset 40 --limit 20
    zc file write --on vps /srv/app/.env < .env.production
    zc file edit src/x.rs --old "let n = 1;" --new "let n = 2;"

`file write` writes what is piped in, making missing folders. `file edit` replaces text found
exactly once; several `--old X --new Y` pairs apply together or not at all (an `--old` found
twice, or not at all, fails and changes nothing). A relative path starts where zc runs, or with
`--on` in that machine's home; `--cwd` moves the start.

## Status, recovery, and cleanup

    zc ls                         # live terminals, children under their parents
    zc ls --all                   # finished ones too
    zc get t3                     # one terminal
    zc label t3 owner=me          # set labels; owner= removes one
    zc events                     # follow changes as they happen (JSON lines when piped)

Statuses are `working`, `idle`, `done`, `blocked` and `error`; `turn` counts the turns that ended.
Finished terminals show how they ended: an exit code, a signal, killed, or the core stopped.

A kept terminal survives the loss of its program: when the program dies from a signal, its
holder goes away or the core stops, a fresh shell takes its place under the same address. The
original command is never run again. `zc keep t3` (or `zc run --keep`) turns it on, `zc keep t3
--off` turns it off.

Clean up what you started once its job is done; children not marked `--outlive-parent` end
with you anyway:

    zc kill t3                    # hangup first, then harder until it ends
    zc rm t3                      # remove a finished terminal you no longer need
    zc run --rm make test         # removed right after it exits

The core starts by itself on the first command; you rarely need these:

    zc server status              # is it running (exit 5 when not)
    zc server start               # start it now (a running core just reports itself)
    zc server stop                # ends terminals; kept ones get shells at the next start
    zc server restart             # e.g. after an update; programs keep running

When something is off:

- "needs a target" (exit 7): name the terminal; `zc ls` shows them.
- "not found" (exit 3): it is gone, or the name is wrong; `zc ls --all`.
- "blocked" (exit 9): it waits for an answer; `zc read` it, then `zc send --force` or `zc keys`.
- "finished" (exit 11): its program ended; `zc read` it, then `zc run` a new one.
- The core does not answer (exit 5): `zc server status`, then `core.log` in
  `~/.local/state/zorvan-core/default/` (with `ZC_SESSION`, that session's folder).

More: `zc <command> --help`, `zc --help`, and `zc schema` for the API behind every command.
)zc";

}  // namespace

// The view points into a string literal, which lives as long as the process, so callers may keep
// it without copying and have nothing to free. Its length is in bytes, not characters.
std::string_view manual() { return kManual; }

}  // namespace zc::cli::texts
