/*
 * Turns the JSON results of the wait, send, interrupt, read and put commands into plain text.
 * Members are read through the typed accessors of fields.hpp with a fallback word or phrase, so a
 * result that lacks a member still gives a text. send_text hands a nested wait result to
 * print_wait, and print_wait calls itself for each child of a children wait. The functions share
 * no state and need no order of calls.
 */
#include "cli/input/texts.hpp"

#include <vector>

#include "api/types.hpp"
#include "cli/input/fields.hpp"

namespace zc::cli {

namespace {

// True for a JSON false that is present; a missing member, null or another type is not a "no".
bool is_false(const json::Value* v) {
  return v && v->is_bool() && !v->as_bool();
}

template <auto M>
std::string word_of(const json::Value& v) {
  const json::Value* m = member<M>(v);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

std::string output::print_wait(const json::Value& wait) {
  const std::string t = text_member<&api::WaitResult::terminal>(wait, "?");
  const std::string status = text_member<&api::WaitResult::status>(wait, "no status");
  const std::string turn = json_member<&api::WaitResult::turn>(wait);
  const std::string reason = word_of<&api::WaitResult::reason>(wait);

  // The children are rendered first and a message is put in front of them later. Whether `lines`
  // is empty then decides which of the branches below applies.
  std::vector<std::string> lines;
  const json::Value* children = member<&api::WaitResult::children>(wait);
  if (children && children->is_array())
    for (const json::Value& child : children->as_array()) lines.push_back(print_wait(child));

  const json::Value* from = member<&api::WaitResult::from>(wait);
  // A non-null `from` makes this a message even when `reason` says something else.
  if (wait.is_object() &&
      (reason == json::enum_word(api::WaitReason::Message) || (from && !from->is_null()))) {
    std::vector<std::string> first{"a message from " + text_member<&api::WaitResult::from>(wait, "a person") +
                                   " (already in your input)"};
    // With children, their own lines already tell how they stand. Without them, a message for a
    // wait that has not ended gives two lines: the message, then the still-running line.
    if (is_false(member<&api::WaitResult::ended>(wait)) && lines.empty())
      first.push_back(t + " still running: " + status + ", turn " + turn + " (wait again to keep waiting)");
    lines.insert(lines.begin(), first.begin(), first.end());
  }
  if (reason == json::enum_word(api::WaitReason::Children) && lines.empty()) return "no children are working";
  // Anything collected so far returns here, so the phrases below serve a wait with neither message
  // nor children.
  if (!lines.empty()) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
  }
  if (reason == json::enum_word(api::WaitReason::Exit))
    return t + " exited (exit " + json_member<&api::WaitResult::exit_code>(wait) + ", turn " + turn + ")";
  if (reason == json::enum_word(api::WaitReason::Timeout))
    return t + " still running: " + status + ", turn " + turn + " (wait again to keep waiting)";
  if (reason == json::enum_word(api::WaitReason::Running))
    return t + " still running: " + status + ", turn " + turn;
  if (reason == json::enum_word(api::WaitReason::Output))
    return t + " printed it (" + status + ", turn " + turn + ")";
  if (reason == json::enum_word(api::WaitReason::NotStarted))
    return t + " hasn't started on it (" + status + "): zc read " + t + ", then zc wait " + t;
  // Also taken when `reason` is missing, since word_of then gave an empty string.
  return t + " " + status + ", turn " + turn + ". Read: zc read " + t;
}

std::string send_text(const json::Value& result) {
  const json::Value* started = member<&api::SendResult::started>(result);
  // A missing or non-boolean `started` gets its own phrase, so that it doesn't read as a failed
  // start.
  const char* phrase = !started || !started->is_bool() ? "it doesn't report status"
                       : started->as_bool()            ? "it started working"
                                                       : "it did not start working";
  std::string text = "sent at turn " + json_member<&api::SendResult::turn>(result) + " (" +
                     text_member<&api::SendResult::status>(result, "no status") + "); " + phrase;
  if (const json::Value* wait = member<&api::SendResult::wait>(result); wait && !wait->is_null())
    text += "\n" + output::print_wait(*wait);
  return text;
}

std::string interrupt_text(const json::Value& result) {
  return "sent " + text_member<&api::InterruptResult::key>(result, "?") + ": " +
         text_member<&api::InterruptResult::outcome>(result, "?");
}

std::string read_text(const json::Value& result) {
  std::string text = word_of<&api::ReadResult::text>(result);
  const std::string why = word_of<&api::ReadResult::why>(result);
  // `why` outranks `complete`: a working terminal with `complete` false gets the first note alone.
  if (why == "working") {
    text += "\n[zc] only its screen: it is working; read again once it stops for its history";
  } else if (why == "error" || why == "blocked") {
    text += "\n[zc] only its screen: it is " + why + "; history is not scrolled in this state";
  } else if (is_false(member<&api::ReadResult::complete>(result))) {
    text += "\n[zc] incomplete: older output may be missing";
  }
  return text;
}

std::string put_text(const json::Value& result) {
  return text_member<&api::PutResult::path>(result, "");
}

}  // namespace zc::cli
