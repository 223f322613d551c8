#include "cli/print/terminal.hpp"


#include "api/discover.hpp"
#include "api/types.hpp"
#include "cli/print/table.hpp"
#include "cli/summary.hpp"
#include "cli/text.hpp"
#include "json/record.hpp"

namespace zc::cli {

namespace {

const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = text_at(v, key);
  return shown(s ? std::string_view(*s) : fallback);
}

std::string json_text(const json::Value* v) { return v ? json::write(*v) : "null"; }

const json::Value* integer_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_integer() && m->get_i64() ? m : nullptr;
}

std::string state_text(const json::Value& t) {
  if (const std::string* state = text_at(t, "state"); state && *state == "live") {
    const json::Value* status = t.find("status");
    if (const std::string* word = status ? text_at(*status, "state") : nullptr)
      return "live, " + shown(*word) + " (turn " + json_text(t.find("turn")) + ")";
    return "live";
  }
  const std::string reason = text_or(t, "reason", "finished");
  if (const json::Value* code = integer_at(t, "exit_code"))
    return "finished (" + reason + ", exit " + std::to_string(*code->get_i64()) + ")";
  if (const json::Value* sig = integer_at(t, "signal"))
    return "finished (" + reason + ", signal " + std::to_string(*sig->get_i64()) + ")";
  return "finished (" + reason + ")";
}

std::string command_text(const json::Value& t) {
  std::string out;
  for (const std::string& word : api::string_items(t.find("argv"))) {
    if (!out.empty()) out += ' ';
    out += shown(word);
  }
  return out;
}

std::string folder_text(const json::Value& t) {
  if (const json::Value* fg = t.find("foreground")) {
    if (const std::string* cwd = text_at(*fg, "cwd")) return shown(*cwd);
  }
  return text_or(t, "cwd", "-");
}

api::TextMap label_map(const Pairs& pairs) {
  api::TextMap labels;
  for (const auto& [key, value] : pairs) labels[key] = value;
  return labels;
}

}  // namespace

std::vector<std::string> label_pairs(const json::Value& labels) {
  std::vector<std::string> out;
  if (!labels.is_object()) return out;
  for (const auto& [key, value] : labels.as_object())
    out.push_back(key + "=" + (value.is_string() ? value.as_string() : std::string()));
  return out;
}

std::string print_get(const json::Value& t) {
  std::string labels;
  if (const json::Value* l = t.find("labels")) {
    for (const std::string& pair : label_pairs(*l)) {
      if (!labels.empty()) labels += ' ';
      labels += shown(pair);
    }
  }
  std::string out = text_or(t, "address", "?") + " " + state_text(t) + "\n  name: " + text_or(t, "name", "-") +
                    "\n  parent: " + text_or(t, "parent", "-") + "\n  command: " + command_text(t) +
                    "\n  cwd: " + folder_text(t) + "\n  pid: " + json_text(t.find("pid")) +
                    "\n  labels: " + (labels.empty() ? std::string("-") : labels);
  if (const json::Value* first = t.find("first_message")) {
    if (const json::Value* sent = first->find("sent"); sent && sent->is_bool() && !sent->as_bool())
      out += "\n  first message NOT sent: " + text_or(*first, "reason", "?");
  }
  return out;
}

std::string print_ls(const json::Value& answer, size_t width) {
  static const json::Array kNone;
  const json::Value* list = answer.find("terminals");
  const json::Array& terminals = list && list->is_array() ? list->as_array() : kNone;
  const std::vector<picker::Row> rows = ls_table(terminals, true);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string out;
  for (const std::string& line : picker::order_rows(rows, picker::build_rows(rows, order), width)) {
    out += line;
    out += '\n';
  }
  if (out.empty()) out = "no live terminals\n";
  if (const json::Value* machines = answer.find("machines"); machines && machines->is_array()) {
    for (const json::Value& m : machines->as_array()) {
      if (const std::string* state = text_at(m, "state"); state && *state == "connected") continue;
      out += text_or(m, "name", "?") + ": " + shown(machine_state_phrase(m)) + "\n";
    }
  }
  if (const json::Value* hidden = answer.find("hidden_finished"); hidden && hidden->is_integer()) {
    if (const auto n = hidden->get_u64(); n && *n > 0) return out + std::to_string(*n) + " finished hidden (--all)";
  }
  out.pop_back();
  return out;
}

json::Value ls_json(const json::Value& answer) {
  json::Value out = json::Value::object();
  out.set("terminals", terminal_summaries(answer.find("terminals")));
  const json::Value* hidden = answer.find("hidden_finished");
  out.set("hidden_finished", hidden ? *hidden : json::Value());
  if (const json::Value* machines = answer.find("machines"); machines && machines->is_array())
    out.set("machines", machine_summaries(*machines));
  return out;
}

std::string template_line(const json::Value& info) {
  std::string name = text_or(info, "name", "?");
  const size_t have = char_count(name);
  if (have < 16) name.append(16 - have, ' ');
  if (const std::string* error = text_at(info, "error")) return name + " (broken: " + shown(*error) + ")";
  return name + " " + text_or(info, "description", "");
}

std::string print_templates(const json::Value& result, std::string_view templates_dir) {
  std::string out;
  if (const json::Value* list = result.find("templates"); list && list->is_array()) {
    for (const json::Value& info : list->as_array()) {
      if (!out.empty()) out += '\n';
      out += template_line(info);
    }
  }
  if (out.empty()) return "no templates yet: add markdown files to " + shown(templates_dir);
  return out;
}

json::Value list_params(const ListArgs& args) {
  return json::record_value(api::ListParams{.all = args.all, .labels = label_map(args.labels)});
}

json::Value label_params(const LabelArgs& args) {
  return json::record_value(api::LabelParams{.terminal = args.terminal, .labels = label_map(args.labels)});
}

json::Value keep_params(const KeepArgs& args) {
  return json::record_value(api::KeepParams{.terminal = args.terminal, .keep = args.keep});
}

json::Value terminal_params(std::string terminal, OptText caller) {
  return json::record_value(api::TerminalParams{.terminal = std::move(terminal), .caller = std::move(caller)});
}

}  // namespace zc::cli
