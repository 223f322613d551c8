// The declarations of the parameter records (and the records they hold), and the params reader.
#include "api/types.hpp"

#include "json/codec.hpp"

namespace zc::api {

using P = json::Presence;
using E = json::Emit;

// Each `declaration` overload is picked by its tag type, `json::Of<T>`, and returns the one record
// that describes `T`. In `row`, the method's description and its params check are both tied to the
// same parameter type, so the texts written here are meant for API callers and not just for
// maintainers. A field ties a C++ member to its JSON key, and the two names are independent:
// renaming the member leaves the key alone, while changing the quoted key changes the protocol.
const json::Record& declaration(json::Of<FirstMessage>) {
  // `static constexpr` gives the array a fixed address for the whole program. The constexpr record
  // built from it may refer to the array, and a constant may not point at an ordinary local.
  static constexpr json::Field fields[]{
      json::field<&FirstMessage::sent>("sent", P::Required, E::Always, ""),
      json::field<&FirstMessage::started>("started", P::Optional, E::Some,
                                          "Whether the agent started working on it (see terminal.send)."),
      json::field<&FirstMessage::reason>("reason", P::Optional, E::Some, "Why it was not sent."),
      json::field<&FirstMessage::turn>("turn", P::Optional, E::Some,
                                       "The turn when it went in (see terminal.send).")};
  // The record must be static as well, because it is returned by reference. Being constexpr, it is
  // built at compile time, so no first call has to initialise it and calls from several threads do
  // not race.
  static constexpr auto d = json::record<FirstMessage>("FirstMessage", fields);
  return d;
}

// `name` and `cwd` are described as the OS reports them now, so they can differ from `argv` and
// from the directory the program was started in. A reader of this record should treat it as a
// snapshot.
const json::Record& declaration(json::Of<Foreground>) {
  static constexpr json::Field fields[]{
      json::field<&Foreground::pid>("pid", P::Required, E::Always, "The foreground process group's leader."),
      json::field<&Foreground::name>("name", P::Required, E::Always,
                                     "Its name as the OS has it (`node`, `vim`, `sh`)."),
      json::field<&Foreground::argv>("argv", P::Required, E::Always, ""),
      json::field<&Foreground::cwd>("cwd", P::Required, E::Always,
                                    "Its working directory now (resolved by the OS).")};
  static constexpr auto d = json::record<Foreground>("Foreground", fields);
  return d;
}

// A record with no fields. `read_params` turns null params into `{}`, which has nothing missing
// here, so a call that leaves its params out reads the same as one that sends an empty object.
const json::Record& declaration(json::Of<Empty>) {
  static constexpr auto d = json::record<Empty>("Empty", {});
  return d;
}

// `id` is the stable half and `name` the changeable one: code that must recognise the same core
// again has to compare `id`, since two machines can share a hostname.
const json::Record& declaration(json::Of<CoreInfo>) {
  static constexpr json::Field fields[]{
      json::field<&CoreInfo::id>("id", P::Required, E::Always,
                                 "Permanent random id, reset only when state is wiped."),
      json::field<&CoreInfo::name>("name", P::Required, E::Always, "Display name, the hostname by default.")};
  static constexpr auto d = json::record<CoreInfo>("CoreInfo", fields);
  return d;
}

// `core`, `calls_you` and `features` concern another core dialing in, and no field is Required, so
// a plain client may send `{}`. `hello_features` at the end of these declarations also looks up a
// `features` key by its literal text, so renaming the key here would not reach that lookup.
const json::Record& declaration(json::Of<HelloParams>) {
  static constexpr json::Field fields[]{
      json::field<&HelloParams::generation>("generation", P::Optional, E::Always,
                                            "Protocol generation the caller speaks."),
      json::field<&HelloParams::framed>("framed", P::Default, E::Always,
                                        "Switch this connection to framed mode after the reply."),
      json::field<&HelloParams::core>(
          "core", P::Optional, E::Always,
          "Another core dialing in: who it is. Its terminals may then be parents\nof terminals here, and hear from them."),
      json::field<&HelloParams::calls_you>(
          "calls_you", P::Optional, E::Always,
          "What that core calls this one (`larch`), so news about `t7` reaches it as `larch/t7`."),
      json::field<&HelloParams::features>(
          "features", P::Default, E::Always,
          "Features supported by a core dialing in, including relaying size notifications.")};
  static constexpr auto d = json::record<HelloParams>("HelloParams", fields);
  return d;
}

// `terminal` stays text at this stage: `t7`, a name and `machine/t7` share one field, and nothing
// in the declaration tells them apart. Resolving the address is left to whoever uses the record.
const json::Record& declaration(json::Of<TerminalParams>) {
  static constexpr json::Field fields[]{
      json::field<&TerminalParams::terminal>("terminal", P::Required, E::Always,
                                             "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&TerminalParams::caller>(
          "caller", P::Optional, E::Always,
          "Who is calling; a parent looking at its child has seen its news.")};
  static constexpr auto d = json::record<TerminalParams>("TerminalParams", fields);
  return d;
}

// `keep` is Required, unlike the field of the same name in `RunParams`. This call exists to change
// the setting, so the caller has to say which way, whereas a run can fall back on a default.
const json::Record& declaration(json::Of<KeepParams>) {
  static constexpr json::Field fields[]{
      json::field<&KeepParams::terminal>("terminal", P::Required, E::Always,
                                         "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&KeepParams::keep>(
          "keep", P::Required, E::Always,
          "Keep this live terminal after loss. Existing streams end with the loss reason; reattach after `restarted`.")};
  static constexpr auto d = json::record<KeepParams>("KeepParams", fields);
  return d;
}

// Setting and removing share the one list: by the field's description, `env=prod` sets the label
// `env` and `env=` takes it away. An empty value therefore cannot be stored as a label through
// this record.
const json::Record& declaration(json::Of<LabelParams>) {
  static constexpr json::Field fields[]{
      json::field<&LabelParams::terminal>("terminal", P::Required, E::Always,
                                          "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&LabelParams::labels>("labels", P::Required, E::Always,
                                        "Labels to set, key=value; `key=` removes one.")};
  static constexpr auto d = json::record<LabelParams>("LabelParams", fields);
  return d;
}

// `lines` counts history above the screen and not the total, so by its description a value of 50
// asks for the screen plus up to 50 earlier lines.
const json::Record& declaration(json::Of<ReadParams>) {
  static constexpr json::Field fields[]{
      json::field<&ReadParams::terminal>("terminal", P::Required, E::Always,
                                         "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&ReadParams::caller>("caller", P::Optional, E::Always, ""),
      json::field<&ReadParams::lines>("lines", P::Default, E::Always, "Lines of history above the screen.")};
  static constexpr auto d = json::record<ReadParams>("ReadParams", fields);
  return d;
}

// No field is Required, so null params pass as `{}`. Labels narrow the list together: with `a=1`
// and `b=2`, a terminal carrying just `a=1` is left out.
const json::Record& declaration(json::Of<ListParams>) {
  static constexpr json::Field fields[]{
      json::field<&ListParams::all>("all", P::Default, E::Always, "Include finished terminals."),
      json::field<&ListParams::labels>("labels", P::Default, E::Always,
                                       "Only terminals carrying all of these labels (repeatable).")};
  static constexpr auto d = json::record<ListParams>("ListParams", fields);
  return d;
}

// Both fields are Required, so a size is given whole or not at all: `{"cols": 80}` lacks its
// `rows`. To leave the size to the configuration, a caller omits the entire `size` object in
// `RunParams`.
const json::Record& declaration(json::Of<InitialSize>) {
  static constexpr json::Field fields[]{
      json::field<&InitialSize::cols>("cols", P::Required, E::Always,
                                      "Initial terminal width in columns (at least 1)."),
      json::field<&InitialSize::rows>("rows", P::Required, E::Always,
                                      "Initial terminal height in rows (at least 1).")};
  // The minimum is set on the record and not on a field, so it stands for `cols` and `rows`
  // together. A field added to this record later has to fit the same lower bound of 1.
  static constexpr auto d =
      json::record<InitialSize>("InitialSize", fields, {.minimum = 1});  // a run refuses 0 cells
  return d;
}

// Each field is Optional by itself, so a client can report the colors it knows and leave out the
// rest. `RunParams` and `AttachParams` both hold this record, so a change here alters the params
// of two calls.
const json::Record& declaration(json::Of<Display>) {
  static constexpr json::Field fields[]{
      json::field<&Display::fg>("fg", P::Optional, E::Always, "Default foreground as `#rrggbb`."),
      json::field<&Display::bg>("bg", P::Optional, E::Always, "Default background as `#rrggbb`."),
      json::field<&Display::cursor>("cursor", P::Optional, E::Always, "Cursor color as `#rrggbb`."),
      json::field<&Display::cell>("cell", P::Optional, E::Always, "Cell size in pixels: `[width, height]`.")};
  static constexpr auto d = json::record<Display>(
      "Display", fields, {.doc = "What a viewer's own terminal looks like, reported by the client."});
  return d;
}

// No field is Required: an empty object is a valid run and by the description of `argv` starts the
// machine's own shell. Relations between fields (`argv` or `line`, `parent` or `no_parent`,
// `timeout` with `wait`) appear in the texts alone. The declaration puts no check on such
// combinations, so code that takes the record must decide them itself.
const json::Record& declaration(json::Of<RunParams>) {
  // The Presence and Emit marks differ from row to row: `name` is Optional and Always, while
  // `line` is Default and Some. Match a new row to its member and to how it should be written, not
  // to its neighbour. `die_with_parent` is described as ignored but remains a declared key;
  // deleting its row would turn it into an unknown key for callers that still send it.
  static constexpr json::Field fields[]{
      json::field<&RunParams::argv>(
          "argv", P::Default, E::Always,
          "Program and arguments, or a template name and its task. With neither\nargv nor line: that machine's own shell."),
      json::field<&RunParams::line>(
          "line", P::Default, E::Some,
          "A shell line instead of argv, run by that machine's shell (`sh -c`;\nWindows `%COMSPEC% /d /s /c`). The CLI sends one string with spaces or\nshell signs as a line."),
      json::field<&RunParams::size>(
          "size", P::Default, E::Some,
          "Initial size before the program starts. Omitted: the configured\nheadless size (default 200 columns by 120 rows). Later viewers resize normally."),
      json::field<&RunParams::display>(
          "display", P::Default, E::Some,
          "The caller's colors and cell size, answering the program's display queries\nfrom its start. Omitted: the emulator's defaults until a viewer attaches."),
      json::field<&RunParams::name>("name", P::Optional, E::Always,
                                    "Name, unique among live terminals: 1-32 of a-z 0-9 - _ ."),
      json::field<&RunParams::cwd>(
          "cwd", P::Optional, E::Always,
          "Working directory (default: where zc runs; through the API, the core's;\nwith --on, that machine's home)."),
      json::field<&RunParams::on>(
          "on", P::Default, E::Some,
          "Run it on another machine (see `zc machine ls`); its address is `machine/t7`."),
      json::field<&RunParams::env>(
          "env", P::Default, E::Always,
          "Set on top of the core's environment. Clients pass their terminal\nidentity here (TERM, TERM_PROGRAM, COLORTERM)."),
      json::field<&RunParams::labels>("labels", P::Default, E::Always, "Labels, key=value (repeatable)."),
      json::field<&RunParams::parent>("parent", P::Optional, E::Always,
                                      "Parent terminal (default: the terminal it is started from)."),
      json::field<&RunParams::no_parent>("no_parent", P::Default, E::Always,
                                         "No parent, even when started from a terminal."),
      json::field<&RunParams::no_notify>("no_notify", P::Default, E::Always,
                                         "Don't type notes about it into its parent."),
      json::field<&RunParams::outlive_parent>(
          "outlive_parent", P::Default, E::Always,
          "Keep it running when its parent's program ends (by default it ends too)."),
      json::field<&RunParams::die_with_parent>(
          "die_with_parent", P::Default, E::Always,
          "Ignored: children end with their parent unless `outlive_parent`."),
      json::field<&RunParams::rm>(
          "rm", P::Default, E::Always,
          "Remove it right after it exits (once a waiting parent has the exit code)."),
      json::field<&RunParams::keep>(
          "keep", P::Default, E::Always,
          "Replace lost programs with a shell in place, never re-run the original command."),
      json::field<&RunParams::wait>(
          "wait", P::Default, E::Always,
          "Then wait until it is not working, like `terminal.wait`, and return its\noutput (the CLI waits unless --bg)."),
      json::field<&RunParams::timeout>(
          "timeout", P::Optional, E::Always,
          "Seconds before a wait checks in, leaving it running (default: config\n`wait_timeout`, else 180)."),
      json::field<&RunParams::caller>("caller", P::Optional, E::Always,
                                      "Who is calling (`ZC_TERMINAL_ID` inside a terminal).")};
  static constexpr auto d = json::record<RunParams>("RunParams", fields);
  return d;
}

// `cols` and `rows` are Required because an attach brings a real viewer with a size. Unlike
// `InitialSize`, this record sets no minimum, so its declaration does not rule out a 0. Note that
// `caller` is marked Default here, whereas the other records that have a `caller` mark it
// Optional.
const json::Record& declaration(json::Of<AttachParams>) {
  static constexpr json::Field fields[]{
      json::field<&AttachParams::terminal>("terminal", P::Required, E::Always,
                                           "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&AttachParams::observe>("observe", P::Default, E::Always,
                                          "Watch only: never type or resize."),
      json::field<&AttachParams::resize_notifications>(
          "resize_notifications", P::Default, E::Always,
          "Observer understands core-to-viewer RESIZE before replacement paints."),
      json::field<&AttachParams::history>("history", P::Default, E::Always,
                                          "Scrollback lines to show first (main screen only)."),
      json::field<&AttachParams::cols>("cols", P::Required, E::Always, "The viewer's size in cells."),
      json::field<&AttachParams::rows>("rows", P::Required, E::Always, ""),
      json::field<&AttachParams::display>(
          "display", P::Default, E::Always,
          "The viewer's own colors and cell size, used to answer display queries."),
      json::field<&AttachParams::resumed>("resumed", P::Default, E::Always,
                                          "Back after a dropped line: sets the size only once active again."),
      json::field<&AttachParams::caller>(
          "caller", P::Default, E::Always,
          "Who is calling (`ZC_TERMINAL_ID` inside a terminal): never itself.")};
  static constexpr auto d = json::record<AttachParams>("AttachParams", fields);
  return d;
}

// The member is called `only_if` because `if` is a C++ keyword, while the JSON key is plain `if`.
// `force` and `if` are separate conditions on typing, and `timeout` has a meaning just when `wait`
// is set; the record accepts them in any mix.
const json::Record& declaration(json::Of<SendParams>) {
  static constexpr json::Field fields[]{
      json::field<&SendParams::terminal>("terminal", P::Required, E::Always,
                                         "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&SendParams::text>("text", P::Required, E::Always, "Pasted, then submitted with Enter."),
      json::field<&SendParams::force>("force", P::Default, E::Always,
                                      "Type even if the program is blocked (it may answer its dialog)."),
      json::field<&SendParams::only_if>("if", P::Optional, E::Always,
                                        "Only type if the status is exactly this."),
      json::field<&SendParams::wait>("wait", P::Default, E::Always,
                                     "Then wait for the turn this send started."),
      json::field<&SendParams::timeout>(
          "timeout", P::Optional, E::Always,
          "With wait: seconds before it checks in (default: config, else 180)."),
      json::field<&SendParams::caller>(
          "caller", P::Optional, E::Always,
          "Who is sending (`ZC_TERMINAL_ID`, else the calling process's parent), so a\nbare wait from the same caller waits for this send's turn.")};
  static constexpr auto d = json::record<SendParams>("SendParams", fields);
  return d;
}

// `keys` holds key names, whereas `text` in `SendParams` is pasted and then submitted with Enter.
// Text meant literally belongs there: here `enter` names the key and not five letters.
const json::Record& declaration(json::Of<KeysParams>) {
  static constexpr json::Field fields[]{
      json::field<&KeysParams::terminal>("terminal", P::Required, E::Always,
                                         "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&KeysParams::caller>("caller", P::Optional, E::Always, ""),
      json::field<&KeysParams::keys>("keys", P::Required, E::Always,
                                     "Key names: enter, esc, tab, up, ctrl+c, alt+x, f5, a, ...")};
  static constexpr auto d = json::record<KeysParams>("KeysParams", fields);
  return d;
}

// The 10 seconds are stated in the description and not set by the declaration. Whoever changes the
// default where it is applied has to change this text too, or the API description will disagree
// with the behaviour. The same holds for the other defaults quoted in these records.
const json::Record& declaration(json::Of<InterruptParams>) {
  static constexpr json::Field fields[]{
      json::field<&InterruptParams::terminal>("terminal", P::Required, E::Always,
                                              "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&InterruptParams::timeout>("timeout", P::Optional, E::Always,
                                             "Seconds to watch for an effect (default 10).")};
  static constexpr auto d = json::record<InterruptParams>("InterruptParams", fields);
  return d;
}

// `terminal` is Optional here, unlike in the send, keys and read records, because a wait on
// `children` can fall back to the caller as the parent. The record therefore accepts params with
// neither `terminal` nor `caller`, and the code behind it has to settle whom to wait for.
const json::Record& declaration(json::Of<WaitParams>) {
  static constexpr json::Field fields[]{
      json::field<&WaitParams::terminal>(
          "terminal", P::Optional, E::Always,
          "The terminal; with `children`, whose children (default: the caller)."),
      json::field<&WaitParams::children>(
          "children", P::Optional, E::Always,
          "Wait on children instead: all = until none is working, any = next news or a message to you.\n\n`all`: until none of the children is working (one that hasn't reported\nyet counts as working). `any`: the parent's unseen news (a turn ended, it\nblocked, it hit an error, it exited), else the next child to stop working; for the parent\nitself, also a message typed into it while it worked (reason `message`).\nA child with a sent launch task counts as working until its turn advances\npast delivery, or it reports done, blocked, error, or exits. Startup idle\ndoes not complete that task in either mode. Without a launch task, idle\nstill counts as stopped."),
      json::field<&WaitParams::output>(
          "output", P::Optional, E::Always,
          "For programs, not agents: end when its output contains this text (plain\ntext, escape sequences stripped), even text printed before the wait began.\nOutput counts from the latest of: the program's start, the last text or\nkeys typed into it (a send, keys, a first message, a note), the end of the\ntext the caller's last output wait on it matched. Blocked, error or exit\nend it too."),
      json::field<&WaitParams::timeout>(
          "timeout", P::Optional, E::Always,
          "Seconds before it checks in (default: config `wait_timeout`, else 180)."),
      json::field<&WaitParams::caller>("caller", P::Optional, E::Always, "See `terminal.send`.")};
  static constexpr auto d = json::record<WaitParams>("WaitParams", fields);
  return d;
}

// The 8 MB limit counts raw bytes, but `data` travels as base64, which writes 4 characters for
// every 3 bytes. A full 8 MB file is thus about 10.7 MB of text, and a limit on message size has
// to leave room for that. The declaration states the limit in words and does not check it.
const json::Record& declaration(json::Of<PutParams>) {
  static constexpr json::Field fields[]{
      json::field<&PutParams::terminal>("terminal", P::Required, E::Always,
                                        "The terminal: `t7`, a name, or `machine/t7`."),
      json::field<&PutParams::name>(
          "name", P::Required, E::Always,
          "The file's name, kept so `.png` stays `.png` (CLI: the local file to send)."),
      json::field<&PutParams::data>("data", P::Required, E::Always, "Its bytes, base64; at most 8 MB raw.")};
  static constexpr auto d = json::record<PutParams>("PutParams", fields);
  return d;
}

// Much like `RunParams`, but the marks differ for fields of the same name: `argv` is NotEmpty here
// and Always there, and `cwd` is Default with Some here and Optional with Always there. Rows
// cannot be copied between the two without checking them. The 600 second ceiling and the 8 MB
// limit are description text, with no bound set on the fields.
const json::Record& declaration(json::Of<ExecParams>) {
  static constexpr json::Field fields[]{
      json::field<&ExecParams::argv>("argv", P::Default, E::NotEmpty,
                                     "Program and arguments, run as given (no shell)."),
      json::field<&ExecParams::line>(
          "line", P::Default, E::Some,
          "A shell line instead of argv, run by that machine's shell (`sh -c`;\nWindows `%COMSPEC% /d /s /c`). The CLI sends one string with spaces or\nshell signs as a line."),
      json::field<&ExecParams::on>("on", P::Default, E::Some,
                                   "Run it on another machine (see `zc machine ls`)."),
      json::field<&ExecParams::cwd>(
          "cwd", P::Default, E::Some,
          "Working directory (default: where zc runs; through the API, the core's;\nwith --on, that machine's home)."),
      json::field<&ExecParams::env>("env", P::Default, E::Always,
                                    "Set on top of the core's environment, key=value (repeatable)."),
      json::field<&ExecParams::timeout>(
          "timeout", P::Default, E::Some,
          "Seconds before it and everything it started are ended (default 60, at most 600)."),
      json::field<&ExecParams::input>(
          "input", P::Default, E::Some,
          "Bytes for its stdin, base64, at most 8 MB raw (without: stdin is closed).")};
  static constexpr auto d = json::record<ExecParams>("ExecParams", fields);
  return d;
}

// The shared part of the file calls: the read, write and edit records flatten it into themselves,
// so `path`, `on` and `cwd` sit beside their own keys instead of in a nested object. A field added
// here appears in all three calls, and its key must not match one of theirs, because `read_params`
// hands a shared key to the other record.
const json::Record& declaration(json::Of<FileAt>) {
  static constexpr json::Field fields[]{
      json::field<&FileAt::path>("path", P::Required, E::Always, "The file: absolute, or from `cwd`."),
      json::field<&FileAt::on>("on", P::Optional, E::Some, "On another machine (see `zc machine ls`)."),
      json::field<&FileAt::cwd>(
          "cwd", P::Optional, E::Some,
          "Where a relative path starts (default: where zc runs; through the API,\nthe core's; with --on, that machine's home).")};
  static constexpr auto d = json::record<FileAt>("FileAt", fields, {.doc = "A file here or on a machine."});
  return d;
}

const json::Record& declaration(json::Of<FileReadParams>) {
  static constexpr json::Field fields[]{
      json::field<&FileReadParams::offset>("offset", P::Optional, E::Some, "The first line to give, from 1."),
      json::field<&FileReadParams::limit>("limit", P::Optional, E::Some,
                                          "At most this many lines (default: all, up to 8 MB).")};
  // `flatten` takes the function `record_of<FileAt>` itself and does not call it. A function's
  // address is a compile-time constant, so `d` can stay constexpr without needing the other
  // record's value while it is being built.
  static constexpr auto d =
      json::record<FileReadParams>("FileReadParams", fields, {.flatten = json::record_of<FileAt>});
  return d;
}

// `data` is Required, so emptying a file takes an explicit empty string; a request that forgot its
// content is not the same thing. The limit applies to the decoded bytes.
const json::Record& declaration(json::Of<FileWriteParams>) {
  static constexpr json::Field fields[]{json::field<&FileWriteParams::data>(
      "data", P::Required, E::Always, "Its new content, base64, at most 8 MB raw (CLI: what is piped in).")};
  static constexpr auto d =
      json::record<FileWriteParams>("FileWriteParams", fields, {.flatten = json::record_of<FileAt>});
  return d;
}

// `new` is a C++ keyword, hence the members `old_text` and `new_text` behind the keys `old` and
// `new`. By the description each `old` is matched against the file as it was: with content `a b`,
// the edits `a` to `b` and `b` to `c` give `b c`, since the `b` made by the first edit is not
// counted for the second.
const json::Record& declaration(json::Of<Edit>) {
  static constexpr json::Field fields[]{
      json::field<&Edit::old_text>("old", P::Required, E::Always,
                                   "Exact text, found exactly once in the file as it was."),
      json::field<&Edit::new_text>("new", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Edit>("Edit", fields);
  return d;
}

// The edits travel as one list because they succeed or fail together. Sending them as separate
// calls would lose that, and later calls would be matched against an already changed file.
const json::Record& declaration(json::Of<FileEditParams>) {
  static constexpr json::Field fields[]{json::field<&FileEditParams::edits>(
      "edits", P::Required, E::Always, "Replacements, all made or none (CLI: --old/--new pairs).")};
  static constexpr auto d =
      json::record<FileEditParams>("FileEditParams", fields, {.flatten = json::record_of<FileAt>});
  return d;
}

// `on` is a field of its own here, so unlike a terminal address the document name carries no
// `machine/` prefix.
const json::Record& declaration(json::Of<DocGetParams>) {
  static constexpr json::Field fields[]{
      json::field<&DocGetParams::name>("name", P::Required, E::Always,
                                       "Document name, using the terminal name rules."),
      json::field<&DocGetParams::on>("on", P::Optional, E::Always,
                                     "Another machine; omitted for this core.")};
  static constexpr auto d = json::record<DocGetParams>("DocGetParams", fields);
  return d;
}

// `value` is Required although null is a legal value, because null has a meaning of its own: it
// deletes the document. `version` is Required too, so a writer has to state which version it saw.
// For example, a first write sends 0, and a later one sends what `doc.get` last returned.
const json::Record& declaration(json::Of<DocSetParams>) {
  static constexpr json::Field fields[]{
      json::field<&DocSetParams::name>("name", P::Required, E::Always, ""),
      json::field<&DocSetParams::value>("value", P::Required, E::Always,
                                        "Any JSON value, at most 1 MiB when serialized; null deletes it."),
      json::field<&DocSetParams::version>("version", P::Required, E::Always,
                                          "Current version from doc.get; zero for a name never written."),
      json::field<&DocSetParams::on>("on", P::Optional, E::Always, "")};
  static constexpr auto d = json::record<DocSetParams>("DocSetParams", fields);
  return d;
}

// No field is Required, so a subscription without filters is valid. `children_of` names the
// parent, while `terminal` names the watched terminal itself.
const json::Record& declaration(json::Of<SubscribeParams>) {
  static constexpr json::Field fields[]{
      json::field<&SubscribeParams::terminal>("terminal", P::Optional, E::Always, "Only this terminal."),
      json::field<&SubscribeParams::children_of>("children_of", P::Optional, E::Always,
                                                 "Only children of this terminal."),
      json::field<&SubscribeParams::labels>("labels", P::Default, E::Always,
                                            "Only terminals carrying all of these labels (repeatable).")};
  static constexpr auto d = json::record<SubscribeParams>("SubscribeParams", fields);
  return d;
}

// `target` and `via` are two ways to reach the machine, and neither is Required, so the record
// also reads when both are absent. That `via` needs a name is likewise stated in words while
// `name` stays Optional. Code that adds the machine has to enforce both rules.
const json::Record& declaration(json::Of<MachineAddParams>) {
  static constexpr json::Field fields[]{
      json::field<&MachineAddParams::target>(
          "target", P::Default, E::Some,
          "How ssh reaches it: `vps`, `ops@10.0.0.7`, `ops@10.0.0.7:2222`, a Host from ~/.ssh/config."),
      json::field<&MachineAddParams::via>(
          "via", P::Default, E::Some,
          "Reach it with this command instead of ssh: it is given a shell line to\nrun there as its last argument, "
          "like ssh (`ssh -p 2222 -i key user@ip`,\n`fly ssh console -a app --pty=false -C`). It must pass bytes "
          "both ways\nuntouched and ask nothing. Needs --name."),
      json::field<&MachineAddParams::temporary>(
          "temporary", P::Default, E::Always,
          "Mark it short-lived (a sandbox for a task), so clients can show it apart\nfrom machines that stay. zc treats it like any other; remove it with\n`zc machine rm`."),
      json::field<&MachineAddParams::name>("name", P::Optional, E::Always,
                                           "What to call it here (default: the target's host)."),
      json::field<&MachineAddParams::session>("session", P::Optional, E::Always,
                                              "The zc session on that machine (default: its default).")};
  static constexpr auto d = json::record<MachineAddParams>("MachineAddParams", fields);
  return d;
}

const json::Record& declaration(json::Of<MachineParams>) {
  static constexpr json::Field fields[]{
      json::field<&MachineParams::machine>("machine", P::Required, E::Always, "The machine's name.")};
  static constexpr auto d = json::record<MachineParams>("MachineParams", fields);
  return d;
}

// Both names are Required. Terminal addresses contain the machine's name, so after renaming `a` to
// `b`, `a/t7` stops working and callers have to use `b/t7`.
const json::Record& declaration(json::Of<MachineRenameParams>) {
  static constexpr json::Field fields[]{
      json::field<&MachineRenameParams::machine>("machine", P::Required, E::Always,
                                                 "The machine's name now."),
      json::field<&MachineRenameParams::new_name>("new_name", P::Required, E::Always,
                                                  "Its new name. Addresses with the old one stop working.")};
  static constexpr auto d = json::record<MachineRenameParams>("MachineRenameParams", fields);
  return d;
}

// Fills `record`, and `at` too for the file calls, from one params value, and returns the refusal
// or nothing. `record` is untyped, so `d` must be the declaration of the very type it points to;
// the compiler cannot check this. Pass `at` for records that flatten `FileAt`, and null otherwise.
// After an error the targets may be partly filled, so the caller must drop them.
std::optional<RpcError> read_params(const json::Record& d, void* record, FileAt* at,
                                    const json::Value& params) {
  // Without a `FileAt` the whole value belongs to one record. Null becomes an empty object, so
  // omitted params pass when nothing is Required and otherwise fail as a missing field, not as a
  // wrong type.
  if (!at) {
    auto e = json::read_value(d, record, params.is_null() ? json::Value::object() : params);
    if (e) return RpcError::invalid_params(std::move(*e));
    return std::nullopt;
  }
  // This type check has to come before the split. An array such as `[1]` has no object to walk, so
  // without the check both halves would stay empty and the caller would hear about a missing field
  // instead of a wrong type. The message names the caller's record, for example `struct
  // FileReadParams`, and not `FileAt`.
  if (!params.is_null() && !params.is_object())
    return RpcError::invalid_params(
        json::invalid_type(json::describe(params), "struct " + std::string(d.name)));
  // Splits the keys by owner. For a file read, `{"path": "a.txt", "offset": 5}` gives `own` the
  // `offset` and `rest` the `path`. A key that `d` does not know also goes to `rest`, so an
  // unknown key is judged by the `FileAt` read. Null params leave both halves empty. Values are
  // copied because `params` is const.
  json::Object own, rest;
  if (const json::Object* o = params.get_object())
    for (const auto& [k, v] : *o) (d.find(k) ? own : rest).emplace(k, v);
  // The method's own fields are read first, so when both halves are wrong the caller is told about
  // this one.
  if (auto e = json::read_value(d, record, json::Value(std::move(own))))
    return RpcError::invalid_params(std::move(*e));
  // By now `record` is already filled, and a refusal here does not undo that. Null params reach
  // this point with an empty `rest`, which lacks the Required `path`.
  if (auto e = json::read_value(json::record_of<FileAt>(), at, json::Value(std::move(rest))))
    return RpcError::invalid_params(std::move(*e));
  return std::nullopt;
}

// Reads the list leniently, unlike `read_params`: a missing or malformed `features` means no
// features and is not an error. The names are copied in their order, duplicates included, so the
// result does not depend on `hello` staying alive.
std::vector<std::string> hello_features(const json::Value& hello) {
  std::vector<std::string> out;
  const json::Value* f = hello.find("features");
  // A missing key and a value of another type end the same way, and the test guards the `as_array`
  // call below.
  if (!f || !f->is_array()) return out;
  // Items that are not strings are skipped one by one, so `["a", 3, "b"]` gives `a` and `b` and
  // one odd entry does not cost the others.
  for (const json::Value& item : f->as_array())
    if (const std::string* s = item.get_string()) out.push_back(*s);
  return out;
}

}  // namespace zc::api
