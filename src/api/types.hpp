// The parameter and result records of the API methods. Each is declared once (json/record.hpp):
// the tables of fields are in params.cpp and results.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/record.hpp"

namespace zc::api {

using OptText = std::optional<std::string>;
using json::Usize;
// Text pairs in byte order of the keys (labels, environments).
using TextMap = std::map<std::string, std::string>;

// ---- Records kept inside a terminal ---------------------------------------------------------

// What became of a template launch's first message.
struct FirstMessage {
  bool sent = false;
  std::optional<bool> started;  // none: undetermined
  OptText reason;
  std::optional<uint64_t> turn;
  friend bool operator==(const FirstMessage&, const FirstMessage&) = default;
};
const json::Record& declaration(json::Of<FirstMessage>);

// The process in the foreground of a terminal and where it works.
struct Foreground {
  int32_t pid = 0;
  std::string name;
  std::vector<std::string> argv;
  std::string cwd;
  friend bool operator==(const Foreground&, const Foreground&) = default;
};
const json::Record& declaration(json::Of<Foreground>);

// ---- hello and the methods without parameters -----------------------------------------------

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
const json::Record& declaration(json::Of<Empty>);

struct CoreInfo {
  std::string id;
  std::string name;
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};
const json::Record& declaration(json::Of<CoreInfo>);

struct HelloParams {
  std::optional<uint32_t> generation;
  bool framed = false;
  std::optional<CoreInfo> core;
  OptText calls_you;
  std::vector<std::string> features;
  friend bool operator==(const HelloParams&, const HelloParams&) = default;
};
const json::Record& declaration(json::Of<HelloParams>);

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
const json::Record& declaration(json::Of<TerminalParams>);

struct KeepParams {
  std::string terminal;
  bool keep = false;
  friend bool operator==(const KeepParams&, const KeepParams&) = default;
};
const json::Record& declaration(json::Of<KeepParams>);

struct LabelParams {
  std::string terminal;
  TextMap labels;
  friend bool operator==(const LabelParams&, const LabelParams&) = default;
};
const json::Record& declaration(json::Of<LabelParams>);

struct ReadParams {
  std::string terminal;
  OptText caller;
  Usize lines;
  friend bool operator==(const ReadParams&, const ReadParams&) = default;
};
const json::Record& declaration(json::Of<ReadParams>);

struct ListParams {
  bool all = false;
  TextMap labels;
  friend bool operator==(const ListParams&, const ListParams&) = default;
};
const json::Record& declaration(json::Of<ListParams>);

// ---- Run and attach ------------------------------------------------------------------------------

struct InitialSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const InitialSize&, const InitialSize&) = default;
};
const json::Record& declaration(json::Of<InitialSize>);

// A viewer's own terminal: colours as "#rrggbb" and the cell size in pixels.
struct Display {
  OptText fg;
  OptText bg;
  OptText cursor;
  std::optional<std::array<uint32_t, 2>> cell;
  friend bool operator==(const Display&, const Display&) = default;
};
const json::Record& declaration(json::Of<Display>);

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
  friend bool operator==(const RunParams&, const RunParams&) = default;
};
const json::Record& declaration(json::Of<RunParams>);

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
const json::Record& declaration(json::Of<AttachParams>);

// ---- Input ---------------------------------------------------------------------------------------

enum class IdleOrWorking : uint8_t { Idle, Working };
constexpr json::Words<2> declaration(json::Of<IdleOrWorking>) {
  return {"IdleOrWorking", {"idle", "working"}, json::WordSchema::Choice};
}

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
const json::Record& declaration(json::Of<SendParams>);

struct KeysParams {
  std::string terminal;
  OptText caller;
  std::vector<std::string> keys;
  friend bool operator==(const KeysParams&, const KeysParams&) = default;
};
const json::Record& declaration(json::Of<KeysParams>);

struct InterruptParams {
  std::string terminal;
  std::optional<double> timeout;
  friend bool operator==(const InterruptParams&, const InterruptParams&) = default;
};
const json::Record& declaration(json::Of<InterruptParams>);

