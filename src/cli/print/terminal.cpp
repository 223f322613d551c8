/*
 * Turns the core's JSON answers about terminals and templates into text for a person, reduces list
 * answers to summaries for programs, and packs command arguments into request params. The text
 * printers read members through small lookup helpers that supply a fallback for a missing one.
 * Strings taken from the answer pass through shown() before they are printed. The list text takes
 * its rows from ls_table and its column layout from the picker, then adds notes about machines and
 * hidden terminals.
 */
#include "cli/print/terminal.hpp"

#include "api/discover.hpp"
#include "api/types.hpp"
#include "cli/input/fields.hpp"
#include "cli/print/table.hpp"
#include "cli/summary.hpp"
#include "cli/text.hpp"
#include "json/record.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli {

namespace {

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

// The fallback covers only a missing string: one that is present but empty prints as empty.
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = string_at(v, key);
  return shown(s ? std::string_view(*s) : fallback);
}

// A missing member prints as "null", the same as an explicit JSON null.
std::string json_text(const json::Value* v) { return v ? json::write(*v) : "null"; }

// Returns the member only when it also fits a signed 64-bit integer, which lets state_text
// dereference get_i64() without testing it again.
const json::Value* integer_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_integer() && m->get_i64() ? m : nullptr;
}

// Only a state of exactly "live" takes the first branch; a missing or unknown state reads as
// finished. An exit code is preferred over a signal: reason "exit" with code 3 gives "finished
// (exit, exit 3)".
std::string state_text(const json::Value& t) {
  if (const std::string* state = string_at(t, key_of<&runtime::Terminal::state>()); state && *state == "live") {
    const json::Value* status = member<&runtime::Terminal::status>(t);
    if (const std::string* word = status ? string_at(*status, key_of<&vt::Status::state>()) : nullptr)
      return "live, " + shown(*word) + " (turn " + json_text(member<&runtime::Terminal::turn>(t)) + ")";
    return "live";
  }
  const std::string reason = text_or(t, key_of<&runtime::Terminal::reason>(), "finished");
  if (const json::Value* code = integer_at(t, key_of<&runtime::Terminal::exit_code>()))
    return "finished (" + reason + ", exit " + std::to_string(*code->get_i64()) + ")";
  if (const json::Value* sig = integer_at(t, key_of<&runtime::Terminal::signal>()))
    return "finished (" + reason + ", signal " + std::to_string(*sig->get_i64()) + ")";
  return "finished (" + reason + ")";
}

// Words are joined by single spaces without quoting, so the arguments "a b" and "a", "b" look
// alike. The result is for reading, not for running again.
std::string command_text(const json::Value& t) {
  std::string out;
  for (const std::string& word : api::string_items(member<&runtime::Terminal::argv>(t))) {
    if (!out.empty()) out += ' ';
    out += shown(word);
  }
  return out;
}

// The foreground program's folder comes first, then the terminal's own cwd, then "-".
std::string folder_text(const json::Value& t) {
  if (const json::Value* fg = member<&runtime::Terminal::foreground>(t)) {
    if (const std::string* cwd = string_at(*fg, key_of<&api::Foreground::cwd>())) return shown(*cwd);
  }
  return text_or(t, key_of<&runtime::Terminal::cwd>(), "-");
}

}  // namespace

// The pairs are raw text, so a caller that prints them must pass them through shown(), as
// print_get does. A value of 5 under "n" gives "n=".
std::vector<std::string> label_pairs(const json::Value& labels) {
  std::vector<std::string> out;
  if (!labels.is_object()) return out;
  for (const auto& [key, value] : labels.as_object())
    out.push_back(key + "=" + (value.is_string() ? value.as_string() : std::string()));
  return out;
}

std::string print_get(const json::Value& t) {
  std::string labels;
  if (const json::Value* l = member<&runtime::Terminal::labels>(t)) {
    for (const std::string& pair : label_pairs(*l)) {
      if (!labels.empty()) labels += ' ';
      labels += shown(pair);
    }
  }
  std::string out = text_or(t, key_of<&runtime::Terminal::address>(), "?") + " " + state_text(t) +
                    "\n  name: " + text_or(t, key_of<&runtime::Terminal::name>(), "-") +
                    "\n  parent: " + text_or(t, key_of<&runtime::Terminal::parent>(), "-") +
                    "\n  command: " + command_text(t) + "\n  cwd: " + folder_text(t) +
                    "\n  pid: " + json_text(member<&runtime::Terminal::pid>(t)) +
                    "\n  labels: " + (labels.empty() ? std::string("-") : labels);
  // The extra line needs an explicit `sent` of false; a missing or non-boolean value adds nothing.
  if (const json::Value* first = member<&runtime::Terminal::first_message>(t)) {
    if (const json::Value* sent = member<&api::FirstMessage::sent>(*first);
        sent && sent->is_bool() && !sent->as_bool())
      out += "\n  first message NOT sent: " + text_or(*first, key_of<&api::FirstMessage::reason>(), "?");
  }
  return out;
}

