// The parameter and result records of the API methods, each declared once (see record.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/record.hpp"

namespace zc::api {

using P = Presence;
using E = Emit;
using OptText = std::optional<std::string>;

// ---- Records kept inside a terminal ---------------------------------------------------------

// What became of a template launch's first message.
struct FirstMessage {
  bool sent = false;
  std::optional<bool> started;  // none: undetermined
  OptText reason;
  std::optional<uint64_t> turn;
  friend bool operator==(const FirstMessage&, const FirstMessage&) = default;
};
template <> struct Describe<FirstMessage> {
  static constexpr std::string_view name = "FirstMessage";
  static constexpr auto fields = std::make_tuple(
      field("sent", &FirstMessage::sent, P::Required, E::Always, ""),
      field("started", &FirstMessage::started, P::Optional, E::Some,
            "Whether the agent started working on it (see terminal.send)."),
      field("reason", &FirstMessage::reason, P::Optional, E::Some, "Why it was not sent."),
      field("turn", &FirstMessage::turn, P::Optional, E::Some, "The turn when it went in (see terminal.send)."));
};

// The process in the foreground of a terminal and where it works.
struct Foreground {
  int32_t pid = 0;
  std::string name;
  std::vector<std::string> argv;
  std::string cwd;
  friend bool operator==(const Foreground&, const Foreground&) = default;
};
template <> struct Describe<Foreground> {
  static constexpr std::string_view name = "Foreground";
  static constexpr auto fields = std::make_tuple(
      field("pid", &Foreground::pid, P::Required, E::Always, "The foreground process group's leader."),
      field("name", &Foreground::name, P::Required, E::Always, "Its name as the OS has it (`node`, `vim`, `sh`)."),
      field("argv", &Foreground::argv, P::Required, E::Always, ""),
      field("cwd", &Foreground::cwd, P::Required, E::Always, "Its working directory now (resolved by the OS)."));
};

// ---- hello and the methods without parameters -----------------------------------------------

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
template <> struct Describe<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple<>();
};

struct CoreInfo {
  std::string id;
  std::string name;
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};
template <> struct Describe<CoreInfo> {
  static constexpr std::string_view name = "CoreInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &CoreInfo::id, P::Required, E::Always, "Permanent random id, reset only when state is wiped."),
      field("name", &CoreInfo::name, P::Required, E::Always, "Display name, the hostname by default."));
};

struct HelloParams {
  std::optional<uint32_t> generation;
  bool framed = false;
  std::optional<CoreInfo> core;
  OptText calls_you;
  std::vector<std::string> features;
  friend bool operator==(const HelloParams&, const HelloParams&) = default;
};
template <> struct Describe<HelloParams> {
  static constexpr std::string_view name = "HelloParams";
  static constexpr auto fields = std::make_tuple(
      field("generation", &HelloParams::generation, P::Optional, E::Always, "Protocol generation the caller speaks."),
      field("framed", &HelloParams::framed, P::Default, E::Always, "Switch this connection to framed mode after the reply."),
      field("core", &HelloParams::core, P::Optional, E::Always, "Another core dialing in: who it is. Its terminals may then be parents\nof terminals here, and hear from them."),
      field("calls_you", &HelloParams::calls_you, P::Optional, E::Always, "What that core calls this one (`larch`), so news about `t7` reaches it as `larch/t7`."),
      field("features", &HelloParams::features, P::Default, E::Always, "Features supported by a core dialing in, including relaying size notifications."));
};

// The feature words of a hello object, read leniently (unlike HelloParams): the string items of
// its `features` array in order, duplicates kept; anything else gives no words. The shared state
// of a link between two cores starts from these.
std::vector<std::string> hello_features(const json::Value& hello);

// ---- Terminal selection ------------------------------------------------------------------------

struct TerminalParams {
  std::string terminal;
  OptText caller;
  friend bool operator==(const TerminalParams&, const TerminalParams&) = default;
};
template <> struct Describe<TerminalParams> {
  static constexpr std::string_view name = "TerminalParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &TerminalParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("caller", &TerminalParams::caller, P::Optional, E::Always, "Who is calling; a parent looking at its child has seen its news."));
};

struct KeepParams {
  std::string terminal;
  bool keep = false;
  friend bool operator==(const KeepParams&, const KeepParams&) = default;
};
template <> struct Describe<KeepParams> {
  static constexpr std::string_view name = "KeepParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &KeepParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("keep", &KeepParams::keep, P::Required, E::Always, "Keep this live terminal after loss. Existing streams end with the loss reason; reattach after `restarted`."));
};

struct LabelParams {
  std::string terminal;
  TextMap labels;
  friend bool operator==(const LabelParams&, const LabelParams&) = default;
};
template <> struct Describe<LabelParams> {
  static constexpr std::string_view name = "LabelParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &LabelParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("labels", &LabelParams::labels, P::Required, E::Always, "Labels to set, key=value; `key=` removes one."));
};

struct ReadParams {
  std::string terminal;
  OptText caller;
  Usize lines;
  friend bool operator==(const ReadParams&, const ReadParams&) = default;
};
template <> struct Describe<ReadParams> {
  static constexpr std::string_view name = "ReadParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &ReadParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("caller", &ReadParams::caller, P::Optional, E::Always, ""),
      field("lines", &ReadParams::lines, P::Default, E::Always, "Lines of history above the screen."));
};

struct ListParams {
  bool all = false;
  TextMap labels;
  // Both keys, always; labels as an object.
  json::Value to_value() const;
  friend bool operator==(const ListParams&, const ListParams&) = default;
};
template <> struct Describe<ListParams> {
  static constexpr std::string_view name = "ListParams";
  static constexpr auto fields = std::make_tuple(
      field("all", &ListParams::all, P::Default, E::Always, "Include finished terminals."),
      field("labels", &ListParams::labels, P::Default, E::Always, "Only terminals carrying all of these labels (repeatable)."));
};