// ---- Wait ----------------------------------------------------------------------------------------

enum class Children : uint8_t { Any, All };
constexpr json::Words<2> declaration(json::Of<Children>) {
  return {"Children", {"any", "all"}, json::WordSchema::Choice};
}

struct WaitParams {
  OptText terminal;
  std::optional<Children> children;
  OptText output;
  std::optional<double> timeout;
  OptText caller;
  friend bool operator==(const WaitParams&, const WaitParams&) = default;
};
const json::Record& declaration(json::Of<WaitParams>);

// ---- Put, exec and files -------------------------------------------------------------------------

struct PutParams {
  std::string terminal;
  std::string name;
  std::string data;
  friend bool operator==(const PutParams&, const PutParams&) = default;
};
const json::Record& declaration(json::Of<PutParams>);

struct ExecParams {
  std::vector<std::string> argv;
  OptText line;
  OptText on;
  OptText cwd;
  TextMap env;
  std::optional<double> timeout;
  OptText input;
  friend bool operator==(const ExecParams&, const ExecParams&) = default;
};
const json::Record& declaration(json::Of<ExecParams>);

struct FileAt {
  std::string path;
  OptText on;
  OptText cwd;
  friend bool operator==(const FileAt&, const FileAt&) = default;
};
const json::Record& declaration(json::Of<FileAt>);

// The file records: their own keys below, beside the keys of `FileAt` at the top level.
struct FileReadParams {
  FileAt at;
  std::optional<Usize> offset;
  std::optional<Usize> limit;
  friend bool operator==(const FileReadParams&, const FileReadParams&) = default;
};
const json::Record& declaration(json::Of<FileReadParams>);

struct FileWriteParams {
  FileAt at;
  std::string data;
  friend bool operator==(const FileWriteParams&, const FileWriteParams&) = default;
};
const json::Record& declaration(json::Of<FileWriteParams>);

struct Edit {
  std::string old_text;
  std::string new_text;
  friend bool operator==(const Edit&, const Edit&) = default;
};
const json::Record& declaration(json::Of<Edit>);

struct FileEditParams {
  FileAt at;
  std::vector<Edit> edits;
  friend bool operator==(const FileEditParams&, const FileEditParams&) = default;
};
const json::Record& declaration(json::Of<FileEditParams>);

// A request's params: null reads as an empty object; errors become invalid_params. The file
// records (those with a location `at`) read their own keys first, then the location from the keys
// left over, and take only the object form.
std::optional<RpcError> read_params(const json::Record& d, void* record, FileAt* at, const json::Value& params);

template <json::Declared R>
Result<R> from_params(const json::Value& params) {
  R r{};
  FileAt* at = nullptr;
  if constexpr (requires { requires std::same_as<decltype(R::at), FileAt>; }) at = &r.at;
  if (auto e = read_params(json::record_of<R>(), &r, at, params)) return fail(std::move(*e));
  return r;
}

// ---- Documents, subscriptions, machines ------------------------------------------------------------

struct DocGetParams {
  std::string name;
  OptText on;
  friend bool operator==(const DocGetParams&, const DocGetParams&) = default;
};
const json::Record& declaration(json::Of<DocGetParams>);

struct DocSetParams {
  std::string name;
  json::Value value;
  uint64_t version = 0;
  OptText on;
  friend bool operator==(const DocSetParams&, const DocSetParams&) = default;
};
const json::Record& declaration(json::Of<DocSetParams>);

struct SubscribeParams {
  OptText terminal;
  OptText children_of;
  TextMap labels;
  friend bool operator==(const SubscribeParams&, const SubscribeParams&) = default;
};
const json::Record& declaration(json::Of<SubscribeParams>);

struct MachineAddParams {
  OptText target;
  OptText via;
  bool temporary = false;
  bool install = false;  // command line only; never in JSON
  OptText name;
  OptText session;
  friend bool operator==(const MachineAddParams&, const MachineAddParams&) = default;
};
const json::Record& declaration(json::Of<MachineAddParams>);

