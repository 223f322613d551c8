// Every command of `zc` with its arguments and texts. The help texts are the documentation of the
// API fields the arguments fill, so a change there is a change here.
#include "cli/grammar/decl.hpp"
#include "cli/grammar/fill.hpp"
#include "cli/handlers.hpp"
#include "cli/machine.hpp"

namespace zc::cli::grammar {
namespace {

// Shared by both forms of the terminal argument below, so that their help cannot drift apart.
constexpr std::string_view kTerminalHelp = "The terminal: `t7`, a name, or `machine/t7`";

// A terminal that may be left out: the empty text stands for "none given".
constexpr Arg kOptionalTerminal{
    .id = "terminal", .value_name = "TERMINAL", .fallback = "", .help = kTerminalHelp};
// Without a default, `Reader::text` marks this one as missing when it is absent, where the
// optional form yields an empty text. Usage lines show `<TERMINAL>` for it and `[TERMINAL]` for
// the other.
constexpr Arg kRequiredTerminal{
    .id = "terminal", .value_name = "TERMINAL", .required = true, .help = kTerminalHelp};

// Used by `run` and `exec`; the file commands have their own `--cwd`, whose help speaks of
// relative paths. The default exists only in the help text: with no `.fallback`, `Reader::opt`
// returns none, which keeps "not given" apart from a chosen folder.
constexpr Arg kWorkingDirectory{.id = "cwd",
                                .long_name = "cwd",
                                .value_name = "CWD",
                                .help =
                                    "Working directory (default: where zc runs; through the API, the core's; "
                                    "with --on, that machine's home)"};
// The filter of `ls` and `events`. Its id is `labels` although the option is spelled `--label`:
// values are looked up by id, so the spelling can change without touching the readers, but the id
// cannot.
constexpr Arg kLabelFilter{.id = "labels",
                           .long_name = "label",
                           .value_name = "K=V",
                           .take = Take::many,
                           .check = Check::pair,
                           .help = "Only terminals carrying all of these labels (repeatable)"};

// The arguments of the top level. Because `json` is global, `help_page` repeats it in the options
// of every command below.
constexpr Arg kJson[] = {
    {.id = "json",
     .long_name = "json",
     .take = Take::flag,
     .global = true,
     .help = "JSON output even in a terminal"},
};

// Ids are what the values are read by, and long names are what is typed: `no_parent` is given as
// `--no-parent`. The conflict between the parent options is declared on `parent` alone.
// `die_with_parent` is hidden, so it has no row in the help, yet it stays declared and its help
// text says it is ignored. `bg` is the one field that the `RunArgs` record declares itself.
constexpr Arg kRun[] = {
    {.id = "argv",
     .value_name = "ARGV",
     .take = Take::many,
     .trailing = true,
     .help =
         "Program and arguments, or a template name and its task. With neither argv nor line: that machine's "
         "own shell"},
    {.id = "name",
     .long_name = "name",
     .value_name = "NAME",
     .help = "Name, unique among live terminals: 1-32 of a-z 0-9 - _ ."},
    kWorkingDirectory,
    {.id = "on",
     .long_name = "on",
     .value_name = "MACHINE",
     .help = "Run it on another machine (see `zc machine ls`); its address is `machine/t7`"},
    {.id = "labels",
     .long_name = "label",
     .value_name = "K=V",
     .take = Take::many,
     .check = Check::pair,
     .help = "Labels, key=value (repeatable)"},
    {.id = "parent",
     .long_name = "parent",
     .value_name = "PARENT",
     .conflicts = "no_parent",
     .help = "Parent terminal (default: the terminal it is started from)"},
    {.id = "no_parent",
     .long_name = "no-parent",
     .take = Take::flag,
     .help = "No parent, even when started from a terminal"},
    {.id = "no_notify",
     .long_name = "no-notify",
     .take = Take::flag,
     .help = "Don't type notes about it into its parent"},
    {.id = "outlive_parent",
     .long_name = "outlive-parent",
     .take = Take::flag,
     .help = "Keep it running when its parent's program ends (by default it ends too)"},
    {.id = "die_with_parent",
     .long_name = "die-with-parent",
     .take = Take::flag,
     .hidden = true,
     .help = "Ignored: children end with their parent unless `outlive_parent`"},
    {.id = "rm",
     .long_name = "rm",
     .take = Take::flag,
     .help = "Remove it right after it exits (once a waiting parent has the exit code)"},
    {.id = "keep",
     .long_name = "keep",
     .take = Take::flag,
     .help = "Replace lost programs with a shell in place, never re-run the original command"},
    {.id = "bg",
     .long_name = "bg",
     .take = Take::flag,
     .help = "Start it and come back at once (a server, several workers)"},
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "TIMEOUT",
     .check = Check::seconds,
     .help =
         "Seconds before a wait checks in, leaving it running (default: config `wait_timeout`, else 180)"},
};

// `all` is a switch, and the shared label filter can be repeated; there are no positionals, so
// usage is `zc ls [OPTIONS]`.
constexpr Arg kLs[] = {
    {.id = "all", .long_name = "all", .take = Take::flag, .help = "Include finished terminals"},
    kLabelFilter,
};

// Shared by `get`, `kill` and `rm`, so an argument added here appears on all three. The terminal
// can be left out, in which case its text is empty rather than missing.
constexpr Arg kTerminalOnly[] = {kOptionalTerminal};

// Here `labels` has no long name, which makes it positional, unlike the option with the same id on
// `run`. It is not marked as required, so usage ends in `<TERMINAL> [K=V]...`. The order of the
// entries is the order in which usage shows the positionals.
constexpr Arg kLabel[] = {
    kRequiredTerminal,
    {.id = "labels",
     .value_name = "K=V",
     .take = Take::many,
     .check = Check::pair,
     .help = "Labels to set, key=value; `key=` removes one"},
};

// The id states the fact and the option its opposite: `keep` is true when nothing is given and
// false with `--off`, through the inversion in `Reader::flag`. Changing `Take::off` to
// `Take::flag` would turn the meaning of the command around.
constexpr Arg kKeep[] = {
    kRequiredTerminal,
    {.id = "keep",
     .long_name = "off",
     .take = Take::off,
     .help = "Stop keeping it: a lost program is no longer replaced by a shell"},
};

// Terminal and text are both required and are shown in this order, `<TERMINAL> <TEXT>`. The option
// `--if` shows its value as `<STATUS>`, and its check restricts which words are accepted.
// `timeout` has no declared default, so a reader can tell that none was given; the 180 seconds are
// mentioned in the help only.
constexpr Arg kSend[] = {
    kRequiredTerminal,
    {.id = "text", .value_name = "TEXT", .required = true, .help = "Pasted, then submitted with Enter"},
    {.id = "force",
     .long_name = "force",
     .take = Take::flag,
     .help = "Type even if the program is blocked (it may answer its dialog)"},
    {.id = "if",
     .long_name = "if",
     .value_name = "STATUS",
     .check = Check::idle_or_working,
     .help = "Only type if the status is exactly this"},
    {.id = "wait",
     .long_name = "wait",
     .take = Take::flag,
     .help = "Then wait for the turn this send started"},
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "TIMEOUT",
     .check = Check::seconds,
     .help = "With wait: seconds before it checks in (default: config, else 180)"},
};

