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
      field("sent", &FirstMessage::sent, P::Required, E::Always, "whether the message went in"),
      field("started", &FirstMessage::started, P::Optional, E::Some,
            "whether the agent started working on it; absent when undetermined"),
      field("reason", &FirstMessage::reason, P::Optional, E::Some, "why it was not sent"),
      field("turn", &FirstMessage::turn, P::Optional, E::Some, "the terminal's turn when it went in"));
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
      field("pid", &Foreground::pid, P::Required, E::Always, "process id of the foreground group's leader"),
      field("name", &Foreground::name, P::Required, E::Always, "its name, such as node, vim or sh"),
      field("argv", &Foreground::argv, P::Required, E::Always, "its command line"),
      field("cwd", &Foreground::cwd, P::Required, E::Always, "its working directory now"));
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
      field("id", &CoreInfo::id, P::Required, E::Always, "the permanent random id of that core"),
      field("name", &CoreInfo::name, P::Required, E::Always, "its display name, the host name by default"));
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
      field("generation", &HelloParams::generation, P::Optional, E::Always, "the protocol generation the caller speaks"),
      field("framed", &HelloParams::framed, P::Default, E::Always, "switch this connection to framed mode after the reply"),
      field("core", &HelloParams::core, P::Optional, E::Always, "given only by another core dialing in: who it is"),
      field("calls_you", &HelloParams::calls_you, P::Optional, E::Always, "the machine name under which that core knows this one"),
      field("features", &HelloParams::features, P::Default, E::Always, "the features that a core dialing in supports"));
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
      field("terminal", &TerminalParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("caller", &TerminalParams::caller, P::Optional, E::Always, "who is calling: inside a terminal, its address (ZC_TERMINAL_ID)"));
};

struct KeepParams {
  std::string terminal;
  bool keep = false;
  friend bool operator==(const KeepParams&, const KeepParams&) = default;
};
template <> struct Describe<KeepParams> {
  static constexpr std::string_view name = "KeepParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &KeepParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("keep", &KeepParams::keep, P::Required, E::Always, "true: a lost program is replaced by a fresh shell; false: no longer kept"));
};

struct LabelParams {
  std::string terminal;
  TextMap labels;
  friend bool operator==(const LabelParams&, const LabelParams&) = default;
};
template <> struct Describe<LabelParams> {
  static constexpr std::string_view name = "LabelParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &LabelParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("labels", &LabelParams::labels, P::Required, E::Always, "the labels to set; an empty value removes that label"));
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
      field("terminal", &ReadParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("caller", &ReadParams::caller, P::Optional, E::Always, "who is calling: inside a terminal, its address (ZC_TERMINAL_ID)"),
      field("lines", &ReadParams::lines, P::Default, E::Always, "how many lines of history above the screen to give with it"));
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
      field("all", &ListParams::all, P::Default, E::Always, "include finished terminals"),
      field("labels", &ListParams::labels, P::Default, E::Always, "only terminals that carry every one of these labels with these values"));
};

// ---- Run and attach ------------------------------------------------------------------------------

