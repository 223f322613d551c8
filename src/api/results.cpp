// The declarations of the result records, and the results built by hand.
#include "api/types.hpp"

#include "json/codec.hpp"

namespace zc::api {

using P = json::Presence;
using E = json::Emit;

// The unnamed parameter carries no data: its type alone picks the overload, which is how each
// record here gets its description. not_started_wait in resume.cpp builds this same shape by hand
// and leaves out only `from`, so a Required member added here has to be set there too.
const json::Record& declaration(json::Of<WaitResult>) {
  // Each entry ties a member pointer to a separate string, the name used in JSON. Renaming the C++
  // member leaves the messages as they are, while changing the string changes what the other side
  // has to read.
  static constexpr json::Field fields[]{
      // `ended` false does not say why the wait came back: a timeout gives it, and so does
      // not_started_wait. `reason` is what tells the two apart, so a caller has to read both.
      json::field<&WaitResult::terminal>("terminal", P::Required, E::Always, ""),
      json::field<&WaitResult::ended>("ended", P::Required, E::Always,
                                      "False on timeout: a check-in, the terminal is still running."),
      json::field<&WaitResult::reason>(
          "reason", P::Required, E::Always,
          "status, exit (including program loss in a kept terminal), output, timeout,\nor not_started (after a send: it did not start working; a plain wait\nstill follows that send's turn); with\n`children`: children; message (someone messaged the waiter, any\nwait); for each child in `children`: status, exit, or running (still\nworking)."),
      json::field<&WaitResult::status>(
          "status", P::Optional, E::Always,
          "The exact word the program reported (current word on timeout or output)."),
      json::field<&WaitResult::turn>("turn", P::Required, E::Always, ""),
      json::field<&WaitResult::exit_code>("exit_code", P::Optional, E::Always, ""),
      json::field<&WaitResult::signal>("signal", P::Optional, E::Always, ""),
      json::field<&WaitResult::children>("children", P::Required, E::Always,
                                         "With `children`: one result per child it reports on."),
      json::field<&WaitResult::from>(
          "from", P::Default, E::Some,
          "With a message: the sender's address (the text is already in your input);\nnull when a person sent it.")};
  // Static storage is what lets the function return a reference: without it the record would be
  // gone when the call returns. Being constexpr, it is built at compile time, so no first call has
  // to set it up.
  static constexpr auto d = json::record<WaitResult>("WaitResult", fields);
  return d;
}

// Each of the six members is Required with E::Always, so the answer keeps one shape whether or not
// the connection is framed; `framed` is a member to test, not a sign that others are left out.
const json::Record& declaration(json::Of<HelloResult>) {
  static constexpr json::Field fields[]{
      json::field<&HelloResult::generation>("generation", P::Required, E::Always, ""),
      json::field<&HelloResult::version>("version", P::Required, E::Always, ""),
      json::field<&HelloResult::core>("core", P::Required, E::Always, ""),
      json::field<&HelloResult::framed>("framed", P::Required, E::Always, ""),
      json::field<&HelloResult::methods>("methods", P::Required, E::Always, ""),
      json::field<&HelloResult::features>("features", P::Required, E::Always, "")};
  static constexpr auto d = json::record<HelloResult>("HelloResult", fields);
  return d;
}

// Several holders can be alive at once, because one from another build keeps its terminals until
// they end. `current` separates those that take new terminals from those that drain, and
// `terminals` shows how much a draining one still has to run.
const json::Record& declaration(json::Of<HolderInfo>) {
  static constexpr json::Field fields[]{
      json::field<&HolderInfo::pid>("pid", P::Required, E::Always, ""),
      json::field<&HolderInfo::instance>("instance", P::Required, E::Always, ""),
      json::field<&HolderInfo::current>("current", P::Required, E::Always,
                                        "Same build as the core: takes new terminals. Others drain."),
      json::field<&HolderInfo::terminals>("terminals", P::Required, E::Always, "Live terminals it runs.")};
  static constexpr auto d = json::record<HolderInfo>("HolderInfo", fields);
  return d;
}

// `holder` is Optional and `holders` is not: there may be no holder for new terminals to go to,
// and the list is still given. Work that concerns running terminals has to go through `holders`,
// since older ones are not named by `holder`.
const json::Record& declaration(json::Of<StatusResult>) {
  static constexpr json::Field fields[]{
      // A null `installed_by` is an answer in itself, a plain install that can be replaced, and
      // must not be read as "not known".
      json::field<&StatusResult::core>("core", P::Required, E::Always, ""),
      json::field<&StatusResult::version>("version", P::Required, E::Always, ""),
      json::field<&StatusResult::pid>("pid", P::Required, E::Always, ""),
      json::field<&StatusResult::uptime_ms>("uptime_ms", P::Required, E::Always, ""),
      json::field<&StatusResult::holder>("holder", P::Optional, E::Always, "The holder new terminals go to."),
      json::field<&StatusResult::holders>(
          "holders", P::Required, E::Always,
          "Every holder: after an update, older ones run their terminals to the end."),
      json::field<&StatusResult::live>("live", P::Required, E::Always, ""),
      json::field<&StatusResult::finished>("finished", P::Required, E::Always, ""),
      json::field<&StatusResult::installed_by>(
          "installed_by", P::Optional, E::Always,
          "The package manager this zc came from (homebrew, nix, mise, or\nsystem package manager): it updates zc, `zc update` won't.\nNull for a replaceable plain install.")};
  static constexpr auto d = json::record<StatusResult>("StatusResult", fields);
  return d;
}

// The answer is an object even for a single member, so another member can be added without
// changing the kind of value a client reads.
const json::Record& declaration(json::Of<StopResult>) {
  static constexpr json::Field fields[]{
      json::field<&StopResult::stopped>("stopped", P::Required, E::Always, "")};
  static constexpr auto d = json::record<StopResult>("StopResult", fields);
  return d;
}

// A type of its own although it has the one-member shape of StopResult, so either can gain members
// without touching the other.
const json::Record& declaration(json::Of<RemoveResult>) {
  static constexpr json::Field fields[]{
      json::field<&RemoveResult::removed>("removed", P::Required, E::Always, "")};
  static constexpr auto d = json::record<RemoveResult>("RemoveResult", fields);
  return d;
}

// Whether text is missing depends on what was asked for, so a caller has to test `complete` and
// not infer it from `how`. `why` is the one member here marked E::Some: it belongs to readings
// that had to stay with the screen.
const json::Record& declaration(json::Of<ReadResult>) {
  static constexpr json::Field fields[]{
      json::field<&ReadResult::text>("text", P::Required, E::Always, ""),
      json::field<&ReadResult::complete>("complete", P::Required, E::Always,
                                         "False when part of what was asked for may be missing."),
      json::field<&ReadResult::how>(
          "how", P::Required, E::Always,
          "\"screen\", \"history\", or \"stitched\" (a full-screen app, read by scrolling it)."),
      json::field<&ReadResult::why>(
          "why", P::Optional, E::Some,
          "Why only the screen: \"working\", \"blocked\" or \"error\" (a full-screen app\nis not scrolled in these states).")};
  static constexpr auto d = json::record<ReadResult>("ReadResult", fields);
  return d;
}

// send_answer in resume.cpp makes the same four members by hand, so the names must agree in both
// places. `started` has three states: true, false, and null when nobody can tell. Reading null as
// false would report a failed start for a program that just doesn't report status.
const json::Record& declaration(json::Of<SendResult>) {
  static constexpr json::Field fields[]{
      json::field<&SendResult::status>(
          "status", P::Optional, E::Always,
          "The program's status word when the text went in (null: it never said)."),
      json::field<&SendResult::turn>("turn", P::Required, E::Always, "The turn when the text went in."),
      json::field<&SendResult::started>(
          "started", P::Optional, E::Always,
          "Whether it went `working` within a few seconds; null when it doesn't\nreport status, so nobody can tell."),
      json::field<&SendResult::wait>("wait", P::Optional, E::Some, "With `wait`: how that turn ended.")};
  static constexpr auto d = json::record<SendResult>("SendResult", fields);
  return d;
}

// The `status` and `turn` pair of SendResult without `started` and `wait`: this answer does not
// say whether the program went to work on the keys.
const json::Record& declaration(json::Of<KeysResult>) {
  static constexpr json::Field fields[]{
      json::field<&KeysResult::status>("status", P::Optional, E::Always, ""),
      json::field<&KeysResult::turn>("turn", P::Required, E::Always, "")};
  static constexpr auto d = json::record<KeysResult>("KeysResult", fields);
  return d;
}

// Sending the key does not prove that the program stopped, so the outcome is a word and not a
// flag. `still_working` and `unknown` come back as ordinary results, and a caller that goes on
// only after a stop has to check for them.
const json::Record& declaration(json::Of<InterruptResult>) {
  static constexpr json::Field fields[]{
      json::field<&InterruptResult::outcome>(
          "outcome", P::Required, E::Always,
          "stopped (left working, or a shell got its prompt back), exited,\nstill_working (no change in time), or unknown (it doesn't report status)."),
      json::field<&InterruptResult::key>("key", P::Required, E::Always,
                                         "The key sent: esc for programs that report status, else ctrl+c.")};
  static constexpr auto d = json::record<InterruptResult>("InterruptResult", fields);
  return d;
}

// The path is only meaningful on the terminal's machine, which may not be the caller's, so a
// client should not open it locally without knowing that they are the same.
const json::Record& declaration(json::Of<PutResult>) {
  static constexpr json::Field fields[]{
      json::field<&PutResult::path>("path", P::Required, E::Always,
                                    "Where it landed, as the terminal's machine sees it."),
      json::field<&PutResult::bytes>("bytes", P::Required, E::Always, "")};
  static constexpr auto d = json::record<PutResult>("PutResult", fields);
  return d;
}

// It has the members of PutResult, but the path is absolute, so it does not depend on the working
// directory of whoever reads it.
const json::Record& declaration(json::Of<FileResult>) {
  static constexpr json::Field fields[]{
      json::field<&FileResult::path>("path", P::Required, E::Always, "The file written, absolute."),
      json::field<&FileResult::bytes>("bytes", P::Required, E::Always, "")};
  static constexpr auto d = json::record<FileResult>("FileResult", fields);
  return d;
}

// `timed_out` and `truncated` are independent: a program can write too much and still finish, or
// run out of time with little written. The output is whole only when both are false. `code` may be
// null, so it can't be compared with zero before that is checked.
const json::Record& declaration(json::Of<ExecResult>) {
  static constexpr json::Field fields[]{
      // The members end in _b64 while the JSON names do not; stdout and stderr are macros in C's
      // standard I/O header. Base64 lets bytes that are not valid text pass through JSON, at four
      // characters for three bytes: 8 MB of output becomes about 10.7 MB.
      json::field<&ExecResult::code>("code", P::Optional, E::Always,
                                     "Its exit code; null when a signal ended it."),
      json::field<&ExecResult::signal>("signal", P::Optional, E::Always, "The signal that ended it (Unix)."),
      json::field<&ExecResult::stdout_b64>("stdout", P::Required, E::Always,
                                           "What it wrote, base64: the first 8 MB."),
      json::field<&ExecResult::stderr_b64>("stderr", P::Required, E::Always,
                                           "What it wrote, base64: the first 1 MB."),
      json::field<&ExecResult::truncated>("truncated", P::Required, E::Always,
                                          "It wrote more than was kept (it still ran to its end)."),
      json::field<&ExecResult::timed_out>(
          "timed_out", P::Required, E::Always,
          "It ran out of time and was ended: the output is what came so far."),
      json::field<&ExecResult::ms>("ms", P::Required, E::Always, "How long it ran, in milliseconds.")};
  static constexpr auto d = json::record<ExecResult>("ExecResult", fields);
  return d;
}

// The range includes both ends: `first` 3 and `last` 7 are five lines, while `first` 3 and `last`
// 2 are none. `lines` counts the whole file and not the part returned, so `last` below `lines`
// means that more follows.
const json::Record& declaration(json::Of<FileReadResult>) {
  static constexpr json::Field fields[]{
      json::field<&FileReadResult::text>("text", P::Required, E::Always,
                                         "The lines as they are in the file, line ends kept."),
      json::field<&FileReadResult::first>("first", P::Required, E::Always,
                                          "The first and last line given (last < first: none)."),
      json::field<&FileReadResult::last>("last", P::Required, E::Always, ""),
      json::field<&FileReadResult::lines>("lines", P::Required, E::Always, "Lines in the file.")};
  static constexpr auto d = json::record<FileReadResult>("FileReadResult", fields);
  return d;
}

// It is `version` that tells a document never written, at zero, from a deleted one, which keeps
// the version it had. Looking at `value` alone can't be relied on for that.
const json::Record& declaration(json::Of<DocGetResult>) {
  static constexpr json::Field fields[]{
      json::field<&DocGetResult::value>("value", P::Required, E::Always, ""),
      json::field<&DocGetResult::version>("version", P::Required, E::Always,
                                          "Zero when never written. Deletions retain their version.")};
  static constexpr auto d = json::record<DocGetResult>("DocGetResult", fields);
  return d;
}

// Only the version comes back, under the same name as in DocGetResult, and not the value, which
// the caller has just sent.
const json::Record& declaration(json::Of<DocSetResult>) {
  static constexpr json::Field fields[]{
      json::field<&DocSetResult::version>("version", P::Required, E::Always, "")};
  static constexpr auto d = json::record<DocSetResult>("DocSetResult", fields);
  return d;
}

// A template file that can't be used still gets an entry: `error` is set and the other three
// members stay Required. A client has to look at `error` before it offers the command.
const json::Record& declaration(json::Of<TemplateInfo>) {
  static constexpr json::Field fields[]{
      json::field<&TemplateInfo::name>("name", P::Required, E::Always, ""),
      json::field<&TemplateInfo::description>("description", P::Required, E::Always, ""),
      json::field<&TemplateInfo::command>("command", P::Required, E::Always, ""),
      json::field<&TemplateInfo::error>("error", P::Optional, E::Some, "Set when the file can't be used.")};
  static constexpr auto d = json::record<TemplateInfo>("TemplateInfo", fields);
  return d;
}

// The entries include templates whose `error` is set, so the length of the list is not the number
// of usable ones.
const json::Record& declaration(json::Of<TemplatesResult>) {
  static constexpr json::Field fields[]{
      json::field<&TemplatesResult::templates>("templates", P::Required, E::Always, "")};
  static constexpr auto d = json::record<TemplatesResult>("TemplatesResult", fields);
  return d;
}

// `id` is what identifies a machine, since `name` is this core's own choice and can change;
// line_value looks up the link by `id` for that reason. These eight members appear again in
// MachineView, so one added here has to be added there and in line_value to be shown.
const json::Record& declaration(json::Of<Machine>) {
  static constexpr json::Field fields[]{
      json::field<&Machine::name>("name", P::Required, E::Always,
                                  "What this core calls it: `larch` in `larch/t7`."),
      json::field<&Machine::target>("target", P::Required, E::Always,
                                    "How it is reached: an ssh target, or (`via`) a command."),
      json::field<&Machine::via>(
          "via", P::Default, E::Always,
          "`target` is a command that runs a shell line there, given as its last\nargument, like ssh (a provider's own CLI, ssh with its options)."),
      json::field<&Machine::temporary>(
          "temporary", P::Default, E::Always,
          "Short-lived (a sandbox for a task): clients may show it apart from the\nmachines that stay. zc treats it like any other."),
      json::field<&Machine::session>("session", P::Optional, E::Always,
                                     "The zc session there (null: its default)."),
      json::field<&Machine::id>("id", P::Required, E::Always, "The other core's permanent id."),
      json::field<&Machine::host>("host", P::Required, E::Always,
                                  "What that core calls itself (its hostname)."),
      json::field<&Machine::version>("version", P::Required, E::Always, "Its zc version when last seen.")};
  static constexpr auto d = json::record<Machine>("Machine", fields);
  return d;
}

// The two names run in opposite directions. If this core calls the other `larch` and is called
// `oak` by it, `name` is `larch` and `calls_me` is `oak`. Messages join `outbox` at the end and
// leave from the front, or the oldest-first order is lost.
const json::Record& declaration(json::Of<Peer>) {
  static constexpr json::Field fields[]{
      json::field<&Peer::name>("name", P::Required, E::Always,
                               "this core's name for that core: the `name` of its `core` made into a valid "
                               "name, or its core id when that name is taken"),
      json::field<&Peer::calls_me>(
          "calls_me", P::Required, E::Always,
          "what that core calls this one (its `calls_you`; this core's own name when it sent none)"),
      json::field<&Peer::outbox>("outbox", P::Default, E::Always,
                                 "whole JSON-RPC messages waiting for that core, oldest first")};
  static constexpr auto d = json::record<Peer>("Peer", fields);
  return d;
}

// The first eight members repeat Machine with the same names and texts; the last three describe
// the line at this moment and are filled by line_value. `since_ms` and `why` are marked E::Some
// because they have no value while the machine is connected.
const json::Record& declaration(json::Of<MachineView>) {
  static constexpr json::Field fields[]{
      json::field<&MachineView::name>("name", P::Required, E::Always,
                                      "What this core calls it: `larch` in `larch/t7`."),
      json::field<&MachineView::target>("target", P::Required, E::Always,
                                        "How it is reached: an ssh target, or (`via`) a command."),
      json::field<&MachineView::via>(
          "via", P::Default, E::Always,
          "`target` is a command that runs a shell line there, given as its last\nargument, like ssh (a provider's own CLI, ssh with its options)."),
      json::field<&MachineView::temporary>(
          "temporary", P::Default, E::Always,
          "Short-lived (a sandbox for a task): clients may show it apart from the\nmachines that stay. zc treats it like any other."),
      json::field<&MachineView::session>("session", P::Optional, E::Always,
                                         "The zc session there (null: its default)."),
      json::field<&MachineView::id>("id", P::Required, E::Always, "The other core's permanent id."),
      json::field<&MachineView::host>("host", P::Required, E::Always,
                                      "What that core calls itself (its hostname)."),
      json::field<&MachineView::version>("version", P::Required, E::Always, "Its zc version when last seen."),
      json::field<&MachineView::state>("state", P::Required, E::Always,
                                       "connecting, connected, needs_login or unreachable."),
      json::field<&MachineView::since_ms>("since_ms", P::Optional, E::Some,
                                          "Since when it is not connected (ms since the epoch)."),
      json::field<&MachineView::why>("why", P::Optional, E::Some, "")};
  static constexpr auto d = json::record<MachineView>(
      "MachineView", fields,
      {.doc = "A machine as `machine ls` and `ls` show it: its profile and its line now."});
  return d;
}

// Wrapped in an object under the same name, `machines`, that ListResult uses.
const json::Record& declaration(json::Of<MachineListResult>) {
  static constexpr json::Field fields[]{
      json::field<&MachineListResult::machines>("machines", P::Required, E::Always, "")};
  static constexpr auto d = json::record<MachineListResult>("MachineListResult", fields);
  return d;
}

// first_address in resume.cpp finds a run by reading `terminals` and then `address` of its first
// entry, so renaming this member would break resuming. `hidden_finished` is a count: with three
// running terminals and two finished ones left out, it is 2.
const json::Record& declaration(json::Of<ListResult>) {
  static constexpr json::Field fields[]{
      // `machines` has E::NotEmpty, unlike the two members before it, so a client should take a
      // missing list as no machines. A machine that is not connected adds no terminals and shows
      // up only there.
      json::field<&ListResult::terminals>(
          "terminals", P::Required, E::Always,
          "This machine's terminals, then each connected machine's (`machine/t7`)."),
      json::field<&ListResult::hidden_finished>("hidden_finished", P::Required, E::Always,
                                                "Finished terminals left out (see `all`)."),
      json::field<&ListResult::machines>(
          "machines", P::Required, E::NotEmpty,
          "Machines added here and their lines: one that is not connected is\nlisted here, not waited on.")};
  static constexpr auto d = json::record<ListResult>("ListResult", fields);
  return d;
}

// A snapshot with `seq` 40 already contains event 40: skip it and apply 41, or a change is taken
// twice. `channel` is Optional because in plain mode the events use the connection itself, which
// then can't carry further requests.
const json::Record& declaration(json::Of<SubscribeResult>) {
  static constexpr json::Field fields[]{
      json::field<&SubscribeResult::seq>(
          "seq", P::Required, E::Always,
          "Events after this sequence follow. After a `missed` snapshot, ignore\nevents whose seq is not above the snapshot's."),
      json::field<&SubscribeResult::terminals>(
          "terminals", P::Required, E::Always,
          "Matching terminals here and on connected machines (`machine/t7`)."),
      json::field<&SubscribeResult::channel>(
          "channel", P::Optional, E::Always,
          "Framed mode: the channel events arrive on (JSON lines, with credit).\nPlain mode: none; this connection now carries only notifications.")};
  static constexpr auto d = json::record<SubscribeResult>("SubscribeResult", fields);
  return d;
}

// `channel` is Required here, unlike in SubscribeResult, because an attach has no plain mode to
// fall back on. Both flags speak for the entire path, so a single hop without the feature is
// enough to make them untrue.
const json::Record& declaration(json::Of<AttachResult>) {
  static constexpr json::Field fields[]{
      json::field<&AttachResult::channel>(
          "channel", P::Required, E::Always,
          "Stream channel: first paint, then live bytes. Send keys as DATA on it;\nRESIZE, FOCUS, FACTS, CREDIT and CLOSE frames control it."),
      json::field<&AttachResult::terminal>("terminal", P::Required, E::Always, ""),
      json::field<&AttachResult::resize_notifications>(
          "resize_notifications", P::Required, E::Always,
          "True only when the entire path sends RESIZE before replacement paints.\nFalse or absent means the observer must track size changes separately."),
      json::field<&AttachResult::automatic_input>(
          "automatic_input", P::Required, E::Always,
          "The entire attach path accepts AUTOMATIC_INPUT (kind 6). Absent means use DATA.")};
  static constexpr auto d = json::record<AttachResult>("AttachResult", fields);
  return d;
}

// Joins a machine's stored profile with the state of its line. Needs_login gives `since_ms`
// without `why`, unreachable gives both, and connecting or connected gives neither.
MachineView line_value(const Machine& m, const std::map<std::string, LinkState>& links) {
  // The values are matched by position, so they must follow the order in which MachineView
  // declares its members: eight from the profile, then the state, `since_ms` and `why`. Two
  // neighbouring texts swapped here would still compile.
  MachineView v{
      m.name, m.target, m.via, m.temporary, m.session, m.id, m.host, m.version, LinkKind::Connecting, {}, {}};
  // Keyed by core id, so a rename keeps the machine's line.
  auto it = links.find(m.id);
  // A machine with no entry in `links` yet is shown as connecting, with no time and no reason.
  if (it == links.end()) return v;
  const LinkState& l = it->second;
  v.state = l.kind;
  // LinkState may hold a time in these two states as well, but `since_ms` means "not connected
  // since", so passing it on would mislead.
  if (l.kind != LinkKind::Connecting && l.kind != LinkKind::Connected) v.since_ms = l.since_ms;
  // The reason is passed on for unreachable alone; in other states a text in LinkState is not
  // shown.
  if (l.kind == LinkKind::Unreachable) v.why = l.why;
  return v;
}

// Puts the terminal's own members at the top level and adds the run's extras beside them, not
// around them. run_answer in resume.cpp makes the same flat shape from a view when a run is
// resumed, so `wait` and `output` must keep the same names in both.
json::Value RunResult::to_value() const {
  json::Value out = json::Value::object();
  // The members are copied, as the method is const and leaves the terminal as it was. A value that
  // is not an object adds nothing, and the result then holds only the extras.
  if (const json::Object* o = terminal.value.get_object())
    for (const auto& [k, v] : *o) out.set(k, v);
  if (first_message) out.set("first_message", json::record_value(*first_message));
  if (wait) out.set("wait", json::record_value(*wait));
  // The test is for presence and not for length, so an output that was read and found empty is
  // still written as an empty text.
  if (output) out.set("output", *output);
  return out;
}

}  // namespace zc::api
