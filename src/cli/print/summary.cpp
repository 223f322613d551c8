#include "cli/summary.hpp"

#include <chrono>
#include <string_view>

namespace zc::cli {

namespace {

constexpr std::string_view kCopied[] = {"address", "name", "template", "parent", "state",
                                        "turn",    "exit_code", "signal", "reason", "cwd"};

}  // namespace

std::string agent_text(const json::Value& view) {
  if (const json::Value* status = view.find("status")) {
    if (const json::Value* app = status->find("app"); app && app->is_string()) return app->as_string();
  }
  const json::Value* argv = view.find("argv");
  if (!argv || !argv->is_array() || argv->as_array().empty()) return {};
  const std::string* first = argv->as_array().front().get_string();
  if (!first) return {};
  const size_t slash = first->rfind('/');
  return slash == std::string::npos ? *first : first->substr(slash + 1);
}

json::Value terminal_summary(const json::Value& view) {
  json::Value out = json::Value::object();
  if (view.is_object()) {
    for (std::string_view key : kCopied) {
      if (const json::Value* v = view.find(key); v && !v->is_null()) out.set(std::string(key), *v);
    }
    if (const json::Value* status = view.find("status")) {
      if (const json::Value* state = status->find("state"); state && state->is_string()) out.set("status", *state);
    }
    if (const json::Value* labels = view.find("labels")) {
      if (const json::Value* where = labels->find("where"); where && where->is_string() && !where->as_string().empty())
        out.set("where", *where);
    }
  }
  out.set("agent", agent_text(view));
  return out;
}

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
    for (std::string_view key : {"name", "since_ms", "state", "why"}) {
      if (const json::Value* v = m.find(key); v && !v->is_null()) one.set(std::string(key), *v);
    }
    out.push(std::move(one));
  }
  return out;
}

std::string machine_state_phrase(const json::Value& machine, uint64_t now_ms) {
  std::string since;
  if (const json::Value* v = machine.find("since_ms"); v && v->is_integer() && v->get_u64()) {
    const uint64_t at = *v->get_u64();
    const uint64_t elapsed = now_ms > at ? now_ms - at : 0;
    if (elapsed < 60'000)
      since = " for " + std::to_string(elapsed / 1'000) + "s";
    else if (elapsed < 3'600'000)
      since = " for " + std::to_string(elapsed / 60'000) + "m";
    else
      since = " for " + std::to_string(elapsed / 3'600'000) + "h";
  }
  std::string why;
  if (const json::Value* v = machine.find("why"); v && v->is_string()) why = " (" + v->as_string() + ")";
  std::string name = "?";
  if (const json::Value* v = machine.find("name"); v && v->is_string()) name = v->as_string();

  const json::Value* state = machine.find("state");
  if (!state || !state->is_string()) return "?";
  const std::string& word = state->as_string();
  if (word == "needs_update") return "needs an zc update: zc machine update " + name;
  if (word == "needs_login")
    return "needs login" + since + ": set up its SSH keys, then zc machine login " + name;
  return word + since + why;
}

std::string machine_state_phrase(const json::Value& machine) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return machine_state_phrase(machine, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

}  // namespace zc::cli