struct MachineParams {
  std::string machine;
  friend bool operator==(const MachineParams&, const MachineParams&) = default;
};
const json::Record& declaration(json::Of<MachineParams>);

struct MachineRenameParams {
  std::string machine;
  std::string new_name;
  friend bool operator==(const MachineRenameParams&, const MachineRenameParams&) = default;
};
const json::Record& declaration(json::Of<MachineRenameParams>);

// ---- Wait result ---------------------------------------------------------------------------------

// Why a wait ended; for each child of a children wait, where it stands.
enum class WaitReason : uint8_t { Status, Exit, Output, Timeout, NotStarted, Children, Message, Running };
constexpr json::Words<8> declaration(json::Of<WaitReason>) {
  return {"WaitReason", {"status", "exit", "output", "timeout", "not_started", "children", "message", "running"}};
}

struct WaitResult {
  std::string terminal;
  bool ended = false;
  WaitReason reason = WaitReason::Status;
  OptText status;
  uint64_t turn = 0;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::vector<WaitResult> children;
  OptText from;

  friend bool operator==(const WaitResult&, const WaitResult&) = default;
};
const json::Record& declaration(json::Of<WaitResult>);

// ---- Results -------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kFeatures{
    "framed", "attach", "events", "status", "shell", "resize_notifications", "automatic_input"};

struct HelloResult {
  uint32_t generation = 1;
  std::string version;
  CoreInfo core;
  bool framed = false;
  std::vector<std::string> methods;  // the names of the method table's rows, in its order
  std::vector<std::string> features{kFeatures.begin(), kFeatures.end()};
};
const json::Record& declaration(json::Of<HelloResult>);

struct HolderInfo {
  uint32_t pid = 0;
  std::string instance;
  bool current = false;
  Usize terminals = 0;
};
const json::Record& declaration(json::Of<HolderInfo>);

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
};
const json::Record& declaration(json::Of<StatusResult>);

struct StopResult {
  bool stopped = true;
};
const json::Record& declaration(json::Of<StopResult>);

struct RemoveResult {
  std::string removed;
};
const json::Record& declaration(json::Of<RemoveResult>);

// How a read got its text: the screen, the history, or (a full-screen app) by scrolling it.
enum class ReadHow : uint8_t { Screen, History, Stitched };
constexpr json::Words<3> declaration(json::Of<ReadHow>) { return {"ReadHow", {"screen", "history", "stitched"}}; }

struct ReadResult {
  std::string text;
  bool complete = false;
  ReadHow how = ReadHow::Screen;
  OptText why;
};
const json::Record& declaration(json::Of<ReadResult>);

struct SendResult {
  OptText status;
  uint64_t turn = 0;
  std::optional<bool> started;
  std::optional<WaitResult> wait;
};
const json::Record& declaration(json::Of<SendResult>);

struct KeysResult {
  OptText status;
  uint64_t turn = 0;
};
const json::Record& declaration(json::Of<KeysResult>);

enum class Outcome : uint8_t { Stopped, Exited, StillWorking, Unknown };
constexpr json::Words<4> declaration(json::Of<Outcome>) {
  return {"Outcome", {"stopped", "exited", "still_working", "unknown"}};
}

struct InterruptResult {
  Outcome outcome = Outcome::Unknown;
  std::string key;
};
const json::Record& declaration(json::Of<InterruptResult>);

struct PutResult {
  std::string path;
  Usize bytes = 0;
};
const json::Record& declaration(json::Of<PutResult>);

// The same two keys as a put's answer, documented for a file written here or on a machine.
struct FileResult {
  std::string path;
  Usize bytes = 0;
};
const json::Record& declaration(json::Of<FileResult>);

struct ExecResult {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  std::string stdout_b64;
  std::string stderr_b64;
  bool truncated = false;
  bool timed_out = false;
  uint64_t ms = 0;
};
const json::Record& declaration(json::Of<ExecResult>);

