// The record of one terminal, the registry of terminals.json, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "api/schema.hpp"
#include "api/types.hpp"
#include "vt/status.hpp"

namespace zc::api {
template <> struct Describe<vt::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr std::string_view doc = "One 7501 record. Words are the program's own; nothing is translated.";
  static constexpr auto fields = std::make_tuple(
      field("state", &vt::Status::state, P::Required, E::Always, "idle, working, done, blocked or error."),
      field("kind", &vt::Status::kind, P::Optional, E::Some, "permission, question or auth (blocked only, when the program said)."),
      field("progress", &vt::Status::progress, P::Optional, E::Some, "0..100 (working or blocked, when the program said)."),
      field("app", &vt::Status::app, P::Default, E::NotEmpty, ""),
      field("title", &vt::Status::title, P::Default, E::NotEmpty, ""),
      field("msg", &vt::Status::msg, P::Default, E::NotEmpty, ""));
};
}  // namespace zc::api

namespace zc::runtime {

using api::FirstMessage;
using api::Foreground;
using api::TextMap;
using vt::Status;

struct Terminal {
  std::string address;
  std::optional<std::string> name;
  TextMap labels;
  std::vector<std::string> argv;
  std::string cwd;
  bool keep = false;
  std::optional<std::string> last_cwd;
  TextMap restart_env;
  uint64_t restart_after_ms = 0;
  uint64_t restart_delay_ms = 0;
  std::optional<uint64_t> program_started_ms;
  std::string state;
  std::optional<uint32_t> pid;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> reason;
  uint64_t created_ms = 0;
  std::optional<uint64_t> finished_ms;
  std::string screen;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string identity;
  std::optional<Status> status;
  std::optional<uint64_t> status_ms;
  vt::StatusRecords records;
  uint64_t turn = 0;
  std::optional<uint64_t> first_task_turn;
  bool reported = false;
  std::string title;
  std::optional<std::string> parent;
  bool notify = false;
  bool die_with_parent = false;
  bool rm = false;
  uint64_t news = 0;
  uint64_t seen = 0;
  uint64_t noted = 0;
  bool told_parent = false;
  uint64_t printed = 0;
  bool full_screen = false;
  bool win32_input = false;
  std::optional<std::string> scope;
  std::optional<uint64_t> seen_ms;
  std::optional<std::string> template_name;  // key "template"
  std::optional<FirstMessage> first_message;
  std::optional<std::string> holder;
  std::optional<std::string> submit;
  std::optional<std::string> stop;
  std::optional<uint64_t> paste_gap_ms;
  std::optional<Foreground> foreground;
  std::set<std::string> afar;

  bool live() const { return state == "live"; }
  // The whole record as a value (keys sorted).
  json::Value to_value() const;
  // The record as results and events show it: without the private members.
  json::Value public_value() const;

  friend bool operator==(const Terminal&, const Terminal&) = default;
};

// The members that the API view leaves out.
inline constexpr std::array<std::string_view, 17> kPrivateKeys{
    "first_task_turn", "news", "seen", "noted", "seen_ms", "told_parent", "scope", "holder", "printed",
    "full_screen", "win32_input", "afar", "last_cwd", "restart_env", "restart_after_ms", "restart_delay_ms",
    "program_started_ms"};

struct Registry {
  uint32_t next_id = 0;
  std::optional<std::string> holder;
  std::map<uint32_t, Terminal> terminals;

  // Hands out the next id: next_id (0 counts as 1), which then moves one past it.
  Result<uint32_t> take_id();
  friend bool operator==(const Registry&, const Registry&) = default;
};

// The content of terminals.json: compact, keys in declared order, ids in numeric order.
std::string serialize_registry(const Registry& r);
// Reads the content of terminals.json; the error is the reader's message with its position.
api::Streamed<Registry> parse_registry(std::string_view text);
// Loads terminals.json: a missing file is an empty registry; a file that cannot be read or parsed
// is an error "{path}: {reason}" and the file is left as it is. `next_id` is raised to one past
// the largest stored id, so a new terminal can never take an old record's place.
std::expected<Registry, std::string> load_registry(const std::string& path);

}  // namespace zc::runtime

