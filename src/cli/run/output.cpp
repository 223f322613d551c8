/*
 * Turns the result of `terminal.run` into what the caller sees. For a waited run, run_end joins
 * the program's trimmed output, a note about an undelivered first message and a closing line, with
 * the exit status that ending() picks. print_run writes that text and ends the process, so control
 * does not return to the command. A run that is not printed this way gets its one-line report from
 * started_text.
 */
#include "cli/run/output.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "cli/input/fields.hpp"
#include "cli/run/request.hpp"
#include "platform/console.hpp"
#include "platform/last_write.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli::output {

namespace {

// `s` without its trailing white space (Unicode White_Space; a broken sequence is not space).
std::string_view trim_end(std::string_view s) {
  // `end` moves past each character that is not white space, so inner spaces survive: "a b \n"
  // keeps 3 bytes.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Step st = base::utf8_step(s, i);
    i += st.len;
    if (st.status != base::Utf8Step::valid || !base::is_white_space(st.cp)) end = i;
  }
  return s.substr(0, end);
}

// Whether a template's first message went in: only a `sent` of true says so.
bool sent(const json::Value& first_message) {
  const json::Value* s = member<&api::FirstMessage::sent>(first_message);
  return s && s->is_bool() && s->as_bool();
}

// The end line of a waited run, and the status.
struct Ending {
  std::string line;  // empty: none
  int status = 0;
};

// An exit is checked first, then a timeout, and only then the terminal's status. A clean exit
// gives no line, so the program's output stands alone.
Ending ending(const json::Value& wait, const std::string& a) {
  const std::string status = text_member<&api::WaitResult::status>(wait, "no status");
  const json::Value* reason = member<&api::WaitResult::reason>(wait);
  const std::string_view why = reason && reason->is_string() ? std::string_view(reason->as_string()) : "";
  if (why == json::enum_word(api::WaitReason::Exit)) {
    const json::Value* code = member<&api::WaitResult::exit_code>(wait);
    const auto c = code ? code->get_i64() : std::nullopt;
    // The line shows the full code while the status is folded to a byte: code 256 prints "exit
    // 256" and ends with 1.
    if (c && *c != 0) return {a + " exited (exit " + std::to_string(*c) + ")", exit_status(*c)};
    if (c) return {"", 0};
    const json::Value* signal = member<&api::WaitResult::signal>(wait);
    // Signal 9 gives 137, the shell's 128 + n. The sum is done unsigned because signed overflow
    // would be undefined.
    if (const auto s = signal ? signal->get_i64() : std::nullopt)
      return {a + " ended by signal " + std::to_string(*s),
              exit_status(static_cast<int64_t>(static_cast<uint64_t>(*s) + 128))};
    // With neither code nor signal the outcome is unknown, so it must not pass for success.
    return {a + " ended", 1};
  }
  if (why == json::enum_word(api::WaitReason::Timeout))
    return {"still running as " + a + ": zc wait " + a + ", zc read " + a, 124};
  if (status == "blocked") return {a + " is blocked: read it, then answer with zc send or zc keys", 0};
  return {a + " is " + status + ": zc send " + a + " <text>", 0};
}

}  // namespace

// The unsigned cast gives negative codes a defined low byte: -1 becomes 255, and 512 becomes 1 so
// that a failure never reads as 0.
int exit_status(int64_t code) {
  const int low = static_cast<int>(static_cast<uint64_t>(code) & 0xFF);
  return low != 0 || code == 0 ? low : 1;
}

RunEnd run_end(const json::Value& result) {
  const std::string a = text_member<&runtime::Terminal::address>(result, "?");
  const json::Value* wait = result.find("wait");
  if (!wait) {
    // The part before the slash names the machine: "box/t3" suggests `zc machine update box`. An
    // address without a slash gets no suggestion.
    const size_t slash = a.find('/');
    const std::string update = slash == std::string::npos ? "" : ": zc machine update " + a.substr(0, slash);
    return {"[zc] started as " + a + ", not waited on: that zc is older" + update + "\n", 0};
  }
  const Ending end = ending(*wait, a);
  const json::Value* out = result.find("output");
  std::string text(trim_end(out && out->is_string() ? std::string_view(out->as_string()) : ""));
  if (const json::Value* first = result.find("first_message"); first && !sent(*first))
    text += "\n[zc] first message NOT sent: " + text_member<&api::FirstMessage::reason>(*first, "?");
  if (!end.line.empty()) text += "\n[zc] " + end.line;
  // Each note begins with a line feed, which would leave a blank first line when the program
  // printed nothing. Leading line feeds of the program's own output go as well.
  const size_t lead = text.find_first_not_of('\n');
  text.erase(0, lead == std::string::npos ? text.size() : lead);
  text += '\n';
  return {std::move(text), end.status};
}

void print_run(const json::Value& result) {
  const RunEnd end = run_end(result);
  // A closed standard output loses the text, not the status.
  platform::write_last(platform::kStdout, end.text);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(end.status);
}

std::string started_text(const json::Value& result) {
  std::string text = text_member<&runtime::Terminal::address>(result, "?") + " started";
  if (const json::Value* first = result.find("first_message"))
    text += sent(*first)
                ? std::string("; first message sent")
                : "; first message NOT sent: " + text_member<&api::FirstMessage::reason>(*first, "?");
  return text;
}

}  // namespace zc::cli::output