// ---- Run and attach ------------------------------------------------------------------------------

struct InitialSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const InitialSize&, const InitialSize&) = default;
};
template <> struct Describe<InitialSize> {
  static constexpr std::string_view name = "InitialSize";
  static constexpr uint64_t minimum = 1;  // a run refuses 0 cells
  static constexpr auto fields = std::make_tuple(
      field("cols", &InitialSize::cols, P::Required, E::Always, "Initial terminal width in columns (at least 1)."),
      field("rows", &InitialSize::rows, P::Required, E::Always, "Initial terminal height in rows (at least 1)."));
};

// A viewer's own terminal: colours as "#rrggbb" and the cell size in pixels.
struct Display {
  OptText fg;
  OptText bg;
  OptText cursor;
  std::optional<std::array<uint32_t, 2>> cell;
  friend bool operator==(const Display&, const Display&) = default;
};
template <> struct Describe<Display> {
  static constexpr std::string_view name = "Display";
  static constexpr std::string_view doc = "What a viewer's own terminal looks like, reported by the client.";
  static constexpr auto fields = std::make_tuple(
      field("fg", &Display::fg, P::Optional, E::Always, "Default foreground as `#rrggbb`."),
      field("bg", &Display::bg, P::Optional, E::Always, "Default background as `#rrggbb`."),
      field("cursor", &Display::cursor, P::Optional, E::Always, "Cursor color as `#rrggbb`."),
      field("cell", &Display::cell, P::Optional, E::Always, "Cell size in pixels: `[width, height]`."));
};

struct RunParams {
  std::vector<std::string> argv;
  OptText line;
  std::optional<InitialSize> size;
  std::optional<Display> display;
  OptText name;
  OptText cwd;
  OptText on;
  TextMap env;
  TextMap labels;
  OptText parent;
  bool no_parent = false;
  bool no_notify = false;
  bool outlive_parent = false;
  bool die_with_parent = false;
  bool rm = false;
  bool keep = false;
  bool wait = false;
  std::optional<double> timeout;
  OptText caller;
  bool bg = false;  // command line only; never in JSON
  friend bool operator==(const RunParams&, const RunParams&) = default;
};
template <> struct Describe<RunParams> {
  static constexpr std::string_view name = "RunParams";
  static constexpr auto fields = std::make_tuple(
      field("argv", &RunParams::argv, P::Default, E::Always, "Program and arguments, or a template name and its task. With neither\nargv nor line: that machine's own shell."),
      field("line", &RunParams::line, P::Default, E::Some, "A shell line instead of argv, run by that machine's shell (`sh -c`;\nWindows `%COMSPEC% /d /s /c`). The CLI sends one string with spaces or\nshell signs as a line."),
      field("size", &RunParams::size, P::Default, E::Some, "Initial size before the program starts. Omitted: the configured\nheadless size (default 200 columns by 120 rows). Later viewers resize normally."),
      field("display", &RunParams::display, P::Default, E::Some, "The caller's colors and cell size, answering the program's display queries\nfrom its start. Omitted: the emulator's defaults until a viewer attaches."),
      field("name", &RunParams::name, P::Optional, E::Always, "Name, unique among live terminals: 1-32 of a-z 0-9 - _ ."),
      field("cwd", &RunParams::cwd, P::Optional, E::Always, "Working directory (default: where zc runs; through the API, the core's;\nwith --on, that machine's home)."),
      field("on", &RunParams::on, P::Default, E::Some, "Run it on another machine (see `zc machine ls`); its address is `machine/t7`."),
      field("env", &RunParams::env, P::Default, E::Always, "Set on top of the core's environment. Clients pass their terminal\nidentity here (TERM, TERM_PROGRAM, COLORTERM)."),
      field("labels", &RunParams::labels, P::Default, E::Always, "Labels, key=value (repeatable)."),
      field("parent", &RunParams::parent, P::Optional, E::Always, "Parent terminal (default: the terminal it is started from)."),
      field("no_parent", &RunParams::no_parent, P::Default, E::Always, "No parent, even when started from a terminal."),
      field("no_notify", &RunParams::no_notify, P::Default, E::Always, "Don't type notes about it into its parent."),
      field("outlive_parent", &RunParams::outlive_parent, P::Default, E::Always, "Keep it running when its parent's program ends (by default it ends too)."),
      field("die_with_parent", &RunParams::die_with_parent, P::Default, E::Always, "Ignored: children end with their parent unless `outlive_parent`."),
      field("rm", &RunParams::rm, P::Default, E::Always, "Remove it right after it exits (once a waiting parent has the exit code)."),
      field("keep", &RunParams::keep, P::Default, E::Always, "Replace lost programs with a shell in place, never re-run the original command."),
      field("wait", &RunParams::wait, P::Default, E::Always, "Then wait until it is not working, like `terminal.wait`, and return its\noutput (the CLI waits unless --bg)."),
      field("timeout", &RunParams::timeout, P::Optional, E::Always, "Seconds before a wait checks in, leaving it running (default: config\n`wait_timeout`, else 180)."),
      field("caller", &RunParams::caller, P::Optional, E::Always, "Who is calling (`ZC_TERMINAL_ID` inside a terminal)."));
};

struct AttachParams {
  std::string terminal;
  bool observe = false;
  bool resize_notifications = false;
  Usize history;
  uint16_t cols = 0;
  uint16_t rows = 0;
  Display display;
  bool resumed = false;
  OptText caller;
  friend bool operator==(const AttachParams&, const AttachParams&) = default;
};
template <> struct Describe<AttachParams> {
  static constexpr std::string_view name = "AttachParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &AttachParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("observe", &AttachParams::observe, P::Default, E::Always, "Watch only: never type or resize."),
      field("resize_notifications", &AttachParams::resize_notifications, P::Default, E::Always, "Observer understands core-to-viewer RESIZE before replacement paints."),
      field("history", &AttachParams::history, P::Default, E::Always, "Scrollback lines to show first (main screen only)."),
      field("cols", &AttachParams::cols, P::Required, E::Always, "The viewer's size in cells."),
      field("rows", &AttachParams::rows, P::Required, E::Always, ""),
      field("display", &AttachParams::display, P::Default, E::Always, "The viewer's own colors and cell size, used to answer display queries."),
      field("resumed", &AttachParams::resumed, P::Default, E::Always, "Back after a dropped line: sets the size only once active again."),
      field("caller", &AttachParams::caller, P::Default, E::Always, "Who is calling (`ZC_TERMINAL_ID` inside a terminal): never itself."));
};