struct InitialSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const InitialSize&, const InitialSize&) = default;
};
template <> struct Describe<InitialSize> {
  static constexpr std::string_view name = "InitialSize";
  static constexpr auto fields = std::make_tuple(
      field("cols", &InitialSize::cols, P::Required, E::Always, "the initial width in columns"),
      field("rows", &InitialSize::rows, P::Required, E::Always, "the initial height in rows"));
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
  static constexpr auto fields = std::make_tuple(
      field("fg", &Display::fg, P::Optional, E::Some, "the default foreground colour, as #rrggbb"),
      field("bg", &Display::bg, P::Optional, E::Some, "the default background colour, as #rrggbb"),
      field("cursor", &Display::cursor, P::Optional, E::Some, "the cursor colour, as #rrggbb"),
      field("cell", &Display::cell, P::Optional, E::Some, "the size of one cell in pixels, as [width, height]"));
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
      field("argv", &RunParams::argv, P::Default, E::Always, "the program and its arguments, or a template name and the words of its task"),
      field("line", &RunParams::line, P::Default, E::Always, "a shell line instead of argv"),
      field("size", &RunParams::size, P::Default, E::Always, "the terminal's size before the program starts"),
      field("display", &RunParams::display, P::Default, E::Always, "the caller's colours and cell size"),
      field("name", &RunParams::name, P::Optional, E::Always, "the terminal's name, unique among live terminals"),
      field("cwd", &RunParams::cwd, P::Optional, E::Always, "the working directory"),
      field("on", &RunParams::on, P::Default, E::Always, "the machine to run on"),
      field("env", &RunParams::env, P::Default, E::Always, "variables set on top of the core's environment"),
      field("labels", &RunParams::labels, P::Default, E::Always, "labels to give the terminal"),
      field("parent", &RunParams::parent, P::Optional, E::Always, "the parent terminal; none: the terminal the call comes from"),
      field("no_parent", &RunParams::no_parent, P::Default, E::Always, "no parent, even when started from inside a terminal"),
      field("no_notify", &RunParams::no_notify, P::Default, E::Always, "type no notes about it into its parent"),
      field("outlive_parent", &RunParams::outlive_parent, P::Default, E::Always, "let it run on when its parent's program ends"),
      field("die_with_parent", &RunParams::die_with_parent, P::Default, E::Always, "read and ignored: children end with their parent unless outlive_parent"),
      field("rm", &RunParams::rm, P::Default, E::Always, "remove it right after it exits"),
      field("keep", &RunParams::keep, P::Default, E::Always, "replace a lost program with a shell in place"),
      field("wait", &RunParams::wait, P::Default, E::Always, "wait until the program is not working and return its output"),
      field("timeout", &RunParams::timeout, P::Optional, E::Always, "with wait: seconds before the wait checks in"),
      field("caller", &RunParams::caller, P::Optional, E::Always, "who is calling: inside a terminal, its address"));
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
      field("terminal", &AttachParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("observe", &AttachParams::observe, P::Default, E::Always, "watch only: never type, never resize"),
      field("resize_notifications", &AttachParams::resize_notifications, P::Default, E::Always, "an observer understands RESIZE frames"),
      field("history", &AttachParams::history, P::Default, E::Always, "how many lines of scrollback to paint first"),
      field("cols", &AttachParams::cols, P::Required, E::Always, "the viewer's width in cells"),
      field("rows", &AttachParams::rows, P::Required, E::Always, "the viewer's height in cells"),
      field("display", &AttachParams::display, P::Default, E::Always, "the viewer's own colours and cell size"),
      field("resumed", &AttachParams::resumed, P::Default, E::Always, "the viewer is back after a dropped connection"),
      field("caller", &AttachParams::caller, P::Default, E::Always, "who is calling: inside a terminal, its address"));
};

// ---- Input ---------------------------------------------------------------------------------------

enum class IdleOrWorking : uint8_t { Idle, Working };
template <> struct EnumWords<IdleOrWorking> {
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
      field("terminal", &SendParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("text", &SendParams::text, P::Required, E::Always, "the text that is pasted, then submitted with Enter"),
      field("force", &SendParams::force, P::Default, E::Always, "type even if the program is blocked"),
      field("if", &SendParams::only_if, P::Optional, E::Always, "type only if the program's status is exactly this word"),
      field("wait", &SendParams::wait, P::Default, E::Always, "after typing, wait for the turn that this send started"),
      field("timeout", &SendParams::timeout, P::Optional, E::Always, "with wait: seconds before the wait checks in"),
      field("caller", &SendParams::caller, P::Optional, E::Always, "who is sending: the calling terminal"));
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
      field("terminal", &KeysParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("caller", &KeysParams::caller, P::Optional, E::Always, "who is calling (the calling terminal)"),
      field("keys", &KeysParams::keys, P::Required, E::Always, "the keys to press, in order, each by its name (enter, esc, ctrl+c, a)"));
};

