/*
 * Builds the text that is typed into a parent about its children. A note is put together from the
 * child's record and, for a program that ended without reporting, the last lines of its screen;
 * whatever the child wrote loses its control characters and then goes through the tag cleaning
 * before it is placed inside the core's tag. Notes received ready-made only lose their controls,
 * and all pending notes are joined into one text.
 */
#include "tools/notes/texts.hpp"

#include <cstddef>

#include "base/utf8.hpp"
#include "json/record.hpp"
#include "run/tags.hpp"
#include "runtime/terminal.hpp"

namespace zc::tools::notes {

namespace {

constexpr size_t kErrorChars = 200;
constexpr size_t kLineChars = 300;
constexpr size_t kTailLines = 20;

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The text as valid UTF-8 without controls; tabs stay, and line feeds when `keep_lf`.
std::string strip_controls(std::string_view text, bool keep_lf) {
  // Made valid first, so the steps below walk whole characters. Only the control itself goes, not
  // what follows it: ESC "[31mred" leaves "[31mred".
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const base::Utf8Step st = base::utf8_step(valid, i);
    const char32_t cp = st.cp;
    if (!is_control(cp) || cp == '\t' || (keep_lf && cp == '\n')) out.append(valid, i, st.len);
    i += st.len;
  }
  return out;
}

// The first `n` characters of valid UTF-8.
std::string first_chars(std::string text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += base::utf8_step(text, i).len;
  text.resize(i);
  return text;
}

bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Step st = base::utf8_step(text, i);
    if (!base::is_white_space(st.cp)) return false;
    i += st.len;
  }
  return true;
}

// What a child wrote, fit to stand inside the core's tag.
std::string child_text(std::string_view text) {
  // Controls go first: one hidden inside a tag would split it during the cleaning, and removing it
  // afterwards would put the tag back together.
  return run::clean_tagged_text(strip_controls(text, false));
}

std::string error_phrase(const std::string& msg) {
  std::string_view line = msg;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Final dots go because the note adds its own: "Rate limit." with further lines after it gives
  // "hit an error: Rate limit".
  std::string kept = strip_controls(line, false);
  while (kept.ends_with('.')) kept.pop_back();
  kept = run::clean_tagged_text(first_chars(std::move(kept), kErrorChars));
  return kept.empty() ? "hit an error" : "hit an error: " + kept;
}

std::string end_detail(const runtime::Terminal& t) {
  if (t.exit_code) return "exit " + std::to_string(*t.exit_code);
  if (t.signal) return "signal " + std::to_string(*t.signal);
  if (t.reason) return std::string(json::enum_word(*t.reason));
  return "ended";
}

}  // namespace

// Delivery uses this same test to choose which screens to read beforehand, so both sides must
// agree on it.
bool needs_tail(const runtime::Terminal& child) {
  return !child.live() && !child.reported;
}

std::vector<std::string> tail_lines(const std::optional<std::string>& screen) {
  std::vector<std::string> kept;
  if (!screen) return kept;
  std::string_view text = *screen;
  // A last line without a line feed counts; the empty piece after a final line feed is blank anyway.
  size_t end = text.size();
  // Walks backwards, and blank lines do not count towards the limit: "a\n\nb\n" keeps "b", then
  // "a", and the return turns them round.
  while (kept.size() < kTailLines) {
    // At end 0 (text starting with a line feed) `end - 1` would wrap and the search would find the
    // last line feed again.
    const size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string clean = first_chars(strip_controls(line, false), kLineChars);
    if (!blank(clean)) kept.push_back(run::clean_tagged_text(clean));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return {kept.rbegin(), kept.rend()};
}

std::string compose_note(const runtime::Terminal& child, std::string_view address,
                         const std::optional<std::string>& screen) {
  const std::string word = child.status ? child.status->state : std::string();
  std::string phrase;
  std::string hint = "Read";
  // Being live is tested too, since a status outlives its program: a child that ended while
  // blocked reads as exited.
  if (child.live() && word == "blocked") {
    phrase = "is blocked (" + child_text(child.status->kind.value_or("waiting")) + ")";
    hint = "See";
  } else if (child.live() && word == "error") {
    phrase = error_phrase(child.status->msg);
    hint = "See";
  } else {
    phrase = "exited (" + end_detail(child) + ")";
  }

  std::string name;
  if (child.name) name = " " + child_text(*child.name);
  else if (child.template_name) name = " " + child_text(*child.template_name);

  std::string tail = ". ";
  if (needs_tail(child)) {
    const std::vector<std::string> lines = tail_lines(screen);
    if (!lines.empty()) {
      tail = ". Last lines:\n";
      for (const std::string& l : lines) tail += l + "\n";
    }
  }

  std::string note = "<zc>";
  note.append(address).append(name).append(" ").append(phrase).append(tail).append(hint);
  note.append(": zc read ").append(address).append("</zc>");
  return note;
}

std::string clean_received(std::string_view text) {
  // Line feeds stay and the tag cleaning is left out, as a received note can bring its own tag and
  // several lines.
  return strip_controls(text, true);
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += '\n';
    out += notes[i];
  }
  return out;
}

}  // namespace zc::tools::notes