// The terminal has no default here, not even the empty one of `kOptionalTerminal`, so
// `Reader::opt` returns none when it is left out and the help can describe the caller as the
// default. `children` carries the one long help in this table, which is why `zc wait --help` uses
// the long layout and `zc wait -h` points to it. The long text starts by repeating the short one
// because it is shown in its place.
constexpr Arg kWait[] = {
    {.id = "terminal",
     .value_name = "TERMINAL",
     .help = "The terminal; with `children`, whose children (default: the caller)"},
    {.id = "children",
     .long_name = "children",
     .value_name = "CHILDREN",
     .check = Check::children,
     .help = "Wait on children instead: all = until none is working, any = next news or a message to you",
     .long_help =
         "Wait on children instead: all = until none is working, any = next news or a message to you.\n"
         "\n"
         "`all`: until none of the children is working (one that hasn't reported yet counts as working). "
         "`any`: the "
         "parent's unseen news (a turn ended, it blocked, it hit an error, it exited), else the next child "
         "to stop "
         "working; for the parent itself, also a message typed into it while it worked (reason `message`). A "
         "child "
         "with a sent launch task counts as working until its turn advances past delivery, or it reports "
         "done, "
         "blocked, error, or exits. Startup idle does not complete that task in either mode. Without a "
         "launch task, "
         "idle still counts as stopped."},
    {.id = "output",
     .long_name = "output",
     .value_name = "OUTPUT",
     .help =
         "For programs, not agents: end when its output contains this text (plain text, escape sequences "
         "stripped), even text printed before the wait began. Output counts from the latest of: the program's "
         "start, the last text or keys typed into it (a send, keys, a first message, a note), the end of the "
         "text your last --output wait on it matched. Blocked, error or exit end it too"},
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "TIMEOUT",
     .check = Check::seconds,
     .help = "Seconds before it checks in (default: config `wait_timeout`, else 180)"},
};

