/*
 * Reads template files into Template values, lists them and joins a template's body with a task.
 * load_template vets the name, reads the file and passes valid UTF-8 to parse_template, which
 * splits frontmatter from body and then reads the frontmatter line by line. list_templates sends
 * every name it finds through load_template, so a listing reports the same errors as a direct
 * load.
 */
#include "run/templates.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/knob.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "platform/dir.hpp"
#include "platform/files.hpp"

namespace zc::run {

namespace {

constexpr const char* kTemplateHint = "see zc templates";

// The length of the last character of valid UTF-8 text.
size_t last_char_len(std::string_view s) {
  // Needs non-empty text. Steps back over continuation bytes (10xxxxxx) to the lead byte: for a
  // text ending in C3 A9 the last byte counts as a continuation, C3 does not, and the result is 2.
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const size_t n = last_char_len(s);
    if (!base::is_white_space(base::utf8_decode(s.substr(s.size() - n)))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const size_t n = base::utf8_sequence(s, 0);
    if (n == 0 || !base::is_white_space(base::utf8_decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  return trim_end(s);
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" directly before "\n" goes, so "\r\r\n" becomes "\r\n" and a lone "\r" stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// An optional "+", then one or more digits that fit 64 bits.
std::optional<uint64_t> parse_u64(std::string_view v) {
  // from_chars takes no plus sign itself. One is removed here, so "+5" gives 5 while "+" and "++5"
  // give none.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars succeeds on a leading number, so the end check is what refuses "12ms"; the error
  // code covers overflow and a missing digit.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string templates_dir(std::string_view config_file) {
  return platform::parent_dir(config_file) + "/templates";
}

Result<Template> parse_template(std::string_view path, std::string_view name, std::string_view bytes) {
  auto broken = [&](std::string problem) {
    return fail(RpcError::app("invalid_template", std::string(path) + ": " + problem, kTemplateHint));
  };
  const std::string text = crlf_to_lf(bytes);
  if (!std::string_view(text).starts_with("---\n")) return broken("no frontmatter (start the file with ---)");
  const std::string_view after = std::string_view(text).substr(4);
  // For "---\ncommand: x\n---\nHi\n" the search starts after the first 4 bytes and finds 10: the
  // frontmatter is "command: x" and the body becomes "Hi".
  const size_t close = after.find("\n---");
  if (close == std::string_view::npos) return broken("frontmatter never closes (---)");
  const std::string_view front = after.substr(0, close);
  std::string_view rest = after.substr(close + 4);
  if (rest.starts_with('\n')) rest.remove_prefix(1);

  Template t;
  t.name = std::string(name);
  t.body = std::string(trim_end(rest));

  size_t start = 0;
  // The last line sets `start` to one past the size, which ends the loop; an empty frontmatter
  // gives one blank line and falls through to the missing command.
  while (start <= front.size()) {
    size_t nl = front.find('\n', start);
    if (nl == std::string_view::npos) nl = front.size();
    std::string_view line = front.substr(start, nl - start);
    start = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    // The first colon splits the line, so "command: a:b" keeps "a:b" as its value. Unknown keys
    // are ignored, and a repeated key overwrites the earlier value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return broken("not `key: value`: " + base::debug_quote(line));
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "description") {
      t.description = std::string(value);
    } else if (key == "command") {
      t.command = std::string(value);
    } else if (key == "stop") {
      t.stop = std::string(value);
    } else if (key == "submit") {
      t.submit = std::string(value);
    } else if (key == "ready") {
      t.ready_quiet = value == "quiet";
    } else if (key == "paste_gap_ms") {
      auto gap = parse_u64(value);
      if (!gap) return broken("paste_gap_ms must be a number");
      t.paste_gap_ms = *gap;
    }
  }
  // Checked after all lines, so a malformed line is reported before a missing command. A
  // `command:` line with no value fails here too.
  if (t.command.empty()) return broken("no command");
  return t;
}

Result<std::optional<Template>> load_template(const std::string& config_file, std::string_view name) {
  // Without a slash or a leading dot the name cannot lead out of the templates folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name.starts_with('.')) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path = templates_dir(config_file) + "/" + std::string(name) + ".md";
  auto bytes = platform::read_regular_file(path, kTemplateLimit);
  // The UTF-8 check comes before parsing because trimming from the end relies on valid text.
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto t = parse_template(path, name, *bytes);
  if (!t) return fail(std::move(t.error()));
  return std::optional<Template>(std::move(*t));
}

std::vector<api::TemplateInfo> list_templates(const std::string& config_file) {
  std::vector<api::TemplateInfo> out;
  auto entries = platform::list_dir(templates_dir(config_file));
  if (!entries) return out;
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    // A file named just ".md" or starting with a dot passes this filter, but load_template turns
    // its name down, so it is listed as unreadable.
    if (!base::is_valid_utf8(e.name) || !e.name.ends_with(".md")) continue;
    names.push_back(e.name.substr(0, e.name.size() - 3));
  }
  // Sorted after the suffix is cut: "a" comes before "a-b", whereas "a-b.md" would come before
  // "a.md".
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    api::TemplateInfo info;
    auto t = load_template(config_file, name);
    // A broken template fills only its own entry's error; the others are still listed.
    if (!t) {
      info.error = std::move(t.error().message);
    } else if (!*t) {
      info.error = "unreadable";
    } else {
      info.description = std::move((*t)->description);
      info.command = std::move((*t)->command);
    }
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  return out;
}

std::string first_message_text(std::string_view body, const std::vector<std::string>& task_words) {
  std::string task;
  for (size_t i = 0; i < task_words.size(); ++i) {
    if (i) task.push_back(' ');
    task += task_words[i];
  }
  std::string out;
  // The body " Do it\n" with the words "fix" and "x" gives "Do it\n\nfix x"; without words it
  // gives "Do it", with no trailing blank line.
  for (std::string_view part : {trim(body), trim(task)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace zc::run