// ---- Input ---------------------------------------------------------------------------------------

enum class IdleOrWorking : uint8_t { Idle, Working };
template <> struct EnumWords<IdleOrWorking> {
  static constexpr std::string_view name = "IdleOrWorking";
  static constexpr std::array<std::string_view, 2> words{"idle", "working"};
};

struct SendParams {
  std::string terminal;
  std::string text;
  bool force = false;
  std::optional<IdleOrWorking> only_if;
  bool wait = false;
  std::optional<double> timeout;
  OptText caller;
  friend bool operator==(const SendParams&, const SendParams&) = default;
};
template <> struct Describe<SendParams> {
  static constexpr std::string_view name = "SendParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &SendParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("text", &SendParams::text, P::Required, E::Always, "Pasted, then submitted with Enter."),
      field("force", &SendParams::force, P::Default, E::Always, "Type even if the program is blocked (it may answer its dialog)."),
      field("if", &SendParams::only_if, P::Optional, E::Always, "Only type if the status is exactly this."),
      field("wait", &SendParams::wait, P::Default, E::Always, "Then wait for the turn this send started."),
      field("timeout", &SendParams::timeout, P::Optional, E::Always, "With wait: seconds before it checks in (default: config, else 180)."),
      field("caller", &SendParams::caller, P::Optional, E::Always, "Who is sending (`ZC_TERMINAL_ID`, else the calling process's parent), so a\nbare wait from the same caller waits for this send's turn."));
};

struct KeysParams {
  std::string terminal;
  OptText caller;
  std::vector<std::string> keys;
  friend bool operator==(const KeysParams&, const KeysParams&) = default;
};
template <> struct Describe<KeysParams> {
  static constexpr std::string_view name = "KeysParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &KeysParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("caller", &KeysParams::caller, P::Optional, E::Always, ""),
      field("keys", &KeysParams::keys, P::Required, E::Always, "Key names: enter, esc, tab, up, ctrl+c, alt+x, f5, a, ..."));
};

struct InterruptParams {
  std::string terminal;
  std::optional<double> timeout;
  friend bool operator==(const InterruptParams&, const InterruptParams&) = default;
};
template <> struct Describe<InterruptParams> {
  static constexpr std::string_view name = "InterruptParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &InterruptParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("timeout", &InterruptParams::timeout, P::Optional, E::Always, "Seconds to watch for an effect (default 10)."));
};

// ---- Wait ----------------------------------------------------------------------------------------

enum class Children : uint8_t { Any, All };
template <> struct EnumWords<Children> {
  static constexpr std::string_view name = "Children";
  static constexpr std::array<std::string_view, 2> words{"any", "all"};
};

struct WaitParams {
  OptText terminal;
  std::optional<Children> children;
  OptText output;
  std::optional<double> timeout;
  OptText caller;
  friend bool operator==(const WaitParams&, const WaitParams&) = default;
};
template <> struct Describe<WaitParams> {
  static constexpr std::string_view name = "WaitParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &WaitParams::terminal, P::Optional, E::Always, "The terminal; with `children`, whose children (default: the caller)."),
      field("children", &WaitParams::children, P::Optional, E::Always, "Wait on children instead: all = until none is working, any = next news or a message to you.\n\n`all`: until none of the children is working (one that hasn't reported\nyet counts as working). `any`: the parent's unseen news (a turn ended, it\nblocked, it hit an error, it exited), else the next child to stop working; for the parent\nitself, also a message typed into it while it worked (reason `message`).\nA child with a sent launch task counts as working until its turn advances\npast delivery, or it reports done, blocked, error, or exits. Startup idle\ndoes not complete that task in either mode. Without a launch task, idle\nstill counts as stopped."),
      field("output", &WaitParams::output, P::Optional, E::Always, "For programs, not agents: end when output printed after the wait started\ncontains this text (plain text, escape sequences stripped). Blocked,\nerror or exit end it too."),
      field("timeout", &WaitParams::timeout, P::Optional, E::Always, "Seconds before it checks in (default: config `wait_timeout`, else 180)."),
      field("caller", &WaitParams::caller, P::Optional, E::Always, "See `terminal.send`."));
};

// ---- Put, exec and files -------------------------------------------------------------------------

struct PutParams {
  std::string terminal;
  std::string name;
  std::string data;
  friend bool operator==(const PutParams&, const PutParams&) = default;
};
template <> struct Describe<PutParams> {
  static constexpr std::string_view name = "PutParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &PutParams::terminal, P::Required, E::Always, "The terminal: `t7`, a name, or `machine/t7`."),
      field("name", &PutParams::name, P::Required, E::Always, "The file's name, kept so `.png` stays `.png` (CLI: the local file to send)."),
      field("data", &PutParams::data, P::Required, E::Always, "Its bytes, base64; at most 8 MB raw."));
};