namespace zc::api {
using runtime::Terminal;
template <> struct Describe<Terminal> {
  static constexpr std::string_view name = "Terminal";
  static constexpr auto hidden = runtime::kPrivateKeys;  // the schema describes the public view
  static constexpr auto fields = std::make_tuple(
      field("address", &Terminal::address, P::Required, E::Always, "`t7`: this terminal forever on this core."),
      field("name", &Terminal::name, P::Optional, E::Always, ""),
      field("labels", &Terminal::labels, P::Required, E::Always, ""),
      field("argv", &Terminal::argv, P::Required, E::Always, ""),
      field("cwd", &Terminal::cwd, P::Required, E::Always, ""),
      field("keep", &Terminal::keep, P::Default, E::Always, "Replace a lost program with this machine’s shell, in place. Exit with a code and kill remain final."),
      field("last_cwd", &Terminal::last_cwd, P::Default, E::Some, ""),
      field("restart_env", &Terminal::restart_env, P::Default, E::NotEmpty, "Only caller overrides, never the inherited core environment."),
      field("restart_after_ms", &Terminal::restart_after_ms, P::Default, E::Always, ""),
      field("restart_delay_ms", &Terminal::restart_delay_ms, P::Default, E::Always, ""),
      field("program_started_ms", &Terminal::program_started_ms, P::Default, E::Always, ""),
      field("state", &Terminal::state, P::Required, E::Always, "\"live\" or \"finished\"."),
      field("pid", &Terminal::pid, P::Optional, E::Always, ""),
      field("exit_code", &Terminal::exit_code, P::Optional, E::Always, ""),
      field("signal", &Terminal::signal, P::Optional, E::Always, ""),
      field("reason", &Terminal::reason, P::Optional, E::Always, "Why its program ended or is pending (`spawn_pending` means its initial\nspawn timed out, but the holder may still be starting it):\nexited, killed, server_stop, host_shutdown (Windows\nis ending the session, including logout), signaled (a kept program\ndied by signal without an exit code), holder_lost (its holder\ndied), stopped_by_restart (nothing ran it any more after a restart)."),
      field("created_ms", &Terminal::created_ms, P::Required, E::Always, ""),
      field("finished_ms", &Terminal::finished_ms, P::Optional, E::Always, ""),
      field("screen", &Terminal::screen, P::Required, E::Always, "\"exact\", or \"inexact\" after a core crash (older history may be missing)."),
      field("cols", &Terminal::cols, P::Required, E::Always, ""),
      field("rows", &Terminal::rows, P::Required, E::Always, ""),
      field("identity", &Terminal::identity, P::Default, E::Always, "Which terminal the program believes it runs in (TERM_PROGRAM and\nversion), fixed at start; XTVERSION answers with it."),
      field("status", &Terminal::status, P::Default, E::Always, "The program's own word for what it's doing (OSC 7501 root record);\nnull if it never said, or after it exited."),
      field("status_ms", &Terminal::status_ms, P::Default, E::Always, "When that word last changed, ms since the epoch; null if it never said."),
      field("records", &Terminal::records, P::Default, E::NotEmpty, "Other 7501 records by id (programs reporting on several things)."),
      field("turn", &Terminal::turn, P::Default, E::Always, "Goes up each time the status leaves `working`."),
      field("first_task_turn", &Terminal::first_task_turn, P::Default, E::Some, "A sent launch task still awaiting its first completed turn (private)."),
      field("reported", &Terminal::reported, P::Default, E::Always, "Whether the program ever sent a 7501 report."),
      field("title", &Terminal::title, P::Default, E::Always, ""),
      field("parent", &Terminal::parent, P::Default, E::Always, "The terminal that started it (`t3`), set once at start."),
      field("notify", &Terminal::notify, P::Default, E::Always, "Its parent gets notes about it (see `--no-notify`)."),
      field("die_with_parent", &Terminal::die_with_parent, P::Default, E::Always, ""),
      field("rm", &Terminal::rm, P::Default, E::Always, "Removed right after it exits (once a waiting parent has the exit code)."),
      field("news", &Terminal::news, P::Default, E::Always, "Notable events so far: turns that ended, blocks, the exit."),
      field("seen", &Terminal::seen, P::Default, E::Always, "How many of those its parent has seen (read, get, wait, send, keys, kill)."),
      field("noted", &Terminal::noted, P::Default, E::Always, "How many of those a note already told its parent about."),
      field("told_parent", &Terminal::told_parent, P::Default, E::True, "It messaged its parent during this turn: the turn's end tells nothing new."),
      field("printed", &Terminal::printed, P::Default, E::NonZero, "Lines it printed, at least: more than its history holds means some\nwere dropped, so a read reaching back that far is not complete."),
      field("full_screen", &Terminal::full_screen, P::Default, E::True, "It used the full screen, whose history the app keeps to itself: once\nit has exited, nobody can scroll it back."),
      field("win32_input", &Terminal::win32_input, P::Default, E::True, "The program asked for win32-input-mode (ConPTY does, at start): a new\nviewer must hear it too."),
      field("scope", &Terminal::scope, P::Default, E::Some, "The `ZC_SCOPE` token everything it started carries, to end them all."),
      field("seen_ms", &Terminal::seen_ms, P::Default, E::Always, ""),
      field("template", &Terminal::template_name, P::Default, E::Always, "The template that started it."),
      field("first_message", &Terminal::first_message, P::Default, E::Some, "A template first message that was not sent; retained for later inspection."),
      field("holder", &Terminal::holder, P::Default, E::Some, "The holder (its instance) that runs it."),
      field("submit", &Terminal::submit, P::Default, E::Some, "Template overrides: the key that submits a message, the stop key, the pause\nbetween paste and submit."),
      field("stop", &Terminal::stop, P::Default, E::Some, ""),
      field("paste_gap_ms", &Terminal::paste_gap_ms, P::Default, E::Some, ""),
      field("foreground", &Terminal::foreground, P::Default, E::Some, "What runs in it right now and where (null once it has finished)."),
      field("afar", &Terminal::afar, P::Default, E::NotEmpty, "Machines (core ids) it started work on: they may call back to it."));
};
static_assert(field_count<Terminal> == 50);

using runtime::Registry;
template <> struct Describe<Registry> {
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = std::make_tuple(
      field("next_id", &Registry::next_id, P::Required, E::Always, "the id the next new terminal receives; 0 counts as 1"),
      field("holder", &Registry::holder, P::Optional, E::Always, "the current holder instance"),
      field("terminals", &Registry::terminals, P::Required, E::Always, "every terminal not removed, by id"));
};
}  // namespace zc::api

namespace zc::api {
// A run's result: the public view of its terminal taken in flat, then the run's own fields.
json::Value run_result_schema(SchemaGen& g);
template <> struct SchemaOf<TerminalView> {
  static json::Value make(SchemaGen& g) { return g.sub<Terminal>(); }
};
template <> struct SchemaOf<RunResult> {
  static json::Value make(SchemaGen& g) { return g.reference("RunResult", run_result_schema); }
};
}  // namespace zc::api