struct FileReadResult {
  std::string text;
  Usize first = 0;
  Usize last = 0;
  Usize lines = 0;
};
const json::Record& declaration(json::Of<FileReadResult>);

// One stored document, also the answer of doc.get and an entry of docs.json.
struct DocGetResult {
  json::Value value;
  uint64_t version = 0;
  friend bool operator==(const DocGetResult&, const DocGetResult&) = default;
};
const json::Record& declaration(json::Of<DocGetResult>);

struct DocSetResult {
  uint64_t version = 0;
};
const json::Record& declaration(json::Of<DocSetResult>);

struct TemplateInfo {
  std::string name;
  std::string description;
  std::string command;
  OptText error;
};
const json::Record& declaration(json::Of<TemplateInfo>);

struct TemplatesResult {
  std::vector<TemplateInfo> templates;
};
const json::Record& declaration(json::Of<TemplatesResult>);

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
  friend bool operator==(const Machine&, const Machine&) = default;
};
const json::Record& declaration(json::Of<Machine>);

// A core that dialled in and said who it is; peers.json maps its core id to this.
struct Peer {
  std::string name;
  std::string calls_me;
  std::vector<json::Value> outbox;
  friend bool operator==(const Peer&, const Peer&) = default;
};
const json::Record& declaration(json::Of<Peer>);

// A machine with its line now.
// Where a machine's line stands.
enum class LinkKind : uint8_t { Connecting, Connected, NeedsLogin, NeedsUpdate, Unreachable };
constexpr json::Words<5> declaration(json::Of<LinkKind>) {
  return {"LinkKind", {"connecting", "connected", "needs_login", "needs_update", "unreachable"}};
}

struct MachineView {
  std::string name;
  std::string target;
  bool via = false;
  bool temporary = false;
  OptText session;
  std::string id;
  std::string host;
  std::string version;
  LinkKind state = LinkKind::Connecting;
  std::optional<uint64_t> since_ms;
  OptText why;
  friend bool operator==(const MachineView&, const MachineView&) = default;
};
const json::Record& declaration(json::Of<MachineView>);

// The link state of one machine, as the machine lines read it.
struct LinkState {
  using Kind = LinkKind;
  Kind kind = Kind::Connecting;
  uint64_t since_ms = 0;
  std::string why;
};
// The machine's profile with its line from the table of link states (no entry: connecting).
MachineView line_value(const Machine& m, const std::map<std::string, LinkState>& links);

struct MachineListResult {
  std::vector<MachineView> machines;
};
const json::Record& declaration(json::Of<MachineListResult>);

// A terminal's public view, already made by the runtime (`json::public_value` of its terminal);
// written as it is. Its schema is the terminal record's, which the runtime provides.
using TerminalView = json::View<"Terminal">;

// Results that carry terminals hold their views.
struct ListResult {
  std::vector<TerminalView> terminals;
  Usize hidden_finished = 0;
  std::vector<MachineView> machines;
};
const json::Record& declaration(json::Of<ListResult>);

struct SubscribeResult {
  uint64_t seq = 0;
  std::vector<TerminalView> terminals;
  std::optional<uint32_t> channel;
};
const json::Record& declaration(json::Of<SubscribeResult>);

struct AttachResult {
  uint32_t channel = 0;
  TerminalView terminal;
  bool resize_notifications = false;
  bool automatic_input = false;
};
const json::Record& declaration(json::Of<AttachResult>);

// The terminal's view flattened into the result, with the run's own first message, wait and
// output beside it.
struct RunResult {
  TerminalView terminal;
  std::optional<FirstMessage> first_message;
  std::optional<WaitResult> wait;
  OptText output;
  json::Value to_value() const;
  // Its schema flattens the terminal's, so the runtime, which declares the terminal, provides it.
  static constexpr std::string_view schema_name = "RunResult";
};

}  // namespace zc::api