// Several keys can be given in one call, at least one is required, and usage shows them as
// `<KEYS>...`.
constexpr Arg kKeys[] = {
    kRequiredTerminal,
    {.id = "keys",
     .value_name = "KEYS",
     .take = Take::many,
     .required = true,
     .help = "Key names: enter, esc, tab, up, ctrl+c, alt+x, f5, a, ..."},
};

// The 10 seconds are stated in the help alone and are not a `.fallback`, so editing the text does
// not change the wait.
constexpr Arg kInterrupt[] = {
    kOptionalTerminal,
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "TIMEOUT",
     .check = Check::seconds,
     .help = "Seconds to watch for an effect (default 10)"},
};

// The default of `history` is a text that goes through the same parsing as a typed value:
// `Reader::opt` returns "0" and `parse_count` makes the number. It must stay a valid count, or
// `Reader::count` would report the argument as missing. `show_fallback` adds "[default: 0]" to the
// help, so the help text itself does not mention it.
constexpr Arg kAttach[] = {
    kOptionalTerminal,
    {.id = "observe", .long_name = "observe", .take = Take::flag, .help = "Watch only: never type or resize"},
    {.id = "history",
     .long_name = "history",
     .value_name = "HISTORY",
     .check = Check::count,
     .fallback = "0",
     .show_fallback = true,
     .help = "Scrollback lines to show first (main screen only)"},
};

// As with `history` on `attach`, the "0" is parsed like typed input and is added to the help by
// `show_fallback`.
constexpr Arg kRead[] = {
    kOptionalTerminal,
    {.id = "lines",
     .long_name = "lines",
     .value_name = "LINES",
     .check = Check::count,
     .fallback = "0",
     .show_fallback = true,
     .help = "Lines of history above the screen"},
};

// The id is `name` while the user sees `<FILE>`: on the command line the argument is a local file,
// whereas the API field it is named after holds the file's name.
constexpr Arg kPut[] = {
    kRequiredTerminal,
    {.id = "name",
     .value_name = "FILE",
     .required = true,
     .help = "The file's name, kept so `.png` stays `.png` (CLI: the local file to send)"},
};

// `argv` is required here but not on `run`, so usage shows `<ARGV>...`. It also sets
// `leading_dash`, which `run` does not, so the two lists are not interchangeable. `stdin` is the
// one option in this table with a letter, listed as `-i, --stdin`. It is declared by the
// `ExecArgs` record, with the id as its key.
constexpr Arg kExec[] = {
    {.id = "argv",
     .value_name = "ARGV",
     .take = Take::many,
     .required = true,
     .trailing = true,
     .leading_dash = true,
     .help = "Program and arguments, run as given (no shell)"},
    {.id = "on",
     .long_name = "on",
     .value_name = "MACHINE",
     .help = "Run it on another machine (see `zc machine ls`)"},
    kWorkingDirectory,
    {.id = "env",
     .long_name = "env",
     .value_name = "K=V",
     .take = Take::many,
     .check = Check::pair,
     .help = "Set on top of the core's environment, key=value (repeatable)"},
    {.id = "timeout",
     .long_name = "timeout",
     .value_name = "TIMEOUT",
     .check = Check::seconds,
     .help = "Seconds before it and everything it started are ended (default 60, at most 600)"},
    {.id = "stdin",
     .long_name = "stdin",
     .short_name = 'i',
     .take = Take::flag,
     .help = "Feed what is piped into zc to its stdin"},
};

// The location every file command starts with.
constexpr Arg kPath{
    .id = "path", .value_name = "PATH", .required = true, .help = "The file: absolute, or from `cwd`"};
// Shared by the three file commands. It has the id and spelling of `--on` elsewhere but its own
// help, since nothing is run there.
constexpr Arg kFileOn{.id = "on",
                      .long_name = "on",
                      .value_name = "MACHINE",
                      .help = "On another machine (see `zc machine ls`)"};
// Kept apart from `kWorkingDirectory` because of its help: it sets where a relative path starts,
// not where a program runs.
constexpr Arg kFileCwd{
    .id = "cwd",
    .long_name = "cwd",
    .value_name = "CWD",
    .help =
        "Where a relative path starts (default: where zc runs; through the API, the core's; "
        "with --on, that machine's home)"};