struct InterruptParams {
  std::string terminal;
  std::optional<double> timeout;
  friend bool operator==(const InterruptParams&, const InterruptParams&) = default;
};
template <> struct Describe<InterruptParams> {
  static constexpr std::string_view name = "InterruptParams";
  static constexpr auto fields = std::make_tuple(
      field("terminal", &InterruptParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("timeout", &InterruptParams::timeout, P::Optional, E::Always, "seconds to watch for an effect of the stop key; none: 10"));
};

// ---- Wait ----------------------------------------------------------------------------------------

enum class Children : uint8_t { Any, All };
template <> struct EnumWords<Children> {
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
      field("terminal", &WaitParams::terminal, P::Optional, E::Always, "the terminal to wait on; with children, their parent; none: the caller"),
      field("children", &WaitParams::children, P::Optional, E::Always, "wait on the children instead, by the rule of the word"),
      field("output", &WaitParams::output, P::Optional, E::Always, "end the wait when new output contains this text"),
      field("timeout", &WaitParams::timeout, P::Optional, E::Always, "seconds before the wait checks in"),
      field("caller", &WaitParams::caller, P::Optional, E::Always, "who is calling, as the caller of a send"));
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
      field("terminal", &PutParams::terminal, P::Required, E::Always, "the terminal: an address such as t7, a name, or machine/t7"),
      field("name", &PutParams::name, P::Required, E::Always, "the name of the file to write"),
      field("data", &PutParams::data, P::Required, E::Always, "the file's bytes, base64; at most 8 MiB once decoded"));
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
      field("argv", &ExecParams::argv, P::Default, E::NotEmpty, "program and arguments, run without a shell"),
      field("line", &ExecParams::line, P::Default, E::Some, "a shell line instead of argv"),
      field("on", &ExecParams::on, P::Default, E::Some, "another machine to run it on"),
      field("cwd", &ExecParams::cwd, P::Default, E::Some, "working directory"),
      field("env", &ExecParams::env, P::Default, E::Always, "variables set on top of the core's environment"),
      field("timeout", &ExecParams::timeout, P::Default, E::Some, "seconds before the program is ended; none means 60, at most 600"),
      field("input", &ExecParams::input, P::Default, E::Some, "bytes for standard input, base64, at most 8 MiB once decoded"));
};

struct FileAt {
  std::string path;
  OptText on;
  OptText cwd;
  friend bool operator==(const FileAt&, const FileAt&) = default;
};
template <> struct Describe<FileAt> {
  static constexpr std::string_view name = "FileAt";
  static constexpr auto fields = std::make_tuple(
      field("path", &FileAt::path, P::Required, E::Always, "the file: absolute, or relative to cwd"),
      field("on", &FileAt::on, P::Optional, E::Always, "another machine; none: this machine"),
      field("cwd", &FileAt::cwd, P::Optional, E::Always, "where a relative path starts"));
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
  static constexpr auto fields = std::make_tuple(
      field("offset", &FileReadParams::offset, P::Optional, E::Always, "the first line to give, counted from 1"),
      field("limit", &FileReadParams::limit, P::Optional, E::Always, "at most this many lines"));
};

struct FileWriteParams {
  FileAt at;
  std::string data;
  friend bool operator==(const FileWriteParams&, const FileWriteParams&) = default;
};
template <> struct Describe<FileWriteParams> {
  static constexpr std::string_view name = "FileWriteParams";
  static constexpr auto fields = std::make_tuple(
      field("data", &FileWriteParams::data, P::Required, E::Always, "the file's new content, base64, at most 8 MiB once decoded"));
};

struct Edit {
  std::string old_text;
  std::string new_text;
  friend bool operator==(const Edit&, const Edit&) = default;
};
template <> struct Describe<Edit> {
  static constexpr std::string_view name = "Edit";
  static constexpr auto fields = std::make_tuple(
      field("old", &Edit::old_text, P::Required, E::Always, "exact text found exactly once in the file"),
      field("new", &Edit::new_text, P::Required, E::Always, "the text that takes its place"));
};

struct FileEditParams {
  FileAt at;
  std::vector<Edit> edits;
  friend bool operator==(const FileEditParams&, const FileEditParams&) = default;
};
template <> struct Describe<FileEditParams> {
  static constexpr std::string_view name = "FileEditParams";
  static constexpr auto fields = std::make_tuple(
      field("edits", &FileEditParams::edits, P::Required, E::Always, "the replacements, in order; all are made or none"));
};

