// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/run.hpp"

#include "api/dispatch_errors.hpp"
#include "base/address.hpp"
#include "settings/config.hpp"
#include "json/record.hpp"
#include "platform/process.hpp"
#include "run/launch.hpp"
#include "run/wait_engine.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shell.hpp"

namespace zc::run {

namespace {

constexpr double kDefaultWaitSeconds = 180.0;

RpcError both_given() { return RpcError::invalid_params("give argv or line, not both"); }

// The mark, set with the record of an `rm` terminal that a run waits on, that keeps the terminal
// after its end for the run to read; let go, the terminal goes once it has finished.
class RunRead {
 public:
  RunRead(std::shared_ptr<runtime::Runtime> rt, uint32_t id) : rt_(std::move(rt)), id_(id) {}
  RunRead(const RunRead&) = delete;
  RunRead& operator=(const RunRead&) = delete;
  ~RunRead() { release(); }

  void release() {
    if (!rt_) return;
    {
      auto s = rt_->lock();
      auto it = s->registry.terminals.find(id_);
      runtime::Live* live = s->lives.find(id_);
      const bool marked = live && std::exchange(live->run_read, false);
      if (marked && it != s->registry.terminals.end() && !it->second.live() && it->second.rm)
        runtime::remove_terminal(*rt_, *s, id_);
    }
    rt_.reset();
  }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
  uint32_t id_;
};

// A program whose record is not on disk would be ended without a word by the next core, and its
// terminal forgotten: it ends now, and its terminal goes.
asio::awaitable<void> end_unsaved(std::shared_ptr<runtime::Runtime> rt, uint32_t id) {
  {
    auto s = rt->lock();
    auto it = s->registry.terminals.find(id);
    if (it == s->registry.terminals.end()) co_return;
    if (it->second.live()) s->lives[id].killing = true;
  }
  std::vector<uint32_t> ids{id};
  co_await runtime::kill_terminal(rt, std::move(ids));
  auto s = rt->lock();
  auto it = s->registry.terminals.find(id);
  if (it != s->registry.terminals.end() && !it->second.live()) runtime::remove_terminal(*rt, *s, id);
}

}  // namespace

Result<Program> choose_program(const api::RunParams& p, const std::string& config_file) {
  Program out;
  if (!p.argv.empty()) {
    auto t = load_template(config_file, p.argv[0]);
    if (!t) return fail(std::move(t.error()));
    if (*t) {
      if (p.line) return fail(both_given());
      out.argv = {"sh", "-c", (*t)->command};
      out.first_message = first_message_text((*t)->body, std::vector<std::string>(p.argv.begin() + 1, p.argv.end()));
      out.tmpl = std::move(**t);
      return out;
    }
  }
  if (p.line) {
    if (!p.argv.empty()) return fail(both_given());
    out.argv = platform::shell_argv(*p.line);
  } else if (!p.argv.empty()) {
    out.argv = p.argv;
  } else {
    auto config = settings::config::load(config_file);
    if (!config) return fail(std::move(config.error()));
    auto shell = runtime::shell_command(*config);
    if (!shell) return fail(std::move(shell.error()));
    out.argv = std::move(*shell);
  }
  return out;
}

asio::awaitable<Result<api::RunResult>> terminal_run(std::shared_ptr<runtime::Runtime> rt, api::RunParams p) {
  auto program = choose_program(p, rt->paths.config_file);
  if (!program) co_return fail(std::move(program.error()));

  std::chrono::nanoseconds timeout{0};
  if (p.wait) {
    std::optional<double> seconds = p.timeout;
    if (!seconds) {
      auto config = settings::config::load(rt->paths.config_file);
      if (!config) co_return fail(std::move(config.error()));
      seconds = config->wait_timeout.value_or(kDefaultWaitSeconds);
    }
    auto parsed = api::parse_timeout(seconds);
    if (!parsed) co_return fail(std::move(parsed.error()));
    timeout = parsed->value_or(std::chrono::nanoseconds::zero());
    // Nobody is there to page through a waited program's output.
    for (const char* pager : {"PAGER", "GIT_PAGER", "GH_PAGER"}) p.env.insert_or_assign(pager, "cat");
  }

  std::optional<TemplateFacts> facts;
  if (program->tmpl) {
    const Template& t = *program->tmpl;
    facts = TemplateFacts{t.name, t.submit, t.stop, t.paste_gap_ms};
  }
  api::RunParams launched = p;
  launched.argv = std::move(program->argv);
  launched.line.reset();
  auto terminal = co_await launch(rt, std::move(launched), std::move(facts));
  if (!terminal) co_return fail(std::move(terminal.error()));
  const uint32_t id = base::parse_address(terminal->address).value_or(0);
  RunRead reading(rt, id);
  // A write that failed, or a writer that is gone, leaves the record off the disk; a time-out may
  // still see it written, so the program runs on then.
  if (auto saved = co_await runtime::await_persisted(*rt); !saved) {
    if (saved.error().kind == "internal") co_await end_unsaved(rt, id);
    co_return fail(std::move(saved.error()));
  }

  api::RunResult out;
  out.terminal.value = json::public_value(*terminal);
  if (!program->first_message.empty()) {
    const auto deadline = wait_deadline(ready_timeout());
    out.first_message = co_await deliver_first_message(rt, id, std::move(program->first_message), p.caller,
                                                       program->tmpl->ready_quiet, deadline);
  }
  if (p.wait) {
    WaitFor what;
    if (out.first_message && out.first_message->sent) what.baseline = out.first_message->turn;
    what.timeout = timeout;
    out.wait = co_await wait_registered(rt, id, p.caller, std::move(what));
    out.output = co_await runtime::run_output(rt, id);
    // The answer shows the terminal as the wait left it (a program that exited as finished), read
    // before an `rm` terminal goes.
    if (auto now = runtime::clone_terminal(*rt, id)) out.terminal.value = json::public_value(*now);
    runtime::mark_news_seen(*rt, p.caller, id);
    reading.release();
  }
  if (auto written = co_await runtime::await_persisted(*rt); !written) co_return fail(std::move(written.error()));
  co_return out;
}

api::TextMap filter_client_env(const api::TextMap& base) {
  static constexpr std::string_view kLeftOut[] = {"TERM",           "COLORTERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
                                                  "ZC_TERMINAL_ID", "ZC_SCOPE",  "ZC_RUNTIME"};
  api::TextMap out;
  for (const auto& [name, value] : base) {
    bool left_out = false;
    for (std::string_view n : kLeftOut) left_out = left_out || name == n;
    if (!left_out) out.emplace(name, value);
  }
  return out;
}

api::TextMap api_child_environment(const api::TextMap& base, const api::TextMap& caller, std::string_view scope,
                                   std::string_view cwd) {
  api::TextMap env = filter_client_env(base);
  env.insert_or_assign("PWD", std::string(cwd));
  for (const auto& [name, value] : caller) env.insert_or_assign(name, value);
  env.insert_or_assign("ZC_SCOPE", std::string(scope));
  return env;
}

}  // namespace zc::run
