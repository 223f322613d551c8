/*
 * Carries out the `zc machine` subcommands. machine_command picks a handler by the variant
 * alternative the parser stored; the handler calls the core through client::call_core and returns
 * both a text and the JSON for main to choose from. Login and update begin with `machine.list`,
 * because they need the stored target and not just the name. Add and update take the installer as
 * an argument, so the install step can be replaced by the caller. Strings from results pass
 * through shown() before they enter a text.
 */
#include "cli/machine.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "cli/client.hpp"
#include "cli/input/fields.hpp"
#include "cli/summary.hpp"
#include "cli/text.hpp"
#include "cli/update/install.hpp"
#include "platform/console.hpp"
#include "platform/piped_input.hpp"
#include "remote/machines.hpp"

namespace zc::cli {

namespace {

// Shorter names are padded to this many characters; longer ones are not cut and push the rest of
// their row to the right.
constexpr size_t kNameField = 16;
// SGR 2 turns faint on and 22 returns to normal intensity, which leaves a colour set elsewhere
// untouched.
constexpr std::string_view kDimOn = "\x1b[2m";
constexpr std::string_view kDimOff = "\x1b[22m";

// A member that is missing or of another type prints as nothing.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? shown(m->as_string()) : std::string();
}

// Wall-clock milliseconds since the Unix epoch. A clock set before 1970 gives 0, because a
// negative count cast to unsigned would become a huge time.
uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Both ends a person sits at: what the machine's own prompts need.
bool person_at_terminal() {
  // Standard output is not asked about, so a login whose output is piped can still prompt.
  return platform::is_terminal(platform::kStdin) && platform::is_terminal(platform::kStderr);
}

// How a machine in the list is reached: its target, and whether that is a command.
machines::Transport reach_of(const json::Value& machine) {
  const json::Value* target = member<&api::MachineView::target>(machine);
  const json::Value* via = member<&api::MachineView::via>(machine);
  // A missing target becomes an empty string and a missing `via` becomes false; nothing is
  // rejected here. machine_login passes the result to check_target before it connects.
  return {target && target->is_string() ? target->as_string() : std::string(), via && via->is_bool() && via->as_bool()};
}

// The first machine of the list named exactly `name`.
Result<json::Value> find_by_name(const Context& ctx, const std::string& name) {
  auto list = client::call_core(ctx.paths, "machine.list", json::Value::object());
  if (!list) return fail(std::move(list.error()));
  if (const json::Value* machines = member<&api::MachineListResult::machines>(*list);
      machines && machines->is_array()) {
    for (const json::Value& m : machines->as_array()) {
      // Entries that are not objects, or whose name is not a string, are passed over and don't
      // fail the search.
      const json::Value* n = m.is_object() ? member<&api::MachineView::name>(m) : nullptr;
      // Returns a copy, since `list` and everything it holds ends with this function.
      if (n && n->is_string() && n->as_string() == name) return m;
    }
  }
  // Also reached when the result holds no array of machines.
  return fail(RpcError::app("machine_unknown", "unknown machine " + name, "see `zc machine ls`"));
}

json::Value machine_param(const std::string& name) {
  return json::record_value(api::MachineParams{name});
}

Answer machine_ls(const Context& ctx) {
  auto list = client::call_core(ctx.paths, "machine.list", json::Value::object());
  if (!list) return fail(std::move(list.error()));
  // The rows are built in text mode alone. The text has to be made before the next line moves the
  // list away; the other handlers keep the same order.
  std::string text = ctx.json ? std::string() : machine_list_text(*list, now_ms());
  return CommandOutput{std::move(text), std::move(*list)};
}

Answer machine_login(const Context& ctx, const std::string& name) {
  // Tested before any call, so a run without a terminal fails without reaching the core.
  if (!person_at_terminal())
    return fail(RpcError::app("usage", "logging in needs a terminal", "a person types the password or code"));
  auto machine = find_by_name(ctx, name);
  if (!machine) return fail(std::move(machine.error()));
  const machines::Transport reach = reach_of(*machine);
  // A target that fails this check ends the login before `machine.connect` is sent.
  if (auto ok = machines::check_target(reach.target, reach.via); !ok) return fail(std::move(ok.error()));
  auto view = client::call_core(ctx.paths, "machine.connect", machine_param(name));
  if (!view) return fail(std::move(view.error()));
  std::string text = "logged in to " + shown(name) + ": " + shown(machine_state_phrase(*view));
  return CommandOutput{std::move(text), std::move(*view)};
}

Answer machine_rename(const Context& ctx, const api::MachineRenameParams& p) {
  auto renamed = client::call_core(ctx.paths, "machine.rename", json::record_value(p));
  if (!renamed) return fail(std::move(renamed.error()));
  // The old name is the one typed and the new one comes from the answer, so the text shows the
  // name the core reports.
  std::string text = shown(p.machine) + " is now " + text_of(*renamed, key_of<&api::Machine::name>());
  return CommandOutput{std::move(text), std::move(*renamed)};
}

Answer machine_rm(const Context& ctx, const std::string& name) {
  auto removed = client::call_core(ctx.paths, "machine.rm", machine_param(name));
  if (!removed) return fail(std::move(removed.error()));
  std::string text = "forgot " + text_of(*removed, key_of<&api::RemoveResult::removed>()) +
                     "; its terminals keep running there";
  return CommandOutput{std::move(text), std::move(*removed)};
}

}  // namespace