// Own keys first, then the location; object form only.
template <class R>
Result<R> read_located(const json::Value& params) {
  if (!params.is_null() && !params.is_object())
    return fail(RpcError::invalid_params(invalid_type(describe(params), "struct " + std::string(Describe<R>::name))));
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
      field("name", &DocGetParams::name, P::Required, E::Always, "the document's name"),
      field("on", &DocGetParams::on, P::Optional, E::Always, "another machine whose core holds the document"));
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
      field("name", &DocSetParams::name, P::Required, E::Always, "the document's name"),
      field("value", &DocSetParams::value, P::Required, E::Always, "the new content; null deletes the value"),
      field("version", &DocSetParams::version, P::Required, E::Always, "the version last read, 0 for a name never written"),
      field("on", &DocSetParams::on, P::Optional, E::Always, "another machine whose core holds the document"));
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
      field("terminal", &SubscribeParams::terminal, P::Optional, E::Always, "only events of this terminal"),
      field("children_of", &SubscribeParams::children_of, P::Optional, E::Always, "only events of the children of this terminal"),
      field("labels", &SubscribeParams::labels, P::Default, E::Always, "only terminals that carry all of these labels"));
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
      field("target", &MachineAddParams::target, P::Default, E::Always, "how ssh reaches the machine"),
      field("via", &MachineAddParams::via, P::Default, E::Always, "a command that reaches the machine instead of ssh"),
      field("temporary", &MachineAddParams::temporary, P::Default, E::Always, "a short-lived machine"),
      field("name", &MachineAddParams::name, P::Optional, E::Always, "what to call the machine here"),
      field("session", &MachineAddParams::session, P::Optional, E::Always, "the session of the core to reach there"));
};

struct MachineParams {
  std::string machine;
  friend bool operator==(const MachineParams&, const MachineParams&) = default;
};
template <> struct Describe<MachineParams> {
  static constexpr std::string_view name = "MachineParams";
  static constexpr auto fields = std::make_tuple(
      field("machine", &MachineParams::machine, P::Required, E::Always, "the machine's name here"));
};

struct MachineRenameParams {
  std::string machine;
  std::string new_name;
  friend bool operator==(const MachineRenameParams&, const MachineRenameParams&) = default;
};
template <> struct Describe<MachineRenameParams> {
  static constexpr std::string_view name = "MachineRenameParams";
  static constexpr auto fields = std::make_tuple(
      field("machine", &MachineRenameParams::machine, P::Required, E::Always, "the machine's name now"),
      field("new_name", &MachineRenameParams::new_name, P::Required, E::Always, "its new name"));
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
      field("terminal", &WaitResult::terminal, P::Required, E::Always, "the address of the terminal the result is about"),
      field("ended", &WaitResult::ended, P::Required, E::Always, "false when the wait stopped without an end (a timeout, a message)"),
      field("reason", &WaitResult::reason, P::Required, E::Always, "why the wait stopped: status, exit, output, timeout, not_started, children, message, running"),
      field("status", &WaitResult::status, P::Optional, E::Always, "the exact status word the program reported"),
      field("turn", &WaitResult::turn, P::Required, E::Always, "the program's turn counter"),
      field("exit_code", &WaitResult::exit_code, P::Optional, E::Always, "the program's exit code, once it ended with one"),
      field("signal", &WaitResult::signal, P::Optional, E::Always, "the signal that ended the program"),
      field("children", &WaitResult::children, P::Required, E::Always, "with children: one result per child"),
      field("from", &WaitResult::from, P::Default, E::Some, "with a message: the sender's address"));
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
      field("generation", &HelloResult::generation, P::Required, E::Always, "the protocol generation this core speaks: 1"),
      field("version", &HelloResult::version, P::Required, E::Always, "this build's version"),
      field("core", &HelloResult::core, P::Required, E::Always, "this core's identity"),
      field("framed", &HelloResult::framed, P::Required, E::Always, "true when the connection switches to framed mode"),
      field("methods", &HelloResult::methods, P::Required, E::Always, "the method names"),
      field("features", &HelloResult::features, P::Required, E::Always, "the features this core offers"));
};