// Neither number has a declared default, so leaving one out gives none rather than 0. This matters
// for `offset`, which counts from 1, and for `limit`, where absence means all lines.
constexpr Arg kFileRead[] = {
    kPath,
    kFileOn,
    kFileCwd,
    {.id = "offset",
     .long_name = "offset",
     .value_name = "OFFSET",
     .check = Check::count,
     .help = "The first line to give, from 1"},
    {.id = "limit",
     .long_name = "limit",
     .value_name = "LIMIT",
     .check = Check::count,
     .help = "At most this many lines (default: all, up to 8 MB)"},
};

// There is no argument for the content, as it is piped in; the list is just the location shared by
// the file commands.
constexpr Arg kFileWrite[] = {kPath, kFileOn, kFileCwd};

// The ids `old` and `new` must match the keys of the `FileEditArgs` record. Both options repeat
// and are paired by position: `--old a --new b --old c --new d` gives the lists a, c and b, d.
// Both are required options, so usage shows them ahead of the path.
constexpr Arg kFileEdit[] = {
    kPath,
    kFileOn,
    kFileCwd,
    {.id = "old",
     .long_name = "old",
     .value_name = "OLD",
     .take = Take::many,
     .required = true,
     .help = "Exact text found once in the file (repeatable, paired with --new in order)"},
    {.id = "new",
     .long_name = "new",
     .value_name = "NEW",
     .take = Take::many,
     .required = true,
     .help = "What replaces it"},
};

// The subcommands have a `fill` but no `run`; the handler sits on the `file` command above them.
// Each `fill` names the type that receives the arguments, so it has to change together with the
// argument list beside it.
constexpr Command kFileCommands[] = {
    {.name = "read",
     .about = "Print a text file, or lines of it (--offset, --limit)",
     .args = kFileRead,
     .fill = &fill<api::FileReadParams>},
    {.name = "write",
     .about = "Write what is piped in as the file, making missing folders",
     .args = kFileWrite,
     .fill = &fill<api::FileWriteParams>},
    {.name = "edit",
     .about = "Replace exact text found once (--old X --new Y, repeatable); all or none",
     .args = kFileEdit,
     .fill = &fill<FileEditArgs>},
};

// These take no arguments, so what matters is which word was given, and `fill_word` carries it as
// a template argument. The first three have no help text, and `write_section` then prints just
// their names.
constexpr Command kServerCommands[] = {
    {.name = "start", .fill = &fill_word<ServerCommand::start>},
    {.name = "stop", .fill = &fill_word<ServerCommand::stop>},
    {.name = "status", .fill = &fill_word<ServerCommand::status>},
    {.name = "restart",
     .about = "Restart the core (e.g. after an update); programs keep running",
     .fill = &fill_word<ServerCommand::restart>},
};

// `target` and `via` are two ways to reach a machine, and exactly one is wanted: `required_unless`
// covers the case of neither, `conflicts` the case of both. That makes `target` appear as
// `[TARGET]` in usage. The need for `--name` with `via` is stated in the help, not by a field
// here. `temporary` is typed as `--temp`. `install` is read through `machine_add_own`, which
// declares that field for the command line.
constexpr Arg kMachineAdd[] = {
    {.id = "target",
     .value_name = "TARGET",
     .required = true,
     .conflicts = "via",
     .required_unless = "via",
     .help = "How ssh reaches it: `vps`, `ops@192.0.2.7`, `ops@192.0.2.7:2222`, a Host from ~/.ssh/config"},
    {.id = "via",
     .long_name = "via",
     .value_name = "COMMAND",
     .help = "Reach it with this command instead of ssh: it is given a shell line to run there as its last "
             "argument, "
             "like ssh (`ssh -p 2222 -i key user@ip`, `fly ssh console -a app --pty=false -C`). It must pass "
             "bytes "
             "both ways untouched and ask nothing. Needs --name"},
    {.id = "temporary",
     .long_name = "temp",
     .take = Take::flag,
     .help = "Mark it short-lived (a sandbox for a task), so clients can show it apart from machines that "
             "stay. zc "
             "treats it like any other; remove it with `zc machine rm`"},
    {.id = "install",
     .long_name = "install",
     .take = Take::flag,
     .help =
         "Copy this zc there when it has none or one too old, without asking (for scripts; in a terminal you "
         "are asked)"},
    {.id = "name",
     .long_name = "name",
     .value_name = "NAME",
     .help = "What to call it here (default: the target's host)"},
    {.id = "session",
     .long_name = "session",
     .value_name = "SESSION",
     .help = "The zc session on that machine (default: its default)"},
};