std::string print_ls(const json::Value& answer, size_t width) {
  // Static, so the reference below stays valid when the answer holds no list.
  static const json::Array kNone;
  const json::Value* list = member<&api::ListResult::terminals>(answer);
  const json::Array& terminals = list && list->is_array() ? list->as_array() : kNone;
  const std::vector<picker::Row> rows = ls_table(terminals, true);
  // The identity order keeps the rows as ls_table returned them, header first.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string out;
  for (const std::string& line : picker::order_rows(rows, picker::build_rows(rows, order), width)) {
    out += line;
    out += '\n';
  }
  // No terminals means no rows, not even a header, so `out` is empty here. The replacement ends in
  // a line feed like every other line, which the pop_back at the end relies on.
  if (out.empty()) out = "no live terminals\n";
  if (const json::Value* machines = member<&api::ListResult::machines>(answer);
      machines && machines->is_array()) {
    for (const json::Value& m : machines->as_array()) {
      // Only machines that are not connected get a line; one without a state is reported too.
      if (const std::string* state = string_at(m, key_of<&api::MachineView::state>());
          state && *state == "connected")
        continue;
      out +=
          text_or(m, key_of<&api::MachineView::name>(), "?") + ": " + shown(machine_state_phrase(m)) + "\n";
    }
  }
  if (const json::Value* hidden = member<&api::ListResult::hidden_finished>(answer);
      hidden && hidden->is_integer()) {
    // This note follows the last line feed and adds none of its own, so it returns before the
    // pop_back. A count of 3 ends the text with "3 finished hidden (--all)"; zero adds nothing.
    if (const auto n = hidden->get_u64(); n && *n > 0) return out + std::to_string(*n) + " finished hidden (--all)";
  }
  out.pop_back();
  return out;
}

// "hidden_finished" is written even when the answer lacks it, as null, while "machines" appears
// only when the answer has an array of them.
json::Value ls_json(const json::Value& answer) {
  json::Value out = json::Value::object();
  out.set("terminals", terminal_summaries(member<&api::ListResult::terminals>(answer)));
  const json::Value* hidden = member<&api::ListResult::hidden_finished>(answer);
  out.set("hidden_finished", hidden ? *hidden : json::Value());
  if (const json::Value* machines = member<&api::ListResult::machines>(answer);
      machines && machines->is_array())
    out.set("machines", machine_summaries(*machines));
  return out;
}

std::string template_line(const json::Value& info) {
  std::string name = text_or(info, key_of<&api::TemplateInfo::name>(), "?");
  // Padding counts characters rather than bytes, so names with multi-byte letters still line up. A
  // name of 5 characters gets 11 spaces plus the separating one; a name of 16 or more gets only
  // the separator.
  const size_t have = char_count(name);
  if (have < 16) name.append(16 - have, ' ');
  if (const std::string* error = string_at(info, key_of<&api::TemplateInfo::error>()))
    return name + " (broken: " + shown(*error) + ")";
  return name + " " + text_or(info, key_of<&api::TemplateInfo::description>(), "");
}

std::string print_templates(const json::Value& result, std::string_view templates_dir) {
  std::string out;
  if (const json::Value* list = member<&api::TemplatesResult::templates>(result); list && list->is_array()) {
    for (const json::Value& info : list->as_array()) {
      if (!out.empty()) out += '\n';
      out += template_line(info);
    }
  }
  // Each line is at least 16 characters of padded name, so empty text can only mean that no
  // template was listed.
  if (out.empty()) return "no templates yet: add markdown files to " + shown(templates_dir);
  return out;
}

json::Value list_params(const ListArgs& args) {
  return json::record_value(args);
}

json::Value label_params(const LabelArgs& args) {
  return json::record_value(args);
}

json::Value keep_params(const KeepArgs& args) {
  return json::record_value(args);
}

json::Value terminal_params(std::string terminal, OptText caller) {
  return json::record_value(api::TerminalParams{.terminal = std::move(terminal), .caller = std::move(caller)});
}

}  // namespace zc::cli