struct ExecParams {
  std::vector<std::string> argv;
  OptText line;
  OptText on;
  OptText cwd;
  TextMap env;
  std::optional<double> timeout;
  OptText input;
  bool stdin = false;  // command line only; never in JSON
  friend bool operator==(const ExecParams&, const ExecParams&) = default;
};
template <> struct Describe<ExecParams> {
  static constexpr std::string_view name = "ExecParams";
  static constexpr auto fields = std::make_tuple(
      field("argv", &ExecParams::argv, P::Default, E::NotEmpty, "Program and arguments, run as given (no shell)."),
      field("line", &ExecParams::line, P::Default, E::Some, "A shell line instead of argv, run by that machine's shell (`sh -c`;\nWindows `%COMSPEC% /d /s /c`). The CLI sends one string with spaces or\nshell signs as a line."),
      field("on", &ExecParams::on, P::Default, E::Some, "Run it on another machine (see `zc machine ls`)."),
      field("cwd", &ExecParams::cwd, P::Default, E::Some, "Working directory (default: where zc runs; through the API, the core's;\nwith --on, that machine's home)."),
      field("env", &ExecParams::env, P::Default, E::Always, "Set on top of the core's environment, key=value (repeatable)."),
      field("timeout", &ExecParams::timeout, P::Default, E::Some, "Seconds before it and everything it started are ended (default 60, at most 600)."),
      field("input", &ExecParams::input, P::Default, E::Some, "Bytes for its stdin, base64, at most 8 MB raw (without: stdin is closed)."));
};

struct FileAt {
  std::string path;
  OptText on;
  OptText cwd;
  friend bool operator==(const FileAt&, const FileAt&) = default;
};
template <> struct Describe<FileAt> {
  static constexpr std::string_view name = "FileAt";
  static constexpr std::string_view doc = "A file here or on a machine.";
  static constexpr auto fields = std::make_tuple(
      field("path", &FileAt::path, P::Required, E::Always, "The file: absolute, or from `cwd`."),
      field("on", &FileAt::on, P::Optional, E::Some, "On another machine (see `zc machine ls`)."),
      field("cwd", &FileAt::cwd, P::Optional, E::Some, "Where a relative path starts (default: where zc runs; through the API,\nthe core's; with --on, that machine's home)."));
};

// The file records: their own keys below, beside the keys of `FileAt` at the top level.
struct FileReadParams {
  FileAt at;
  std::optional<Usize> offset;
  std::optional<Usize> limit;
  friend bool operator==(const FileReadParams&, const FileReadParams&) = default;
};
template <> struct Describe<FileReadParams> {
  static constexpr std::string_view name = "FileReadParams";
  using Flatten = FileAt;  // the location keys stand beside the record's own
  static constexpr auto fields = std::make_tuple(
      field("offset", &FileReadParams::offset, P::Optional, E::Some, "The first line to give, from 1."),
      field("limit", &FileReadParams::limit, P::Optional, E::Some, "At most this many lines (default: all, up to 8 MB)."));
};

struct FileWriteParams {
  FileAt at;
  std::string data;
  friend bool operator==(const FileWriteParams&, const FileWriteParams&) = default;
};
template <> struct Describe<FileWriteParams> {
  static constexpr std::string_view name = "FileWriteParams";
  using Flatten = FileAt;  // the location keys stand beside the record's own
  static constexpr auto fields = std::make_tuple(
      field("data", &FileWriteParams::data, P::Required, E::Always, "Its new content, base64, at most 8 MB raw (CLI: what is piped in)."));
};

struct Edit {
  std::string old_text;
  std::string new_text;
  friend bool operator==(const Edit&, const Edit&) = default;
};
template <> struct Describe<Edit> {
  static constexpr std::string_view name = "Edit";
  static constexpr auto fields = std::make_tuple(
      field("old", &Edit::old_text, P::Required, E::Always, "Exact text, found exactly once in the file as it was."),
      field("new", &Edit::new_text, P::Required, E::Always, ""));
};

struct FileEditParams {
  FileAt at;
  std::vector<Edit> edits;
  friend bool operator==(const FileEditParams&, const FileEditParams&) = default;
};
template <> struct Describe<FileEditParams> {
  static constexpr std::string_view name = "FileEditParams";
  using Flatten = FileAt;  // the location keys stand beside the record's own
  static constexpr auto fields = std::make_tuple(
      field("edits", &FileEditParams::edits, P::Required, E::Always, "Replacements, all made or none (CLI: --old/--new pairs)."));
};

// Own keys first, then the location; object form only.
template <class R>
Result<R> read_located(const json::Value& params) {
  if (!params.is_null() && !params.is_object())
    return fail(RpcError::invalid_params(invalid_type(json::describe(params), "struct " + std::string(Describe<R>::name))));
  json::Object own, rest;
  if (const json::Object* o = params.get_object())
    for (const auto& [k, v] : *o) (field_index<R>(k) ? own : rest).emplace(k, v);
  auto r = read_record_value<R>(json::Value(std::move(own)));
  if (!r) return fail(RpcError::invalid_params(std::move(r.error())));
  auto at = read_record_value<FileAt>(json::Value(std::move(rest)));
  if (!at) return fail(RpcError::invalid_params(std::move(at.error())));
  r->at = std::move(*at);
  return std::move(*r);
}
template <> inline Result<FileReadParams> from_params<FileReadParams>(const json::Value& p) { return read_located<FileReadParams>(p); }
template <> inline Result<FileWriteParams> from_params<FileWriteParams>(const json::Value& p) { return read_located<FileWriteParams>(p); }
template <> inline Result<FileEditParams> from_params<FileEditParams>(const json::Value& p) { return read_located<FileEditParams>(p); }

// ---- Documents, subscriptions, machines ------------------------------------------------------------

struct DocGetParams {
  std::string name;
  OptText on;
  friend bool operator==(const DocGetParams&, const DocGetParams&) = default;
};
template <> struct Describe<DocGetParams> {
  static constexpr std::string_view name = "DocGetParams";
  static constexpr auto fields = std::make_tuple(
      field("name", &DocGetParams::name, P::Required, E::Always, "Document name, using the terminal name rules."),
      field("on", &DocGetParams::on, P::Optional, E::Always, "Another machine; omitted for this core."));
};