struct HolderInfo {
  uint32_t pid = 0;
  std::string instance;
  bool current = false;
  uint64_t terminals = 0;
  json::Value to_value() const;
};
template <> struct Describe<HolderInfo> {
  static constexpr std::string_view name = "HolderInfo";
  static constexpr auto fields = std::make_tuple(
      field("pid", &HolderInfo::pid, P::Required, E::Always, "the holder's process id"),
      field("instance", &HolderInfo::instance, P::Required, E::Always, "the holder's instance text"),
      field("current", &HolderInfo::current, P::Required, E::Always, "same build as the core: it takes new terminals"),
      field("terminals", &HolderInfo::terminals, P::Required, E::Always, "how many live terminals it runs"));
};

struct StatusResult {
  CoreInfo core;
  std::string version;
  uint32_t pid = 0;
  uint64_t uptime_ms = 0;
  std::optional<HolderInfo> holder;
  std::vector<HolderInfo> holders;
  uint64_t live = 0;
  uint64_t finished = 0;
  OptText installed_by;
  json::Value to_value() const;
};
template <> struct Describe<StatusResult> {
  static constexpr std::string_view name = "StatusResult";
  static constexpr auto fields = std::make_tuple(
      field("core", &StatusResult::core, P::Required, E::Always, "this core's identity"),
      field("version", &StatusResult::version, P::Required, E::Always, "this build's version"),
      field("pid", &StatusResult::pid, P::Required, E::Always, "the core's process id"),
      field("uptime_ms", &StatusResult::uptime_ms, P::Required, E::Always, "milliseconds since the core started"),
      field("holder", &StatusResult::holder, P::Optional, E::Always, "the holder that new terminals go to"),
      field("holders", &StatusResult::holders, P::Required, E::Always, "every holder linked to this core"),
      field("live", &StatusResult::live, P::Required, E::Always, "how many terminals are live"),
      field("finished", &StatusResult::finished, P::Required, E::Always, "how many terminal records are not live"),
      field("installed_by", &StatusResult::installed_by, P::Optional, E::Always, "the package manager that installed this program"));
};

struct StopResult {
  bool stopped = true;
  json::Value to_value() const;
};
template <> struct Describe<StopResult> {
  static constexpr std::string_view name = "StopResult";
  static constexpr auto fields = std::make_tuple(
      field("stopped", &StopResult::stopped, P::Required, E::Always, "always true: the stop or restart was accepted"));
};

struct RemoveResult {
  std::string removed;
  json::Value to_value() const;
};
template <> struct Describe<RemoveResult> {
  static constexpr std::string_view name = "RemoveResult";
  static constexpr auto fields = std::make_tuple(
      field("removed", &RemoveResult::removed, P::Required, E::Always, "the removed terminal's address, or the forgotten machine's name"));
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
      field("text", &ReadResult::text, P::Required, E::Always, "the text read"),
      field("complete", &ReadResult::complete, P::Required, E::Always, "false when part of what was asked for may be missing"),
      field("how", &ReadResult::how, P::Required, E::Always, "screen, history, or stitched"),
      field("why", &ReadResult::why, P::Optional, E::Some, "why only the screen was read"));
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
      field("status", &SendResult::status, P::Optional, E::Always, "the program's status word when the text went in"),
      field("turn", &SendResult::turn, P::Required, E::Always, "the program's turn when the text went in"),
      field("started", &SendResult::started, P::Optional, E::Always, "whether the program went working; null when nobody can tell"),
      field("wait", &SendResult::wait, P::Optional, E::Some, "with wait: how that turn ended"));
};

struct KeysResult {
  OptText status;
  uint64_t turn = 0;
  json::Value to_value() const;
};
template <> struct Describe<KeysResult> {
  static constexpr std::string_view name = "KeysResult";
  static constexpr auto fields = std::make_tuple(
      field("status", &KeysResult::status, P::Optional, E::Always, "the program's status word when the keys were handled"),
      field("turn", &KeysResult::turn, P::Required, E::Always, "the program's turn at that moment"));
};