// Shared by `login`, `update` and `rm` of a machine. The three differ only in the type they fill,
// so a change here reaches all of them.
constexpr Arg kMachine[] = {
    {.id = "machine", .value_name = "MACHINE", .required = true, .help = "The machine's name"},
};

// Both names are positional, so their order decides the meaning: the present name first, then the
// new one. Swapping the entries would swap what users have to type.
constexpr Arg kMachineRename[] = {
    {.id = "machine", .value_name = "MACHINE", .required = true, .help = "The machine's name now"},
    {.id = "new_name",
     .value_name = "NEW_NAME",
     .required = true,
     .help = "Its new name. Addresses with the old one stop working"},
};

// `add` is the one entry that passes a second argument to `fill`, the extra record with `install`.
// `login`, `update` and `rm` take the same argument list but fill different types, which is how
// they can be told apart afterwards.
constexpr Command kMachineCommands[] = {
    {.name = "add",
     .about = "Add a machine you reach with ssh: zc machine add vps",
     .args = kMachineAdd,
     .fill = &fill<api::MachineAddParams, &machine_add_own>},
    {.name = "ls", .about = "List the machines added here", .fill = &fill<MachineLs>},
    {.name = "login",
     .about =
         "Log in again (a password or code) after the machine says it needs one. On Windows: reconnect once "
         "its SSH keys work",
     .args = kMachine,
     .fill = &fill<MachineLogin>},
    {.name = "update",
     .about = "Copy this zc there and restart zc there (its terminals keep running)",
     .args = kMachine,
     .fill = &fill<MachineUpdate>},
    {.name = "rename",
     .about = "Give a machine a new name here",
     .args = kMachineRename,
     .fill = &fill<api::MachineRenameParams>},
    {.name = "rm",
     .about = "Forget a machine (its terminals keep running there)",
     .args = kMachine,
     .fill = &fill<MachineRm>},
};

// `terminal` has a long name here, so it is the option `--terminal` and not a positional as on the
// other commands. With nothing given there is no filter value at all, since none of these has a
// default.
constexpr Arg kEvents[] = {
    {.id = "terminal", .long_name = "terminal", .value_name = "TERMINAL", .help = "Only this terminal"},
    {.id = "children_of",
     .long_name = "children-of",
     .value_name = "CHILDREN_OF",
     .help = "Only children of this terminal"},
    kLabelFilter,
};

// The ids are the keys of the `UpdateArgs` record. `from` and `version` exclude each other,
// declared on `from` alone, and both can be left out, which the help describes as taking the
// latest release. The value name `X.Y.Z` shows the expected form as `--version <X.Y.Z>`.
constexpr Arg kUpdate[] = {
    {.id = "from",
     .long_name = "from",
     .value_name = "FILE",
     .check = Check::path,
     .conflicts = "version",
     .help = "A zorvan-core binary to use (default: download the latest release)"},
    {.id = "version",
     .long_name = "version",
     .value_name = "X.Y.Z",
     .check = Check::release,
     .help = "At least this release (`0.1.4`): nothing changes when this zc is already that or newer"},
    {.id = "force",
     .long_name = "force",
     .take = Take::flag,
     .help = "Allow an older version (saved state only moves forward), or a release of another protocol "
             "generation"},
};

// The session is optional in the `ConnectArgs` record as well, so leaving it out is passed on as
// none and not as an empty name.
constexpr Arg kConnect[] = {
    {.id = "session",
     .long_name = "session",
     .value_name = "SESSION",
     .help = "The zc session to reach, like ZC_SESSION (one command that reads the same in sh, cmd and "
             "PowerShell)"},
};

// A required option rather than a positional, so usage is `zc hold [OPTIONS] --socket <SOCKET>`.
// It has no help text; the command itself is hidden from the command list.
constexpr Arg kHold[] = {
    {.id = "socket", .long_name = "socket", .value_name = "SOCKET", .check = Check::path, .required = true},
};

