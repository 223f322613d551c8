#include "cli/input/texts.hpp"

#include <vector>

#include "cli/input/fields.hpp"

namespace zc::cli {

namespace {

bool is_false(const json::Value* v) {
  return v && v->is_bool() && !v->as_bool();
}

std::string word_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

std::string output::print_wait(const json::Value& wait) {
  const std::string t = text_member(wait, "terminal", "?");
  const std::string status = text_member(wait, "status", "no status");
  const std::string turn = json_member(wait, "turn");
  const std::string reason = word_of(wait, "reason");

  std::vector<std::string> lines;
  const json::Value* children = wait.find("children");
  if (children && children->is_array())
    for (const json::Value& child : children->as_array()) lines.push_back(print_wait(child));

  const json::Value* from = wait.find("from");
  if (wait.is_object() && (reason == "message" || (from && !from->is_null()))) {
    std::vector<std::string> first{"a message from " + text_member(wait, "from", "a person") +
                                   " (already in your input)"};
    if (is_false(wait.find("ended")) && lines.empty())
      first.push_back(t + " still running: " + status + ", turn " + turn + " (wait again to keep waiting)");
    lines.insert(lines.begin(), first.begin(), first.end());
  }
  if (reason == "children" && lines.empty()) return "no children are working";
  if (!lines.empty()) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
  }
  if (reason == "exit") return t + " exited (exit " + json_member(wait, "exit_code") + ", turn " + turn + ")";
  if (reason == "timeout")
    return t + " still running: " + status + ", turn " + turn + " (wait again to keep waiting)";
  if (reason == "running") return t + " still running: " + status + ", turn " + turn;
  if (reason == "output") return t + " printed it (" + status + ", turn " + turn + ")";
  if (reason == "not_started")
    return t + " hasn't started on it (" + status + "): zc read " + t + ", then zc wait " + t;
  return t + " " + status + ", turn " + turn + ". Read: zc read " + t;
}

std::string send_text(const json::Value& result) {
  const json::Value* started = result.find("started");
  const char* phrase = !started || !started->is_bool() ? "it doesn't report status"
                       : started->as_bool()            ? "it started working"
                                                       : "it did not start working";
  std::string text = "sent at turn " + json_member(result, "turn") + " (" +
                     text_member(result, "status", "no status") + "); " + phrase;
  if (const json::Value* wait = result.find("wait"); wait && !wait->is_null())
    text += "\n" + output::print_wait(*wait);
  return text;
}

std::string interrupt_text(const json::Value& result) {
  return "sent " + text_member(result, "key", "?") + ": " + text_member(result, "outcome", "?");
}

std::string read_text(const json::Value& result) {
  std::string text = word_of(result, "text");
  const std::string why = word_of(result, "why");
  if (why == "working") {
    text += "\n[zc] only its screen: it is working; read again once it stops for its history";
  } else if (why == "error" || why == "blocked") {
    text += "\n[zc] only its screen: it is " + why + "; history is not scrolled in this state";
  } else if (is_false(result.find("complete"))) {
    text += "\n[zc] incomplete: older output may be missing";
  }
  return text;
}

std::string put_text(const json::Value& result) {
  return text_member(result, "path", "");
}

}  // namespace zc::cli