Answer machine_add(const Context& ctx, const api::MachineAddParams& p, update::OfferConsole& console,
                   const update::Installer& installer) {
  // `via` wins when both are given: via "cmd" gives {"cmd", true}, target "host" alone gives
  // {"host", false}. With neither, the target is empty and check_target decides.
  const machines::Transport reach{p.via ? *p.via : p.target.value_or(""), p.via.has_value()};
  if (auto ok = machines::check_target(reach.target, reach.via); !ok) return fail(std::move(ok.error()));
  const json::Value params = machine_add_params(p);
  auto added = client::call_core(ctx.paths, "machine.add", params);
  if (!added) {
    // The offer has three outcomes: an error of its own is returned, false brings back the first
    // add's error, and true leads to the second add. The first error must therefore stay intact
    // until the offer has read it.
    auto installed = update::offer_install(added.error(), reach, p.session, p.install, console, installer);
    if (!installed) return fail(std::move(installed.error()));
    if (!*installed) return fail(std::move(added.error()));
    // The same params go out again. A second failure is returned as it is, with no further offer.
    added = client::call_core(ctx.paths, "machine.add", params);
    if (!added) return fail(std::move(added.error()));
  }
  std::string text = "added " + text_of(*added, key_of<&api::Machine::name>()) + ": " +
                     text_of(*added, key_of<&api::Machine::target>()) + " answers, zc " +
                     text_of(*added, key_of<&api::Machine::version>());
  return CommandOutput{std::move(text), std::move(*added)};
}

Answer machine_update(const Context& ctx, const std::string& name, const update::Installer& installer) {
  auto machine = find_by_name(ctx, name);
  if (!machine) return fail(std::move(machine.error()));
  // Stays unset unless the list holds a string, so the installer can tell no session from a named
  // one.
  std::optional<std::string> session;
  if (const json::Value* s = member<&api::MachineView::session>(*machine); s && s->is_string())
    session = s->as_string();
  // This function asks the core for the list alone; the installer does the update and answers with
  // the version now in place.
  auto version = installer(reach_of(*machine), session);
  if (!version) return fail(std::move(version.error()));
  // No core result exists to pass on, so the JSON is put together here.
  json::Value out = json::Value::object();
  out.set("machine", name);
  out.set("version", *version);
  return CommandOutput{shown(name) + " now runs " + shown(*version) + "; its terminals kept running", std::move(out)};
}

std::string machine_row(const json::Value& machine, uint64_t now) {
  std::string row = text_of(machine, key_of<&api::MachineView::name>());
  // Counts characters and not bytes, so names outside ASCII line up too. A name of 5 gets 11
  // spaces here and one more below; a name of 16 or more gets just that one, which keeps it apart
  // from the state.
  for (size_t n = char_count(row); n < kNameField; ++n) row += ' ';
  row += ' ';
  row += shown(machine_state_phrase(machine, now));
  row += "  ";
  row += kDimOn;
  row += text_of(machine, key_of<&api::MachineView::target>());
  if (const json::Value* s = member<&api::MachineView::session>(machine); s && s->is_string())
    row += " session " + shown(s->as_string());
  row += " \u00b7 zc ";
  row += text_of(machine, key_of<&api::MachineView::version>());
  row += kDimOff;
  return row;
}

std::string machine_list_text(const json::Value& list, uint64_t now) {
  std::string out;
  if (const json::Value* machines = member<&api::MachineListResult::machines>(list);
      machines && machines->is_array()) {
    for (const json::Value& m : machines->as_array()) {
      // The line feed goes before each row but the first, so the text doesn't end in one. A row is
      // never empty, which is why an empty `out` at the end means there were no machines.
      if (!out.empty()) out += '\n';
      out += machine_row(m, now);
    }
  }
  return out.empty() ? "no machines yet: zc machine add <ssh-target>" : out;
}

json::Value machine_add_params(const api::MachineAddParams& p) {
  json::Value params = json::Value::object();
  if (p.target) params.set("target", *p.target);
  if (p.via) params.set("via", *p.via);
  params.set("temporary", p.temporary);
  params.set("name", p.name ? json::Value(*p.name) : json::Value());
  params.set("session", p.session ? json::Value(*p.session) : json::Value());
  return params;
}

Answer machine_command(Context& ctx, CliCommand& command) {
  auto* which = std::get_if<MachineCommand>(&command.args);
  if (!which) return fail(RpcError::internal("machine: no machine command"));
  if (const auto* p = std::get_if<api::MachineAddParams>(which)) {
    // machine_add takes the console by reference, so it needs a named object that lives through
    // the call.
    update::OfferConsole console = update::process_console();
    return machine_add(ctx, *p, console, machines::install_on_machine);
  }
  if (std::holds_alternative<MachineLs>(*which)) return machine_ls(ctx);
  if (const auto* p = std::get_if<MachineLogin>(which)) return machine_login(ctx, p->params.machine);
  if (const auto* p = std::get_if<api::MachineRenameParams>(which)) return machine_rename(ctx, *p);
  if (const auto* p = std::get_if<MachineRm>(which)) return machine_rm(ctx, p->params.machine);
  if (const auto* p = std::get_if<MachineUpdate>(which)) return machine_update(ctx, p->params.machine, machines::install_on_machine);
  // Reached when MachineCommand holds an alternative that has no branch above.
  return fail(RpcError::internal("machine: unknown machine command"));
}

}  // namespace zc::cli
