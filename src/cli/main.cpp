/*
 * Takes one process from its arguments to its exit code. main answers one-word requests, parses
 * the rest, lets merge_template_run fold in options written after a template name, dispatches the
 * command and prints the answer. The OutputMode starts from the first parse and the merge can
 * still turn it to JSON, so it is read again after the merge for errors and output. The exit code
 * is 0, 2 for a usage error reported on a terminal, or whatever print_error_and_exit_code returns.
 */
#include "cli/main.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "cli/dispatch.hpp"
#include "cli/errors.hpp"
#include "cli/texts.hpp"
#include "holder/proto.hpp"
#include "platform/client_process.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"
#include "run/templates.hpp"
#include "runtime/links.hpp"

namespace zc::cli {

namespace {

constexpr const char* kRunHint = "see `zc run --help`";

// The one-word requests answered before any parsing, with their texts.
std::optional<std::string_view> one_word_text(std::string_view word) {
  if (word == "-h" || word == "help" || word == "--help") return texts::usage();
  if (word == "--skill") return texts::manual();
  if (word == "--licenses") return texts::licenses();
  return std::nullopt;
}

// A failed write is dropped on purpose: it doesn't change the exit code.
void write_out(std::string_view bytes) { (void)platform::write_fd_all(platform::kStdout, bytes); }

RpcError usage_error(const grammar::ParseError& e, const char* hint) {
  return RpcError::app("usage", grammar::usage_error_text(e), hint);
}

// A config file that can't be loaded counts as having no such template, so the words then run as
// typed.
bool is_template_at(const std::string& config_file, const std::string& name) {
  auto found = run::load_template(config_file, name);
  return found && found->has_value();
}

// Where the process starts: what it is, before anything else reads that.
void record_executable() {
  auto exe = platform::current_exe();
  if (!exe) return;
  // The platform layer gets the path with links resolved, or the plain path when resolving fails;
  // the two calls below get the plain one.
  platform::remember_executable(platform::canonical_path(*exe).value_or(*exe));
  runtime::set_executable_path(*exe);
  holder::proto::init_build_text(*exe);
}

}  // namespace

Result<void> merge_template_run(RunArgs& run, OutputMode& mode,
                                const std::function<bool(const std::string&)>& is_template) {
  const std::vector<std::string>& argv = run.params.argv;
  // A single word has nothing after it to sort. The size is tested first because is_template may
  // read the config file.
  if (argv.size() < 2 || !is_template(argv[0])) return {};
  const auto options = grammar::run_merge_options();
  TemplateWords words = split_template_words(std::span(argv).subspan(1), options);
  if (words.opts.empty()) {
    // No run options, but perhaps a separator to drop.
    std::vector<std::string> task = {argv[0]};
    // `argv` refers to run.params.argv, so the new list is built apart and assigned once complete.
    // Example: `t -- --rm x` becomes `t --rm x`.
    task.insert(task.end(), std::make_move_iterator(words.rest.begin()), std::make_move_iterator(words.rest.end()));
    run.params.argv = std::move(task);
    return {};
  }
  if (std::ranges::find(words.opts, "--json") != words.opts.end()) mode.json = true;

  // Rebuilds the command with its options in front: `t fix --parent p it` is parsed as `zc run
  // --parent p -- t fix it`. The "--" keeps task words that look like options out of the second
  // parse.
  std::vector<std::string> again = {"zc", "run"};
  again.insert(again.end(), words.opts.begin(), words.opts.end());
  again.push_back("--");
  again.push_back(argv[0]);
  again.insert(again.end(), words.rest.begin(), words.rest.end());
  auto second = grammar::parse(again, false);
  if (!second) return fail(usage_error(second.error(), kRunHint));
  const auto* after = second->command ? std::get_if<RunArgs>(&second->command->args) : nullptr;
  if (!after) return fail(RpcError::internal("the template merge parsed no run command"));

  merge_run_args(run, *after);
  if (second->json) mode.json = mode.explicit_json = true;
  // Each parse can be valid alone while the merge holds both, as with --parent before the template
  // name and --no-parent after it.
  if (run.params.parent && run.params.no_parent)
    return fail(RpcError::app("usage", "--parent and --no-parent together", kRunHint));
  return {};
}

int main(int argc, char** argv) {
  record_executable();
  // Client commands end quietly on a closed pipe; serve and hold ignore SIGPIPE for themselves.
  platform::default_sigpipe();

  std::vector<std::string> args(argv, argv + argc);
  // The count includes the program name, so exactly one word was given; `zc help run` goes on to
  // the parser.
  if (args.size() == 2) {
    if (auto text = one_word_text(args[1])) {
      write_out(*text);
      return 0;
    }
  }

  const bool stdout_terminal = platform::is_terminal(platform::kStdout);
  auto parsed = grammar::parse(args, platform::is_terminal(platform::kStderr));
  if (!parsed) {
    const grammar::ParseError& e = parsed.error();
    // Other kinds carry a finished report that was asked for, so it goes to standard output and
    // counts as success.
    if (e.kind != grammar::ParseError::Kind::error) {
      write_out(e.report);
      return 0;
    }
    // The failed parse left no options to ask, so --json is looked for among the raw words,
    // without the program name.
    const bool any_json = std::ranges::count(std::span(args).subspan(1), std::string_view("--json")) > 0;
    if (!stdout_terminal || any_json) return print_error_and_exit_code(usage_error(e, "see `zc --help`"), true);
    (void)platform::write_fd_all(platform::kStderr, e.report);
    return 2;
  }

  OutputMode mode{.json = parsed->json || !stdout_terminal, .explicit_json = parsed->json};
  if (parsed->command && parsed->command->cmd == Cmd::run) {
    auto* run = std::get_if<RunArgs>(&parsed->command->args);
    // The paths are resolved just for a run that could name a template, so a failure to resolve
    // them doesn't stop other commands here.
    if (run && run->params.argv.size() >= 2) {
      const auto& paths = settings::paths::resolve();
      if (!paths) return print_error_and_exit_code(paths.error(), mode.json);
      const std::string config_file = paths->config_file;
      // Changes the RunArgs inside parsed->command in place, and that same command is handed to
      // dispatch below.
      auto merged = merge_template_run(
          *run, mode, [&](const std::string& name) { return is_template_at(config_file, name); });
      if (!merged) return print_error_and_exit_code(merged.error(), mode.json);
    }
  }

  auto answer = dispatch(std::move(parsed->command), mode.json, mode.explicit_json);
  if (!answer) return print_error_and_exit_code(answer.error(), mode.json);
  if (!*answer) return 0;
  write_out(mode.json ? json::write((*answer)->json) + "\n" : (*answer)->text + "\n");
  return 0;
}

}  // namespace zc::cli