struct DocSetParams {
  std::string name;
  json::Value value;
  uint64_t version = 0;
  OptText on;
  friend bool operator==(const DocSetParams&, const DocSetParams&) = default;
};
template <> struct Describe<DocSetParams> {
  static constexpr std::string_view name = "DocSetParams";
  static constexpr auto fields = std::make_tuple(
      field("name", &DocSetParams::name, P::Required, E::Always, ""),
      field("value", &DocSetParams::value, P::Required, E::Always, "Any JSON value, at most 1 MiB when serialized; null deletes it."),
      field("version", &DocSetParams::version, P::Required, E::Always, "Current version from doc.get; zero for a name never written."),
      field("on", &DocSetParams::on, P::Optional, E::Always, ""));
};

struct SubscribeParams {
  OptText terminal;
  OptText children_of;
  TextMap labels;
  friend bool operator==(const SubscribeParams&, const SubscribeParams&) = default;
};
template <> struct Describe<SubscribeParams> {
  static constexpr std::string_view name = "SubscribeParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &SubscribeParams::terminal, P::Optional, E::Always, "Only this terminal."),
      field("children_of", &SubscribeParams::children_of, P::Optional, E::Always, "Only children of this terminal."),
      field("labels", &SubscribeParams::labels, P::Default, E::Always, "Only terminals carrying all of these labels (repeatable)."));
};

struct MachineAddParams {
  OptText target;
  OptText via;
  bool temporary = false;
  bool install = false;  // command line only; never in JSON
  OptText name;
  OptText session;
  friend bool operator==(const MachineAddParams&, const MachineAddParams&) = default;
};
template <> struct Describe<MachineAddParams> {
  static constexpr std::string_view name = "MachineAddParams";
  static constexpr auto fields = std::make_tuple(
      field("target", &MachineAddParams::target, P::Default, E::Some, "how ssh reaches the machine"),
      field("via", &MachineAddParams::via, P::Default, E::Some, "a command that reaches the machine instead of ssh"),
      field("temporary", &MachineAddParams::temporary, P::Default, E::Always, "Mark it short-lived (a sandbox for a task), so clients can show it apart\nfrom machines that stay. zc treats it like any other; remove it with\n`zc machine rm`."),
      field("name", &MachineAddParams::name, P::Optional, E::Always, "What to call it here (default: the target's host)."),
      field("session", &MachineAddParams::session, P::Optional, E::Always, "The zc session on that machine (default: its default)."));
};

struct MachineParams {
  std::string machine;
  friend bool operator==(const MachineParams&, const MachineParams&) = default;
};
template <> struct Describe<MachineParams> {
  static constexpr std::string_view name = "MachineParams";
  static constexpr auto fields = std::make_tuple(
      field("machine", &MachineParams::machine, P::Required, E::Always, "The machine's name."));
};

struct MachineRenameParams {
  std::string machine;
  std::string new_name;
  friend bool operator==(const MachineRenameParams&, const MachineRenameParams&) = default;
};
template <> struct Describe<MachineRenameParams> {
  static constexpr std::string_view name = "MachineRenameParams";
  static constexpr auto fields = std::make_tuple(
      field("machine", &MachineRenameParams::machine, P::Required, E::Always, "The machine's name now."),
      field("new_name", &MachineRenameParams::new_name, P::Required, E::Always, "Its new name. Addresses with the old one stop working."));
};

// ---- Wait result ---------------------------------------------------------------------------------

struct WaitResult {
  std::string terminal;
  bool ended = false;
  std::string reason;
  OptText status;
  uint64_t turn = 0;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::vector<WaitResult> children;
  OptText from;

  json::Value to_value() const;
  // Reads a wait answer from another core; the error is the first reading error's text.
  static Read<WaitResult> from_value(const json::Value& v);
  friend bool operator==(const WaitResult&, const WaitResult&) = default;
};
template <> struct Describe<WaitResult> {
  static constexpr std::string_view name = "WaitResult";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &WaitResult::terminal, P::Required, E::Always, ""),
      field("ended", &WaitResult::ended, P::Required, E::Always, "False on timeout: a check-in, the terminal is still running."),
      field("reason", &WaitResult::reason, P::Required, E::Always, "status, exit (including program loss in a kept terminal), output, timeout,\nor not_started (after a send: it did not start working; a plain wait\nstill follows that send's turn); with\n`children`: children; message (someone messaged the waiter, any\nwait); for each child in `children`: status, exit, or running (still\nworking)."),
      field("status", &WaitResult::status, P::Optional, E::Always, "The exact word the program reported (current word on timeout or output)."),
      field("turn", &WaitResult::turn, P::Required, E::Always, ""),
      field("exit_code", &WaitResult::exit_code, P::Optional, E::Always, ""),
      field("signal", &WaitResult::signal, P::Optional, E::Always, ""),
      field("children", &WaitResult::children, P::Required, E::Always, "With `children`: one result per child it reports on."),
      field("from", &WaitResult::from, P::Default, E::Some, "With a message: the sender's address (the text is already in your input);\nnull when a person sent it."));
};
inline Read<WaitResult> WaitResult::from_value(const json::Value& v) { return read_record_value<WaitResult>(v); }

// ---- Results -------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 32> kMethods{
    "hello", "server.status", "server.stop", "server.restart", "terminal.run", "templates.list",
    "terminal.list", "terminal.get", "terminal.kill", "terminal.rm", "terminal.keep", "terminal.label",
    "terminal.read", "terminal.attach", "terminal.send", "terminal.wait", "terminal.keys",
    "terminal.interrupt", "terminal.put", "machine.exec", "file.read", "file.write", "file.edit",
    "doc.get", "doc.set", "events.subscribe", "machine.add", "machine.list", "machine.connect",
    "machine.rename", "machine.rm", "rpc.discover"};
inline constexpr std::array<std::string_view, 7> kFeatures{
    "framed", "attach", "events", "status", "shell", "resize_notifications", "automatic_input"};