// In the order of `Cmd`.
constexpr Command kCommands[] = {
    {.name = "run",
     .about = "Start a program, or a template by name with its task: zc run reviewer \"review src/x.rs\"",
     .args = kRun,
     .fill = &fill<RunArgs>,
     .run = &run_command},
    {.name = "ls", .about = "List live terminals", .args = kLs, .fill = &fill<ListArgs>, .run = &ls_command},
    {.name = "get",
     .about = "Show one terminal",
     .args = kTerminalOnly,
     .fill = &fill<TerminalArgs>,
     .run = &get_command},
    {.name = "kill",
     .about = "End a terminal's program (hangup, then escalate)",
     .args = kTerminalOnly,
     .fill = &fill<TerminalArgs>,
     .run = &kill_command},
    {.name = "rm",
     .about = "Remove a finished terminal",
     .args = kTerminalOnly,
     .fill = &fill<TerminalArgs>,
     .run = &rm_command},
    {.name = "label",
     .about = "Set labels (key=value; key= removes)",
     .args = kLabel,
     .fill = &fill<LabelArgs>,
     .run = &label_command},
    {.name = "keep",
     .about = "Keep a live terminal after loss (--off disables)",
     .args = kKeep,
     .fill = &fill<KeepArgs>,
     .run = &keep_command},
    {.name = "send",
     .about = "Paste text into a terminal and press Enter (waits for a person to pause)",
     .args = kSend,
     .fill = &fill<api::SendParams>,
     .run = &send_command},
    {.name = "wait",
     .about = "Wait for your children (--children any) or one terminal; a message to you also ends it",
     .args = kWait,
     .fill = &fill<api::WaitParams>,
     .run = &wait_command},
    {.name = "keys",
     .about = "Press named keys (enter, esc, up, ctrl+c, alt+x, f5, a...)",
     .args = kKeys,
     .fill = &fill<api::KeysParams>,
     .run = &keys_command},
    {.name = "interrupt",
     .about = "Press the stop key and report what happened",
     .args = kInterrupt,
     .fill = &fill<api::InterruptParams>,
     .run = &interrupt_command},
    {.name = "attach",
     .about = "Put this terminal on a core terminal (detach: ctrl+\\)",
     .args = kAttach,
     .fill = &fill<AttachArgs>,
     .run = &attach_command},
    {.name = "read",
     .about = "Print a terminal's screen and history",
     .args = kRead,
     .fill = &fill<ReadArgs>,
     .run = &read_command},
    {.name = "put",
     .about = "Send a local file beside a terminal (on its machine); prints where it landed",
     .args = kPut,
     .fill = &fill<api::PutParams>,
     .run = &put_command},
    {.name = "exec",
     .about =
         "Run one program without a terminal, here or on a machine: exactly what it wrote, and its exit code",
     .args = kExec,
     .fill = &fill<ExecArgs>,
     .run = &exec_command},
    {.name = "file",
     .about = "Read, write or edit a file here or on a machine: an agent's hands there",
     .subs = kFileCommands,
     .needs_sub = true,
     .run = &file_command},
    {.name = "server",
     .about = "Start, stop or inspect the core",
     .subs = kServerCommands,
     .needs_sub = true,
     .run = &server_command},
    {.name = "machine",
     .about = "Other machines, reached over ssh",
     .subs = kMachineCommands,
     .needs_sub = true,
     .run = &machine_command},
    {.name = "events",
     .about = "Follow fact changes as they happen (one JSON line each when piped)",
     .args = kEvents,
     .fill = &fill<EventsArgs>,
     .run = &events_command},
    {.name = "templates",
     .about = "Templates you can run by name (~/.config/zorvan-core/templates)",
     .run = &templates_command},
    {.name = "update",
     .about = "Swap this zc for another build and restart (terminals keep running)",
     .args = kUpdate,
     .fill = &fill<UpdateArgs>,
     .run = &update_command},
    {.name = "schema",
     .about = "Every API method with its JSON Schema, for app builders",
     .run = &schema_command},
    {.name = "connect",
     .about = "Speak the protocol over stdin/stdout (`ssh box zc connect`)",
     .args = kConnect,
     .fill = &fill<ConnectArgs>,
     .run = &connect_command},
    {.name = "serve", .hidden = true, .run = &serve_command},
    {.name = "hold", .hidden = true, .args = kHold, .fill = &fill<HoldArgs>, .run = &hold_command},
};

// The first element of each command path, so its name begins every usage line. It is defined last
// because it refers to the arrays above, which have static storage and outlive any use of it.
constexpr Command kRoot{.name = "zc",
                        .about = "zorvan-core: a terminal runtime for coding agents",
                        .args = kJson,
                        .subs = kCommands};

}  // namespace

// Returns the same constant object on each call, so callers may keep its address, as `failure`
// does when it builds a path of one command.
const Command& root() {
  return kRoot;
}

}  // namespace zc::cli::grammar
