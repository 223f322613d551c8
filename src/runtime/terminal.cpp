/*
 * Declares the JSON form of a terminal and of the registry, and reads, writes and describes them.
 * The field tables pair each member with its key, its presence and emit rules and its description;
 * the schema functions build on the same Terminal record. load_registry adds the checks between
 * entries that a table of single fields does not express, and leaves next_id above the ids in the
 * file, which take_id relies on to hand out fresh ones. A run result is described as a terminal's
 * record with further properties laid over it.
 */
#include "runtime/terminal.hpp"

#include <cerrno>

#include "base/address.hpp"
#include "json/codec.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"

namespace zc::runtime {

namespace {
using P = json::Presence;
using E = json::Emit;
// A field without this mark takes the default of json::field, so a new field meant to be private
// has to say so.
constexpr json::Shown Private = json::Shown::Private;
}  // namespace

// A member of Terminal without a row here has no key in the record, so a new member that must be
// stored needs one. Keys equal the member names except for template_name, stored as "template", a
// word C++ reserves. Members can be renamed freely, but changing a quoted key changes the format
// of files already written.
const json::Record& declaration(json::Of<Terminal>) {
  // Rows whose emit rule may leave the key out (Some, NotEmpty, NonZero, True) are all paired with
  // P::Default, not P::Required: a key that can be absent from what was written must be allowed to
  // be absent when it is read. Keep to that pairing when adding a row.
  static constexpr json::Field fields[]{
      json::field<&Terminal::address>("address", P::Required, E::Always,
                                      "`t7`: this terminal forever on this core."),
      json::field<&Terminal::name>("name", P::Optional, E::Always, ""),
      json::field<&Terminal::labels>("labels", P::Required, E::Always, ""),
      json::field<&Terminal::argv>("argv", P::Required, E::Always, ""),
      json::field<&Terminal::cwd>("cwd", P::Required, E::Always, ""),
      json::field<&Terminal::keep>(
          "keep", P::Default, E::Always,
          "Replace a lost program with this machine’s shell, in place. Exit with a code and kill remain final."),
      json::field<&Terminal::last_cwd>("last_cwd", P::Default, E::Some, "", Private),
      json::field<&Terminal::restart_env>("restart_env", P::Default, E::NotEmpty,
                                          "Only caller overrides, never the inherited core environment.",
                                          Private),
      json::field<&Terminal::restart_after_ms>("restart_after_ms", P::Default, E::Always, "", Private),
      json::field<&Terminal::restart_delay_ms>("restart_delay_ms", P::Default, E::Always, "", Private),
      json::field<&Terminal::program_started_ms>("program_started_ms", P::Default, E::Always, "", Private),
      json::field<&Terminal::state>("state", P::Required, E::Always, "\"live\" or \"finished\"."),
      json::field<&Terminal::pid>("pid", P::Optional, E::Always, ""),
      json::field<&Terminal::exit_code>("exit_code", P::Optional, E::Always, ""),
      json::field<&Terminal::signal>("signal", P::Optional, E::Always, ""),
      json::field<&Terminal::reason>(
          "reason", P::Optional, E::Always,
          "Why its program ended or is pending (`spawn_pending` means its initial\nspawn timed out, but the holder may still be starting it):\nexited, killed, server_stop, host_shutdown (the system\nis shutting down), signaled (a kept program\ndied by signal without an exit code), holder_lost (its holder\ndied), stopped_by_restart (nothing ran it any more after a restart)."),
      json::field<&Terminal::created_ms>("created_ms", P::Required, E::Always, ""),
      json::field<&Terminal::finished_ms>("finished_ms", P::Optional, E::Always, ""),
      json::field<&Terminal::screen>(
          "screen", P::Required, E::Always,
          "\"exact\", or \"inexact\" after a core crash (older history may be missing)."),
      json::field<&Terminal::cols>("cols", P::Required, E::Always, ""),
      json::field<&Terminal::rows>("rows", P::Required, E::Always, ""),
      json::field<&Terminal::identity>(
          "identity", P::Default, E::Always,
          "Which terminal the program believes it runs in (TERM_PROGRAM and\nversion), fixed at start; XTVERSION answers with it."),
      json::field<&Terminal::status>(
          "status", P::Default, E::Always,
          "The program's own word for what it's doing (OSC 7501 root record);\nnull if it never said, or after it exited."),
      json::field<&Terminal::status_ms>(
          "status_ms", P::Default, E::Always,
          "When that word last changed, ms since the epoch; null if it never said."),
      json::field<&Terminal::records>("records", P::Default, E::NotEmpty,
                                      "Other 7501 records by id (programs reporting on several things)."),
      json::field<&Terminal::turn>("turn", P::Default, E::Always,
                                   "Goes up each time the status leaves `working`."),
      json::field<&Terminal::first_task_turn>(
          "first_task_turn", P::Default, E::Some,
          "A sent launch task still awaiting its first completed turn (private).", Private),
      json::field<&Terminal::reported>("reported", P::Default, E::Always,
                                       "Whether the program ever sent a 7501 report."),
      json::field<&Terminal::title>("title", P::Default, E::Always, ""),
      json::field<&Terminal::parent>("parent", P::Default, E::Always,
                                     "The terminal that started it (`t3`), set once at start."),
      json::field<&Terminal::notify>("notify", P::Default, E::Always,
                                     "Its parent gets notes about it (see `--no-notify`)."),
      json::field<&Terminal::die_with_parent>("die_with_parent", P::Default, E::Always, ""),
      json::field<&Terminal::rm>("rm", P::Default, E::Always,
                                 "Removed right after it exits (once a waiting parent has the exit code)."),
      json::field<&Terminal::news>("news", P::Default, E::Always,
                                   "Notable events so far: turns that ended, blocks, the exit.", Private),
      json::field<&Terminal::seen>(
          "seen", P::Default, E::Always,
          "How many of those its parent has seen (read, get, wait, send, keys, kill).", Private),
      json::field<&Terminal::noted>("noted", P::Default, E::Always,
                                    "How many of those a note already told its parent about.", Private),
      json::field<&Terminal::told_parent>(
          "told_parent", P::Default, E::True,
          "It messaged its parent during this turn: the turn's end tells nothing new.", Private),
      json::field<&Terminal::printed>(
          "printed", P::Default, E::NonZero,
          "Lines it printed, at least: more than its history holds means some\nwere dropped, so a read reaching back that far is not complete.",
          Private),
      json::field<&Terminal::full_screen>(
          "full_screen", P::Default, E::True,
          "It used the full screen, whose history the app keeps to itself: once\nit has exited, nobody can scroll it back.",
          Private),
      json::field<&Terminal::win32_input>(
          "win32_input", P::Default, E::True,
          "The program asked for win32-input-mode (ConPTY does, at start): a new\nviewer must hear it too.",
          Private),
      json::field<&Terminal::scope>("scope", P::Default, E::Some,
                                    "The `ZC_SCOPE` token everything it started carries, to end them all.",
                                    Private),
      json::field<&Terminal::seen_ms>("seen_ms", P::Default, E::Always, "", Private),
      json::field<&Terminal::template_name>("template", P::Default, E::Always,
                                            "The template that started it."),
      json::field<&Terminal::first_message>(
          "first_message", P::Default, E::Some,
          "A template first message that was not sent; retained for later inspection."),
      json::field<&Terminal::holder>("holder", P::Default, E::Some, "The holder (its instance) that runs it.",
                                     Private),
      json::field<&Terminal::submit>(
          "submit", P::Default, E::Some,
          "Template overrides: the key that submits a message, the stop key, the pause\nbetween paste and submit."),
      json::field<&Terminal::stop>("stop", P::Default, E::Some, ""),
      json::field<&Terminal::paste_gap_ms>("paste_gap_ms", P::Default, E::Some, ""),
      json::field<&Terminal::foreground>("foreground", P::Default, E::Some,
                                         "What runs in it right now and where (null once it has finished)."),
      json::field<&Terminal::afar>("afar", P::Default, E::NotEmpty,
                                   "Machines (core ids) it started work on: they may call back to it.",
                                   Private),
      json::field<&Terminal::status_group>(
          "status_group", P::Default, E::Some,
          "The process group in front when its status last changed: the one notes go to.", Private)};
  // Being constexpr, the record is built at compile time, and its static storage keeps the
  // returned reference valid after the call.
  static constexpr auto d = json::record<Terminal>("Terminal", fields);
  return d;
}

// The stored next_id is not taken as it stands: load_registry raises it when the terminals in the
// file have already reached it.
const json::Record& declaration(json::Of<Registry>) {
  static constexpr json::Field fields[]{
      json::field<&Registry::next_id>("next_id", P::Required, E::Always,
                                      "the id the next new terminal receives; 0 counts as 1"),
      json::field<&Registry::holder>("holder", P::Optional, E::Always, "the current holder instance"),
      json::field<&Registry::terminals>("terminals", P::Required, E::Always,
                                        "every terminal not removed, by id")};
  static constexpr auto d = json::record<Registry>("Registry", fields);
  return d;
}

// Ids only go up, so an id given once is not given again, even after its terminal is removed.
Result<uint32_t> Registry::take_id() {
  // The largest value marks the supply as used up and is never handed out, so id + 1 below cannot
  // overflow. The last id given is 4294967294; next_id is then 4294967295, and further calls fail
  // without changing anything.
  if (next_id == UINT32_MAX)
    return fail(
        RpcError::app("unavailable", "this core has used every terminal id", "wipe its state to start over"));
  // A next_id of 0 gives 1 and leaves 2 behind, so no terminal gets id 0.
  uint32_t id = next_id == 0 ? 1 : next_id;
  next_id = id + 1;
  return id;
}

// Produces the text only; storing it is up to the caller.
std::string serialize_registry(const Registry& r) {
  json::Writer w;
  json::write_record(w, r);
  return w.take();
}

// Reads the record's form only. That addresses agree with keys and that next_id is high enough is
// checked in load_registry, so a caller of this function alone gets neither.
json::Streamed<Registry> parse_registry(std::string_view text) {
  return json::read_file_record<Registry>(text);
}

// Gives either a complete registry or an error that begins with the path; no part of a file is
// returned when another part is bad.
Result<Registry> load_registry(const std::string& path) {
  auto content = platform::read_own_file(path);
  if (!content) {
    // Only a missing file means a fresh start. Taking another read error for an empty registry
    // would begin the numbering again while terminals are still on record.
    if (content.error() == std::errc::no_such_file_or_directory) return Registry{};
    return fail(RpcError::internal(path + ": " + platform::os_error_text(content.error())));
  }
  auto r = parse_registry(*content);
  if (!r) return fail(RpcError::internal(path + ": " + r.error().text()));
  // Ids come from the keys everywhere; a record that names another id would be looked up under
  // one and its files kept under the other.
  for (const auto& [key, t] : r->terminals)
    if (t.address != base::format_address(key))
      return fail(RpcError::internal(path + ": terminal " + std::to_string(key) + " has address " + t.address));
  // With terminals 3 and 9 and a stored next_id of 5, next_id becomes 10; a stored 12 stays, which
  // keeps the ids of removed terminals out of use. An empty map has no largest key, and next_id is
  // then kept as read.
  if (!r->terminals.empty()) {
    // The map is ordered by id, so its last entry has the largest.
    uint32_t largest = r->terminals.rbegin()->first;
    // Adding 1 here would wrap to 0, which take_id treats as 1, and ids in use would be given out
    // again. The used-up mark is set instead.
    if (largest == UINT32_MAX)
      r->next_id = UINT32_MAX;
    else if (r->next_id <= largest)
      r->next_id = largest + 1;
  }
  // The registry is only a part of r, so without the explicit move every terminal would be copied.
  return std::move(*r);
}

namespace {

// Starts from a bare object, merges the terminal's schema into it, then sets the run's own
// properties. The order matters for first_message, which Terminal declares too: set last, the
// run's meaning is the one described.
json::Value run_result_definition(json::SchemaGen& gen) {
  json::Value out(json::Object{{"type", "object"}});
  json::flatten_into(out, json::record_schema(gen, json::record_of<Terminal>()));
  // Sets one property on out, with its description. It relies on the merge above having left a
  // "properties" entry in out, so it must not be called earlier.
  auto own = [&](const char* key, json::Value s, const char* doc) {
    s.set("description", doc);
    out.find("properties")->set(key, std::move(s));
  };
  own("first_message", gen.sub<std::optional<FirstMessage>>(),
      "Template runs: whether the first message went in.");
  own("wait", gen.sub<std::optional<api::WaitResult>>(),
      "With `wait`: how the wait ended (exit, a status, or timeout: still running).");
  own("output", gen.sub<std::optional<std::string>>(),
      "With `wait`: its text then, like `terminal.read` (the screen, plus\nhistory unless it is a full-screen app).");
  // The helper touches only "properties", so this function does not itself mark the three keys as
  // required.
  return out;
}

}  // namespace

// Registers both definitions as functions to be called with a generator, so the schemas are not
// built here by hand.
void provide_schemas(json::SchemaGen& g) {
  g.provide("Terminal",
            [](json::SchemaGen& gen) { return json::record_schema(gen, json::record_of<Terminal>()); });
  // The same function backs run_result_schema, so the name stands for one definition whichever way
  // it is reached.
  g.provide(std::string(api::RunResult::schema_name), &run_result_definition);
}

// Returns what the generator gives for a reference by name, handing it the builder along with the
// name; callers that need the definition itself find it under that name.
json::Value run_result_schema(json::SchemaGen& g) {
  return g.reference(api::RunResult::schema_name, &run_result_definition);
}

}  // namespace zc::runtime
