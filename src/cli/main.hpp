// Program main of every role: the one-word requests, the parse, the template merge of `run`, the
// dispatch, and the printing of what comes back.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/grammar.hpp"

namespace zc::cli {

// The process's main; returns the exit code.
int main(int argc, char** argv);

// The output mode main hands on: JSON (standard output is no terminal, or --json), and whether
// --json was written.
struct OutputMode {
  bool json = false;
  bool explicit_json = false;
};

// The words of a task after a template name, sorted: the options of `run` (and --json) with their
// values, and everything else. A "--" ends the sorting: every later word is a task word, the "--"
// itself none.
struct TemplateWords {
  std::vector<std::string> opts;
  std::vector<std::string> rest;
};
TemplateWords split_template_words(std::span<const std::string> words, std::span<const grammar::LongOption> options);

// The run options written after a template name merged into those written before it: values
// written after win (a label too, key by key), a flag set in either counts.
void merge_run_args(RunArgs& into, const RunArgs& again);

// The template merge of `zc run NAME task…`: when NAME is a template (`is_template`) and the task
// holds run options, they are parsed again as options of `run` and merged into `run`. A --json
// among them turns `mode` to JSON, also for the error of that second parse. Errors are `usage`.
Result<void> merge_template_run(RunArgs& run, OutputMode& mode,
                                const std::function<bool(const std::string&)>& is_template);

}  // namespace zc::cli