struct HelloResult {
  uint32_t generation = 1;
  std::string version;
  CoreInfo core;
  bool framed = false;
  std::vector<std::string> methods{kMethods.begin(), kMethods.end()};
  std::vector<std::string> features{kFeatures.begin(), kFeatures.end()};
  json::Value to_value() const;
};
template <> struct Describe<HelloResult> {
  static constexpr std::string_view name = "HelloResult";
  static constexpr auto fields = std::make_tuple(
      field("generation", &HelloResult::generation, P::Required, E::Always, ""),
      field("version", &HelloResult::version, P::Required, E::Always, ""),
      field("core", &HelloResult::core, P::Required, E::Always, ""),
      field("framed", &HelloResult::framed, P::Required, E::Always, ""),
      field("methods", &HelloResult::methods, P::Required, E::Always, ""),
      field("features", &HelloResult::features, P::Required, E::Always, ""));
};

struct HolderInfo {
  uint32_t pid = 0;
  std::string instance;
  bool current = false;
  Usize terminals = 0;
  json::Value to_value() const;
};
template <> struct Describe<HolderInfo> {
  static constexpr std::string_view name = "HolderInfo";
  static constexpr auto fields = std::make_tuple(
      field("pid", &HolderInfo::pid, P::Required, E::Always, ""),
      field("instance", &HolderInfo::instance, P::Required, E::Always, ""),
      field("current", &HolderInfo::current, P::Required, E::Always, "Same build as the core: takes new terminals. Others drain."),
      field("terminals", &HolderInfo::terminals, P::Required, E::Always, "Live terminals it runs."));
};

struct StatusResult {
  CoreInfo core;
  std::string version;
  uint32_t pid = 0;
  uint64_t uptime_ms = 0;
  std::optional<HolderInfo> holder;
  std::vector<HolderInfo> holders;
  Usize live = 0;
  Usize finished = 0;
  OptText installed_by;
  json::Value to_value() const;
};
template <> struct Describe<StatusResult> {
  static constexpr std::string_view name = "StatusResult";
  static constexpr auto fields = std::make_tuple(
      field("core", &StatusResult::core, P::Required, E::Always, ""),
      field("version", &StatusResult::version, P::Required, E::Always, ""),
      field("pid", &StatusResult::pid, P::Required, E::Always, ""),
      field("uptime_ms", &StatusResult::uptime_ms, P::Required, E::Always, ""),
      field("holder", &StatusResult::holder, P::Optional, E::Always, "The holder new terminals go to."),
      field("holders", &StatusResult::holders, P::Required, E::Always, "Every holder: after an update, older ones run their terminals to the end."),
      field("live", &StatusResult::live, P::Required, E::Always, ""),
      field("finished", &StatusResult::finished, P::Required, E::Always, ""),
      field("installed_by", &StatusResult::installed_by, P::Optional, E::Always, "The package manager this zc came from (homebrew, nix, mise, or\nsystem package manager): it updates zc, `zc update` won't.\nNull for a replaceable plain install."));
};

struct StopResult {
  bool stopped = true;
  json::Value to_value() const;
};
template <> struct Describe<StopResult> {
  static constexpr std::string_view name = "StopResult";
  static constexpr auto fields = std::make_tuple(
      field("stopped", &StopResult::stopped, P::Required, E::Always, ""));
};

struct RemoveResult {
  std::string removed;
  json::Value to_value() const;
};
template <> struct Describe<RemoveResult> {
  static constexpr std::string_view name = "RemoveResult";
  static constexpr auto fields = std::make_tuple(
      field("removed", &RemoveResult::removed, P::Required, E::Always, ""));
};

struct ReadResult {
  std::string text;
  bool complete = false;
  std::string how;
  OptText why;
  json::Value to_value() const;
};
template <> struct Describe<ReadResult> {
  static constexpr std::string_view name = "ReadResult";
  static constexpr auto fields = std::make_tuple(
      field("text", &ReadResult::text, P::Required, E::Always, ""),
      field("complete", &ReadResult::complete, P::Required, E::Always, "False when part of what was asked for may be missing."),
      field("how", &ReadResult::how, P::Required, E::Always, "\"screen\", \"history\", or \"stitched\" (a full-screen app, read by scrolling it)."),
      field("why", &ReadResult::why, P::Optional, E::Some, "Why only the screen: \"working\", \"blocked\" or \"error\" (a full-screen app\nis not scrolled in these states)."));
};

struct SendResult {
  OptText status;
  uint64_t turn = 0;
  std::optional<bool> started;
  std::optional<WaitResult> wait;
  json::Value to_value() const;
};
template <> struct Describe<SendResult> {
  static constexpr std::string_view name = "SendResult";
  static constexpr auto fields = std::make_tuple(
      field("status", &SendResult::status, P::Optional, E::Always, "The program's status word when the text went in (null: it never said)."),
      field("turn", &SendResult::turn, P::Required, E::Always, "The turn when the text went in."),
      field("started", &SendResult::started, P::Optional, E::Always, "Whether it went `working` within a few seconds; null when it doesn't\nreport status, so nobody can tell."),
      field("wait", &SendResult::wait, P::Optional, E::Some, "With `wait`: how that turn ended."));
};

struct KeysResult {
  OptText status;
  uint64_t turn = 0;
  json::Value to_value() const;
};
template <> struct Describe<KeysResult> {
  static constexpr std::string_view name = "KeysResult";
  static constexpr auto fields = std::make_tuple(
      field("status", &KeysResult::status, P::Optional, E::Always, ""),
      field("turn", &KeysResult::turn, P::Required, E::Always, ""));
};

struct InterruptResult {
  std::string outcome;
  std::string key;
  json::Value to_value() const;
};
template <> struct Describe<InterruptResult> {
  static constexpr std::string_view name = "InterruptResult";
  static constexpr auto fields = std::make_tuple(
      field("outcome", &InterruptResult::outcome, P::Required, E::Always, "stopped (left working, or a shell got its prompt back), exited,\nstill_working (no change in time), or unknown (it doesn't report status)."),
      field("key", &InterruptResult::key, P::Required, E::Always, "The key sent: esc for programs that report status, else ctrl+c."));
};

