// The record of one terminal, the registry of terminals.json, and their JSON forms. The records
// here are plain; their declarations (the tables of fields) are in terminal.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "json/record.hpp"
#include "vt/status.hpp"

namespace zc::json {
class SchemaGen;
}

namespace zc::runtime {

using api::FirstMessage;
using api::Foreground;
using api::TextMap;
using vt::Status;

// Whether a terminal's program may still run.
enum class TerminalState : uint8_t { Live, Finished };
constexpr json::Words<2> declaration(json::Of<TerminalState>) { return {"TerminalState", {"live", "finished"}}; }

// Whether the screen is all there: "inexact" after a core crash.
enum class Screen : uint8_t { Exact, Inexact };
constexpr json::Words<2> declaration(json::Of<Screen>) { return {"Screen", {"exact", "inexact"}}; }

// Why a terminal's program ended, or (spawn_pending) why none runs yet.
enum class EndReason : uint8_t {
  Exited, Killed, ServerStop, HostShutdown, Signaled, HolderLost, StoppedByRestart, SpawnPending
};
constexpr json::Words<8> declaration(json::Of<EndReason>) {
  return {"EndReason",
          {"exited", "killed", "server_stop", "host_shutdown", "signaled", "holder_lost", "stopped_by_restart",
           "spawn_pending"}};
}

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
  TerminalState state = TerminalState::Live;
  std::optional<uint32_t> pid;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<EndReason> reason;
  uint64_t created_ms = 0;
  std::optional<uint64_t> finished_ms;
  Screen screen = Screen::Exact;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string identity;
  std::optional<Status> status;
  std::optional<uint64_t> status_ms;
  vt::StatusRecords records;
  uint64_t turn = 0;
  std::optional<uint64_t> first_task_turn;
  bool reported = false;
  // The process group in front when its status last changed: notes go to that program only.
  // None until its holder answered, and for a program that never reported.
  std::optional<int32_t> status_group;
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

  bool live() const { return state == TerminalState::Live; }

  friend bool operator==(const Terminal&, const Terminal&) = default;
};
// Its private fields stay out of results and events (`json::public_value`) and out of the schema.
const json::Record& declaration(json::Of<Terminal>);

struct Registry {
  uint32_t next_id = 0;
  std::optional<std::string> holder;
  std::map<uint32_t, Terminal> terminals;

  // Hands out the next id: next_id (0 counts as 1), which then moves one past it.
  Result<uint32_t> take_id();
  friend bool operator==(const Registry&, const Registry&) = default;
};
const json::Record& declaration(json::Of<Registry>);

// The content of terminals.json: compact, keys in declared order, ids in numeric order.
std::string serialize_registry(const Registry& r);
// Reads the content of terminals.json; the error is the reader's message with its position.
json::Streamed<Registry> parse_registry(std::string_view text);
// Loads terminals.json: a missing file is an empty registry; a file that cannot be read or parsed
// is an internal error "{path}: {reason}" and the file is left as it is; so is a record whose address is not
// its key's. `next_id` is raised to one past the largest stored id, so a new terminal can never
// take an old record's place.
Result<Registry> load_registry(const std::string& path);


// The definitions API results refer to by name that the runtime makes: "Terminal", the public
// view of a terminal, and "RunResult".
void provide_schemas(json::SchemaGen& g);
// A run's result by reference: the public view of its terminal taken in flat, then the run's
// own fields.
json::Value run_result_schema(json::SchemaGen& g);

}  // namespace zc::runtime
