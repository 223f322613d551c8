// Templates: Markdown files beside the configuration that name the command starting an agent and
// the instructions typed into it with every task. Read afresh on every use; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"
#include "base/error.hpp"
#include "runtime/read.hpp"

namespace zc::run {

struct Template {
  std::string name;  // always the file's name, whatever a `name:` line says
  std::string description;
  std::string command;  // never empty
  std::string body;
  std::optional<std::string> submit;
  std::optional<std::string> stop;
  bool ready_quiet = false;
  std::optional<uint64_t> paste_gap_ms;
  friend bool operator==(const Template&, const Template&) = default;
};

// The largest file that can be a template.
inline constexpr uint64_t kTemplateLimit = UINT64_C(1) << 20;

// The folder "templates" beside the configuration file.
std::string templates_dir(std::string_view config_file);

// Parses a template's text (any bytes; `path` only names the file in errors). The error is kind
// invalid_template, "{path}: {problem}", hint "see zc templates"; the first problem met wins.
Result<Template> parse_template(std::string_view path, std::string_view name, std::string_view text);

// The template `name`: none when the name cannot be one (empty, holding "/", starting with ".") or
// its file cannot be read as text (missing, a folder, no regular file, over kTemplateLimit, not
// UTF-8); the parse error when it is broken.
Result<std::optional<Template>> load_template(const std::string& config_file, std::string_view name);

// Every "*.md" of the templates folder in byte order of the names, each with its description and
// command, or why it cannot be used. A missing or unreadable folder lists nothing.
std::vector<api::TemplateInfo> list_templates(const std::string& config_file);

using runtime::ready_timeout;

// A template run's first message: the body and the task, each trimmed, the empty ones left out,
// joined by a blank line. Empty when both are.
std::string first_message_text(std::string_view body, const std::vector<std::string>& task_words);

}  // namespace zc::run