struct PutResult {
  std::string path;
  Usize bytes = 0;
  json::Value to_value() const;
};
using FileResult = PutResult;
template <> struct Describe<PutResult> {
  static constexpr std::string_view name = "PutResult";
  static constexpr auto fields = std::make_tuple(
      field("path", &PutResult::path, P::Required, E::Always, "The file written, absolute."),
      field("bytes", &PutResult::bytes, P::Required, E::Always, ""));
};

struct ExecResult {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  std::string stdout_b64;
  std::string stderr_b64;
  bool truncated = false;
  bool timed_out = false;
  uint64_t ms = 0;
  json::Value to_value() const;
};
template <> struct Describe<ExecResult> {
  static constexpr std::string_view name = "ExecResult";
  static constexpr auto fields = std::make_tuple(
      field("code", &ExecResult::code, P::Optional, E::Always, "Its exit code; null when a signal ended it."),
      field("signal", &ExecResult::signal, P::Optional, E::Always, "The signal that ended it (Unix)."),
      field("stdout", &ExecResult::stdout_b64, P::Required, E::Always, "What it wrote, base64: the first 8 MB."),
      field("stderr", &ExecResult::stderr_b64, P::Required, E::Always, "What it wrote, base64: the first 1 MB."),
      field("truncated", &ExecResult::truncated, P::Required, E::Always, "It wrote more than was kept (it still ran to its end)."),
      field("timed_out", &ExecResult::timed_out, P::Required, E::Always, "It ran out of time and was ended: the output is what came so far."),
      field("ms", &ExecResult::ms, P::Required, E::Always, "How long it ran, in milliseconds."));
};

struct FileReadResult {
  std::string text;
  Usize first = 0;
  Usize last = 0;
  Usize lines = 0;
  json::Value to_value() const;
};
template <> struct Describe<FileReadResult> {
  static constexpr std::string_view name = "FileReadResult";
  static constexpr auto fields = std::make_tuple(
      field("text", &FileReadResult::text, P::Required, E::Always, "The lines as they are in the file, line ends kept."),
      field("first", &FileReadResult::first, P::Required, E::Always, "The first and last line given (last < first: none)."),
      field("last", &FileReadResult::last, P::Required, E::Always, ""),
      field("lines", &FileReadResult::lines, P::Required, E::Always, "Lines in the file."));
};

// One stored document, also the answer of doc.get and an entry of docs.json.
struct DocGetResult {
  json::Value value;
  uint64_t version = 0;
  json::Value to_value() const;
  friend bool operator==(const DocGetResult&, const DocGetResult&) = default;
};
template <> struct Describe<DocGetResult> {
  static constexpr std::string_view name = "DocGetResult";
  static constexpr auto fields = std::make_tuple(
      field("value", &DocGetResult::value, P::Required, E::Always, ""),
      field("version", &DocGetResult::version, P::Required, E::Always, "Zero when never written. Deletions retain their version."));
};

struct DocSetResult {
  uint64_t version = 0;
  json::Value to_value() const;
};
template <> struct Describe<DocSetResult> {
  static constexpr std::string_view name = "DocSetResult";
  static constexpr auto fields = std::make_tuple(
      field("version", &DocSetResult::version, P::Required, E::Always, ""));
};

struct TemplateInfo {
  std::string name;
  std::string description;
  std::string command;
  OptText error;
};
template <> struct Describe<TemplateInfo> {
  static constexpr std::string_view name = "TemplateInfo";
  static constexpr auto fields = std::make_tuple(
      field("name", &TemplateInfo::name, P::Required, E::Always, ""),
      field("description", &TemplateInfo::description, P::Required, E::Always, ""),
      field("command", &TemplateInfo::command, P::Required, E::Always, ""),
      field("error", &TemplateInfo::error, P::Optional, E::Some, "Set when the file can't be used."));
};

struct TemplatesResult {
  std::vector<TemplateInfo> templates;
  json::Value to_value() const;
};
template <> struct Describe<TemplatesResult> {
  static constexpr std::string_view name = "TemplatesResult";
  static constexpr auto fields = std::make_tuple(
      field("templates", &TemplatesResult::templates, P::Required, E::Always, ""));
};

// A machine's profile as this core keeps it.
struct Machine {
  std::string name;
  std::string target;
  bool via = false;
  bool temporary = false;
  OptText session;
  std::string id;
  std::string host;
  std::string version;
  json::Value to_value() const;
  friend bool operator==(const Machine&, const Machine&) = default;
};
template <> struct Describe<Machine> {
  static constexpr std::string_view name = "Machine";
  static constexpr auto fields = std::make_tuple(
      field("name", &Machine::name, P::Required, E::Always, "What this core calls it: `larch` in `larch/t7`."),
      field("target", &Machine::target, P::Required, E::Always, "How it is reached: an ssh target, or (`via`) a command."),
      field("via", &Machine::via, P::Default, E::Always, "`target` is a command that runs a shell line there, given as its last\nargument, like ssh (a provider's own CLI, ssh with its options)."),
      field("temporary", &Machine::temporary, P::Default, E::Always, "Short-lived (a sandbox for a task): clients may show it apart from the\nmachines that stay. zc treats it like any other."),
      field("session", &Machine::session, P::Optional, E::Always, "The zc session there (null: its default)."),
      field("id", &Machine::id, P::Required, E::Always, "The other core's permanent id."),
      field("host", &Machine::host, P::Required, E::Always, "What that core calls itself (its hostname)."),
      field("version", &Machine::version, P::Required, E::Always, "Its zc version when last seen."));
};

