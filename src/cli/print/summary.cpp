/*
 * Reduces terminal and machine objects from the core to short JSON summaries and phrases.
 * terminal_summary copies a fixed set of members, then adds the status word, the `where` label and
 * the agent; machine_summaries copies a smaller set, and machine_state_phrase puts a machine's
 * link state into words. Keys come from the C++ fields through key_of and member, and members that
 * are missing or null are left out of the summaries.
 */
#include "cli/summary.hpp"

#include <chrono>
#include <string_view>

#include "cli/input/fields.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {

namespace {

using runtime::Terminal;

// The members of a terminal a summary carries as they came, in this order.
std::span<const std::string_view> copied_keys() {
  // Static, because the returned span only points at the array.
  static const std::string_view keys[] = {key_of<&Terminal::address>(),       key_of<&Terminal::name>(),
                                          key_of<&Terminal::template_name>(), key_of<&Terminal::parent>(),
                                          key_of<&Terminal::state>(),         key_of<&Terminal::turn>(),
                                          key_of<&Terminal::exit_code>(),     key_of<&Terminal::signal>(),
                                          key_of<&Terminal::reason>(),        key_of<&Terminal::cwd>()};
  return keys;
}

}  // namespace

// The app reported in the status wins. Without one, the last path part of the command's first word
// is used, so "/usr/bin/vim" gives "vim". With neither, the text is empty.
std::string agent_text(const json::Value& view) {
  if (const json::Value* status = member<&Terminal::status>(view)) {
    if (const json::Value* app = member<&vt::Status::app>(*status); app && app->is_string())
      return app->as_string();
  }
  const json::Value* argv = member<&Terminal::argv>(view);
  if (!argv || !argv->is_array() || argv->as_array().empty()) return {};
  const std::string* first = argv->as_array().front().get_string();
  if (!first) return {};
  const size_t slash = first->rfind('/');
  return slash == std::string::npos ? *first : first->substr(slash + 1);
}

json::Value terminal_summary(const json::Value& view) {
  json::Value out = json::Value::object();
  if (view.is_object()) {
    for (std::string_view key : copied_keys()) {
      if (const json::Value* v = view.find(key); v && !v->is_null()) out.set(std::string(key), *v);
    }
    if (const json::Value* status = member<&Terminal::status>(view)) {
      // The view holds status as an object; the summary flattens it to its state word.
      if (const json::Value* state = member<&vt::Status::state>(*status); state && state->is_string())
        out.set("status", *state);
    }
    if (const json::Value* labels = member<&Terminal::labels>(view)) {
      if (const json::Value* where = labels->find("where"); where && where->is_string() && !where->as_string().empty())
        out.set("where", *where);
    }
  }
  // Set outside the object check, so every summary has an agent, if only an empty text.
  out.set("agent", agent_text(view));
  return out;
}

// Takes a pointer so that a lookup's result can be passed straight in; null gives an empty array.
json::Value terminal_summaries(const json::Value* terminals) {
  json::Value out = json::Value::array();
  if (terminals && terminals->is_array()) {
    for (const json::Value& t : terminals->as_array()) out.push(terminal_summary(t));
  }
  return out;
}

json::Value machine_summaries(const json::Value& machines) {
  json::Value out = json::Value::array();
  if (!machines.is_array()) return out;
  for (const json::Value& m : machines.as_array()) {
    json::Value one = json::Value::object();
    for (std::string_view key : {key_of<&api::MachineView::name>(), key_of<&api::MachineView::since_ms>(),
                                 key_of<&api::MachineView::state>(), key_of<&api::MachineView::why>()}) {
      if (const json::Value* v = m.find(key); v && !v->is_null()) one.set(std::string(key), *v);
    }
    // Pushed even when no member was copied, so the summaries match the input one for one.
    out.push(std::move(one));
  }
  return out;
}

// The current time is a parameter, which makes the phrase depend on its arguments alone. Durations
// are cut to whole units: 59,999 ms gives "59s", 60,000 gives "1m" and 7,200,000 gives "2h". Hours
// are the largest unit.
std::string machine_state_phrase(const json::Value& machine, uint64_t now_ms) {
  std::string since;
  if (const json::Value* v = member<&api::MachineView::since_ms>(machine);
      v && v->is_integer() && v->get_u64()) {
    const uint64_t at = *v->get_u64();
    // A start later than now, as when two clocks disagree, counts as zero instead of wrapping.
    const uint64_t elapsed = now_ms > at ? now_ms - at : 0;
    if (elapsed < 60'000)
      since = " for " + std::to_string(elapsed / 1'000) + "s";
    else if (elapsed < 3'600'000)
      since = " for " + std::to_string(elapsed / 60'000) + "m";
    else
      since = " for " + std::to_string(elapsed / 3'600'000) + "h";
  }
  std::string why;
  if (const json::Value* v = member<&api::MachineView::why>(machine); v && v->is_string())
    why = " (" + v->as_string() + ")";
  std::string name = "?";
  if (const json::Value* v = member<&api::MachineView::name>(machine); v && v->is_string())
    name = v->as_string();

  const json::Value* state = member<&api::MachineView::state>(machine);
  // Without a state word, the duration and reason are dropped as well.
  if (!state || !state->is_string()) return "?";
  const std::string& word = state->as_string();
  // The update phrase leaves out both duration and reason, and the login phrase leaves out the
  // reason; each names the command to run instead.
  if (word == json::enum_word(api::LinkKind::NeedsUpdate))
    return "needs an zc update: zc machine update " + name;
  if (word == json::enum_word(api::LinkKind::NeedsLogin))
    return "needs login" + since + ": set up its SSH keys, then zc machine login " + name;
  return word + since + why;
}

std::string machine_state_phrase(const json::Value& machine) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return machine_state_phrase(machine, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

}  // namespace zc::cli