struct InterruptResult {
  std::string outcome;
  std::string key;
  json::Value to_value() const;
};
template <> struct Describe<InterruptResult> {
  static constexpr std::string_view name = "InterruptResult";
  static constexpr auto fields = std::make_tuple(
      field("outcome", &InterruptResult::outcome, P::Required, E::Always, "stopped, exited, still_working or unknown"),
      field("key", &InterruptResult::key, P::Required, E::Always, "the key sent: esc or ctrl+c"));
};

struct PutResult {
  std::string path;
  uint64_t bytes = 0;
  json::Value to_value() const;
};
using FileResult = PutResult;
template <> struct Describe<PutResult> {
  static constexpr std::string_view name = "PutResult";
  static constexpr auto fields = std::make_tuple(
      field("path", &PutResult::path, P::Required, E::Always, "where the file landed"),
      field("bytes", &PutResult::bytes, P::Required, E::Always, "the size of what was written"));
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
      field("code", &ExecResult::code, P::Optional, E::Always, "the exit code; null when a signal ended it"),
      field("signal", &ExecResult::signal, P::Optional, E::Always, "the signal that ended it"),
      field("stdout", &ExecResult::stdout_b64, P::Required, E::Always, "standard output, base64, at most 8 MB"),
      field("stderr", &ExecResult::stderr_b64, P::Required, E::Always, "standard error, base64, at most 1 MB"),
      field("truncated", &ExecResult::truncated, P::Required, E::Always, "it wrote more than was kept"),
      field("timed_out", &ExecResult::timed_out, P::Required, E::Always, "it ran out of time and was ended"),
      field("ms", &ExecResult::ms, P::Required, E::Always, "how long it ran, in milliseconds"));
};

struct FileReadResult {
  std::string text;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t lines = 0;
  json::Value to_value() const;
};
template <> struct Describe<FileReadResult> {
  static constexpr std::string_view name = "FileReadResult";
  static constexpr auto fields = std::make_tuple(
      field("text", &FileReadResult::text, P::Required, E::Always, "the lines, line ends kept"),
      field("first", &FileReadResult::first, P::Required, E::Always, "the number of the first line given"),
      field("last", &FileReadResult::last, P::Required, E::Always, "the number of the last line given"),
      field("lines", &FileReadResult::lines, P::Required, E::Always, "how many lines the file has"));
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
      field("value", &DocGetResult::value, P::Required, E::Always, "the document; null when never written or deleted"),
      field("version", &DocGetResult::version, P::Required, E::Always, "the number of accepted writes"));
};

struct DocSetResult {
  uint64_t version = 0;
  json::Value to_value() const;
};
template <> struct Describe<DocSetResult> {
  static constexpr std::string_view name = "DocSetResult";
  static constexpr auto fields = std::make_tuple(
      field("version", &DocSetResult::version, P::Required, E::Always, "the document's version after this write"));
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
      field("name", &TemplateInfo::name, P::Required, E::Always, "the template's name"),
      field("description", &TemplateInfo::description, P::Required, E::Always, "its description"),
      field("command", &TemplateInfo::command, P::Required, E::Always, "the command it starts"),
      field("error", &TemplateInfo::error, P::Optional, E::Some, "what is wrong with the file, when it cannot be used"));
};