// A machine with its line now.
struct MachineView {
  std::string name;
  std::string target;
  bool via = false;
  bool temporary = false;
  OptText session;
  std::string id;
  std::string host;
  std::string version;
  std::string state;
  std::optional<uint64_t> since_ms;
  OptText why;
  json::Value to_value() const;
  friend bool operator==(const MachineView&, const MachineView&) = default;
};
template <> struct Describe<MachineView> {
  static constexpr std::string_view name = "MachineView";
  static constexpr std::string_view doc = "A machine as `machine ls` and `ls` show it: its profile and its line now.";
  static constexpr auto fields = std::make_tuple(
      field("name", &MachineView::name, P::Required, E::Always, "What this core calls it: `larch` in `larch/t7`."),
      field("target", &MachineView::target, P::Required, E::Always, "How it is reached: an ssh target, or (`via`) a command."),
      field("via", &MachineView::via, P::Default, E::Always, "`target` is a command that runs a shell line there, given as its last\nargument, like ssh (a provider's own CLI, ssh with its options)."),
      field("temporary", &MachineView::temporary, P::Default, E::Always, "Short-lived (a sandbox for a task): clients may show it apart from the\nmachines that stay. zc treats it like any other."),
      field("session", &MachineView::session, P::Optional, E::Always, "The zc session there (null: its default)."),
      field("id", &MachineView::id, P::Required, E::Always, "The other core's permanent id."),
      field("host", &MachineView::host, P::Required, E::Always, "What that core calls itself (its hostname)."),
      field("version", &MachineView::version, P::Required, E::Always, "Its zc version when last seen."),
      field("state", &MachineView::state, P::Required, E::Always, "connecting, connected, needs_login or unreachable."),
      field("since_ms", &MachineView::since_ms, P::Optional, E::Some, "Since when it is not connected (ms since the epoch)."),
      field("why", &MachineView::why, P::Optional, E::Some, ""));
};

// The link state of one machine, as the machine lines read it.
struct LinkState {
  enum class Kind : uint8_t { Connecting, Connected, NeedsLogin, NeedsUpdate, Unreachable };
  Kind kind = Kind::Connecting;
  uint64_t since_ms = 0;
  std::string why;
};
// The machine's profile with its line from the table of link states (no entry: connecting).
MachineView line_value(const Machine& m, const std::map<std::string, LinkState>& links);

struct MachineListResult {
  std::vector<MachineView> machines;
  json::Value to_value() const;
};
template <> struct Describe<MachineListResult> {
  static constexpr std::string_view name = "MachineListResult";
  static constexpr auto fields = std::make_tuple(
      field("machines", &MachineListResult::machines, P::Required, E::Always, ""));
};

// A terminal's public view, already made (see the runtime's `Terminal::public_value`); written
// as it is. Its schema is the terminal record's.
struct TerminalView {
  json::Value value;
  friend bool operator==(const TerminalView&, const TerminalView&) = default;
};
template <>
struct Codec<TerminalView> {
  static void write(json::Writer& w, const TerminalView& v) { w.value(v.value); }
  static json::Value to_value(const TerminalView& v) { return v.value; }
};

// Results that carry terminals hold their views.
struct ListResult {
  std::vector<TerminalView> terminals;
  Usize hidden_finished = 0;
  std::vector<MachineView> machines;
  json::Value to_value() const;
};
template <> struct Describe<ListResult> {
  static constexpr std::string_view name = "ListResult";
  static constexpr auto fields = std::make_tuple(
      field("terminals", &ListResult::terminals, P::Required, E::Always, "This machine's terminals, then each connected machine's (`machine/t7`)."),
      field("hidden_finished", &ListResult::hidden_finished, P::Required, E::Always, "Finished terminals left out (see `all`)."),
      field("machines", &ListResult::machines, P::Required, E::NotEmpty, "Machines added here and their lines: one that is not connected is\nlisted here, not waited on."));
};

struct SubscribeResult {
  uint64_t seq = 0;
  std::vector<TerminalView> terminals;
  std::optional<uint32_t> channel;
  json::Value to_value() const;
};
template <> struct Describe<SubscribeResult> {
  static constexpr std::string_view name = "SubscribeResult";
  static constexpr auto fields = std::make_tuple(
      field("seq", &SubscribeResult::seq, P::Required, E::Always, "Events after this sequence follow. After a `missed` snapshot, ignore\nevents whose seq is not above the snapshot's."),
      field("terminals", &SubscribeResult::terminals, P::Required, E::Always, "Matching terminals here and on connected machines (`machine/t7`)."),
      field("channel", &SubscribeResult::channel, P::Optional, E::Always, "Framed mode: the channel events arrive on (JSON lines, with credit).\nPlain mode: none; this connection now carries only notifications."));
};

struct AttachResult {
  uint32_t channel = 0;
  TerminalView terminal;
  bool resize_notifications = false;
  bool automatic_input = false;
  json::Value to_value() const;
};
template <> struct Describe<AttachResult> {
  static constexpr std::string_view name = "AttachResult";
  static constexpr auto fields = std::make_tuple(
      field("channel", &AttachResult::channel, P::Required, E::Always, "Stream channel: first paint, then live bytes. Send keys as DATA on it;\nRESIZE, FOCUS, FACTS, CREDIT and CLOSE frames control it."),
      field("terminal", &AttachResult::terminal, P::Required, E::Always, ""),
      field("resize_notifications", &AttachResult::resize_notifications, P::Required, E::Always, "True only when the entire path sends RESIZE before replacement paints.\nFalse or absent means the observer must track size changes separately."),
      field("automatic_input", &AttachResult::automatic_input, P::Required, E::Always, "The entire attach path accepts AUTOMATIC_INPUT (kind 6). Absent means use DATA."));
};

// The terminal's view flattened into the result, with the run's own first message, wait and
// output beside it.
struct RunResult {
  TerminalView terminal;
  std::optional<FirstMessage> first_message;
  std::optional<WaitResult> wait;
  OptText output;
  json::Value to_value() const;
};

}  // namespace zc::api
