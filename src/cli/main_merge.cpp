// The template merge's pure steps: sorting a task's words and merging two parses of `run`.
#include <string_view>

#include "cli/main.hpp"

namespace zc::cli {

TemplateWords split_template_words(std::span<const std::string> words, std::span<const grammar::LongOption> options) {
  TemplateWords out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // The task may hold words that look like run options after a "--"; the "--" itself only
      // separates and is not typed into the agent.
      out.rest.insert(out.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    const grammar::LongOption* option = nullptr;
    if (w.starts_with("--")) {
      std::string_view name = std::string_view(w).substr(2);
      const size_t eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      name = name.substr(0, eq);
      for (const auto& o : options)
        if (o.name == name && name != "help" && name != "version") option = &o;
      if (option) {
        out.opts.push_back(w);
        if (option->takes_value && !has_value && i + 1 < words.size()) out.opts.push_back(words[++i]);
        continue;
      }
    }
    out.rest.push_back(w);
  }
  return out;
}

void merge_run_args(RunArgs& into, const RunArgs& again) {
  api::RunParams& before = into.params;
  const api::RunParams& after = again.params;
  before.argv = after.argv;
  if (after.name) before.name = after.name;
  if (after.cwd) before.cwd = after.cwd;
  if (after.on) before.on = after.on;
  if (after.parent) before.parent = after.parent;
  if (after.timeout) before.timeout = after.timeout;
  for (const auto& [key, value] : after.labels) before.labels.insert_or_assign(key, value);
  before.no_parent = before.no_parent || after.no_parent;
  before.no_notify = before.no_notify || after.no_notify;
  before.outlive_parent = before.outlive_parent || after.outlive_parent;
  before.die_with_parent = before.die_with_parent || after.die_with_parent;
  before.rm = before.rm || after.rm;
  before.keep = before.keep || after.keep;
  into.bg = into.bg || again.bg;
}

}  // namespace zc::cli
