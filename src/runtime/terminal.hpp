// The record of one terminal, the registry of terminals.json, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "api/types.hpp"
#include "vt/status.hpp"

namespace zc::api {
template <> struct Describe<vt::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::make_tuple(
      field("state", &vt::Status::state, P::Required, E::Always, "idle, working, done, blocked or error"),
      field("kind", &vt::Status::kind, P::Optional, E::Some, "why it is blocked: permission, question or auth"),
      field("progress", &vt::Status::progress, P::Optional, E::Some, "how far it is, 0 to 100"),
      field("app", &vt::Status::app, P::Default, E::NotEmpty, "the application that reported"),
      field("title", &vt::Status::title, P::Default, E::NotEmpty, "the report's title"),
      field("msg", &vt::Status::msg, P::Default, E::NotEmpty, "the report's message"));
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
  static constexpr auto fields = std::make_tuple(
      field("address", &Terminal::address, P::Required, E::Always, "the terminal's address, the text form of its id"),
      field("name", &Terminal::name, P::Optional, E::Always, "its name, unique among live terminals"),
      field("labels", &Terminal::labels, P::Required, E::Always, "its labels, key to value"),
      field("argv", &Terminal::argv, P::Required, E::Always, "the program and its arguments as started"),
      field("cwd", &Terminal::cwd, P::Required, E::Always, "the folder it was launched in"),
      field("keep", &Terminal::keep, P::Default, E::Always, "a lost program is replaced by a shell, in place"),
      field("last_cwd", &Terminal::last_cwd, P::Default, E::Some, "the working folder last seen for its foreground process"),
      field("restart_env", &Terminal::restart_env, P::Default, E::NotEmpty, "the variables the caller gave at launch"),
      field("restart_after_ms", &Terminal::restart_after_ms, P::Default, E::Always, "no replacement program before this time"),
      field("restart_delay_ms", &Terminal::restart_delay_ms, P::Default, E::Always, "the back-off delay last chosen"),
      field("program_started_ms", &Terminal::program_started_ms, P::Default, E::Always, "when its current or last program started"),
      field("state", &Terminal::state, P::Required, E::Always, "live or finished"),
      field("pid", &Terminal::pid, P::Optional, E::Always, "the process id of its program"),
      field("exit_code", &Terminal::exit_code, P::Optional, E::Always, "the exit code of its program, once it ended with one"),
      field("signal", &Terminal::signal, P::Optional, E::Always, "the signal that ended its program"),
      field("reason", &Terminal::reason, P::Optional, E::Always, "why its program ended, or spawn_pending"),
      field("created_ms", &Terminal::created_ms, P::Required, E::Always, "when the terminal was created"),
      field("finished_ms", &Terminal::finished_ms, P::Optional, E::Always, "when it finished; none while live"),
      field("screen", &Terminal::screen, P::Required, E::Always, "exact, or inexact after a crash of the core"),
      field("cols", &Terminal::cols, P::Required, E::Always, "its width in character cells"),
      field("rows", &Terminal::rows, P::Required, E::Always, "its height in character cells"),
      field("identity", &Terminal::identity, P::Default, E::Always, "the terminal the program believes it runs in"),
      field("status", &Terminal::status, P::Default, E::Always, "the program's own word for what it is doing"),
      field("status_ms", &Terminal::status_ms, P::Default, E::Always, "when that word last changed"),
      field("records", &Terminal::records, P::Default, E::NotEmpty, "its other status records, by record id"),
      field("turn", &Terminal::turn, P::Default, E::Always, "goes up by one each time the status leaves working"),
      field("first_task_turn", &Terminal::first_task_turn, P::Default, E::Some, "a launch task that awaits its first completed turn"),
      field("reported", &Terminal::reported, P::Default, E::Always, "whether the program ever sent a status report"),
      field("title", &Terminal::title, P::Default, E::Always, "its title"),
      field("parent", &Terminal::parent, P::Default, E::Always, "the address of the terminal that started it"),
      field("notify", &Terminal::notify, P::Default, E::Always, "its parent gets notes about it"),
      field("die_with_parent", &Terminal::die_with_parent, P::Default, E::Always, "it ends when its parent ends"),
      field("rm", &Terminal::rm, P::Default, E::Always, "it is removed right after it exits"),
      field("news", &Terminal::news, P::Default, E::Always, "how many notable events it has had"),
      field("seen", &Terminal::seen, P::Default, E::Always, "how many of those its parent has seen"),
      field("noted", &Terminal::noted, P::Default, E::Always, "how many of those a note has told its parent about"),
      field("told_parent", &Terminal::told_parent, P::Default, E::True, "it messaged its parent during the current turn"),
      field("printed", &Terminal::printed, P::Default, E::NonZero, "a lower bound of the lines it printed"),
      field("full_screen", &Terminal::full_screen, P::Default, E::True, "it used the full screen"),
      field("win32_input", &Terminal::win32_input, P::Default, E::True, "the program asked for win32-input-mode"),
      field("scope", &Terminal::scope, P::Default, E::Some, "the token that everything it started carries"),
      field("seen_ms", &Terminal::seen_ms, P::Default, E::Always, "when its parent last caught up with its news"),
      field("template", &Terminal::template_name, P::Default, E::Always, "the template that started it"),
      field("first_message", &Terminal::first_message, P::Default, E::Some, "a template first message that was not sent"),
      field("holder", &Terminal::holder, P::Default, E::Some, "the holder instance that runs it"),
      field("submit", &Terminal::submit, P::Default, E::Some, "template override: the key that submits a message"),
      field("stop", &Terminal::stop, P::Default, E::Some, "template override: the key that stops the program's work"),
      field("paste_gap_ms", &Terminal::paste_gap_ms, P::Default, E::Some, "template override: the pause between paste and submit"),
      field("foreground", &Terminal::foreground, P::Default, E::Some, "what runs in it right now and where"),
      field("afar", &Terminal::afar, P::Default, E::NotEmpty, "the machines on which it started work"));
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