struct TemplatesResult {
  std::vector<TemplateInfo> templates;
  json::Value to_value() const;
};
template <> struct Describe<TemplatesResult> {
  static constexpr std::string_view name = "TemplatesResult";
  static constexpr auto fields = std::make_tuple(
      field("templates", &TemplatesResult::templates, P::Required, E::Always, "the template files"));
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
      field("name", &Machine::name, P::Required, E::Always, "what this core calls it"),
      field("target", &Machine::target, P::Required, E::Always, "an ssh target, or a command when via is true"),
      field("via", &Machine::via, P::Required, E::Always, "target is a command that runs a shell line there"),
      field("temporary", &Machine::temporary, P::Required, E::Always, "a short-lived machine"),
      field("session", &Machine::session, P::Optional, E::Always, "the session there; none: its default"),
      field("id", &Machine::id, P::Required, E::Always, "the other core's permanent id"),
      field("host", &Machine::host, P::Required, E::Always, "what that core calls itself"),
      field("version", &Machine::version, P::Required, E::Always, "its version when last seen"));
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
  static constexpr auto fields = std::make_tuple(
      field("name", &MachineView::name, P::Required, E::Always, "what this core calls the machine"),
      field("target", &MachineView::target, P::Required, E::Always, "an ssh target, or a command when via is true"),
      field("via", &MachineView::via, P::Required, E::Always, "target is a command that runs a shell line there"),
      field("temporary", &MachineView::temporary, P::Required, E::Always, "a short-lived machine"),
      field("session", &MachineView::session, P::Optional, E::Always, "the session there; none: its default"),
      field("id", &MachineView::id, P::Required, E::Always, "the other core's permanent id"),
      field("host", &MachineView::host, P::Required, E::Always, "what that core calls itself"),
      field("version", &MachineView::version, P::Required, E::Always, "its version when last seen"),
      field("state", &MachineView::state, P::Required, E::Always, "connecting, connected, needs_login, needs_update or unreachable"),
      field("since_ms", &MachineView::since_ms, P::Optional, E::Some, "since when it is not connected"),
      field("why", &MachineView::why, P::Optional, E::Some, "why it is unreachable"));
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
      field("machines", &MachineListResult::machines, P::Required, E::Always, "the machines added here, each with its line now"));
};

// Results that carry terminals hold their views, already made (see runtime's public_value).
struct ListResult {
  std::vector<json::Value> terminals;
  uint64_t hidden_finished = 0;
  std::vector<MachineView> machines;
  json::Value to_value() const;
};
template <> struct Describe<ListResult> {
  static constexpr std::string_view name = "ListResult";
  static constexpr auto fields = std::make_tuple(
      field("terminals", &ListResult::terminals, P::Required, E::Always, "terminal views: this machine's first, then each connected machine's"),
      field("hidden_finished", &ListResult::hidden_finished, P::Required, E::Always, "finished terminals left out because all was not given"),
      field("machines", &ListResult::machines, P::Default, E::NotEmpty, "the machines added here, each with its line now"));
};

struct SubscribeResult {
  uint64_t seq = 0;
  std::vector<json::Value> terminals;
  std::optional<uint32_t> channel;
  json::Value to_value() const;
};
template <> struct Describe<SubscribeResult> {
  static constexpr std::string_view name = "SubscribeResult";
  static constexpr auto fields = std::make_tuple(
      field("seq", &SubscribeResult::seq, P::Required, E::Always, "events with a higher sequence number follow"),
      field("terminals", &SubscribeResult::terminals, P::Required, E::Always, "the matching terminals, as views"),
      field("channel", &SubscribeResult::channel, P::Optional, E::Always, "in framed mode, the channel of the events; null in plain mode"));
};

struct AttachResult {
  uint32_t channel = 0;
  json::Value terminal;  // the terminal's view
  bool resize_notifications = false;
  bool automatic_input = false;
  json::Value to_value() const;
};
template <> struct Describe<AttachResult> {
  static constexpr std::string_view name = "AttachResult";
  static constexpr auto fields = std::make_tuple(
      field("channel", &AttachResult::channel, P::Required, E::Always, "the framed channel of the stream"),
      field("terminal", &AttachResult::terminal, P::Required, E::Always, "the terminal, as its view"),
      field("resize_notifications", &AttachResult::resize_notifications, P::Default, E::Always, "RESIZE frames come before replacement paints"),
      field("automatic_input", &AttachResult::automatic_input, P::Default, E::Always, "the attach path accepts AUTOMATIC_INPUT frames"));
};

// The terminal's view flattened into the result, with the run's own first message, wait and
// output beside it.
struct RunResult {
  json::Value terminal;  // the terminal's view
  std::optional<FirstMessage> first_message;
  std::optional<WaitResult> wait;
  OptText output;
  json::Value to_value() const;
};

}  // namespace zc::api
