// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The methods that start programs and stop their turns: templates.list, terminal.run and
// terminal.interrupt. Their bodies live in run/; a row only adapts.
#include "run/interrupt.hpp"
#include "run/run.hpp"
#include "run/templates.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

using api::DispatchContext;

asio::awaitable<Result<api::TemplatesResult>> templates_list(DispatchContext& ctx, api::Empty) {
  co_return api::TemplatesResult{run::list_templates(ctx.runtime->paths.config_file)};
}

asio::awaitable<Result<api::RunResult>> terminal_run(DispatchContext& ctx, api::RunParams p) {
  co_return co_await run::terminal_run(ctx.runtime, std::move(p));
}

asio::awaitable<Result<api::InterruptResult>> terminal_interrupt(DispatchContext& ctx, api::InterruptParams p) {
  co_return co_await run::terminal_interrupt(ctx.runtime, std::move(p));
}

}  // namespace

std::span<const api::Method> run_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_run>(
          "terminal.run",
          "Start a program in a new terminal; or, when argv[0] names a template, start its command and "
          "send its body plus the rest of argv as the first message once the agent is ready. Returns once "
          "it runs (and the first message is sent or not).",
          {"invalid_params", "name_taken", "spawn_failed", "unavailable",
           "invalid_template", "not_found", "machine_unknown", "config"},
          {.route = api::RouteBy::On, .withdrawable = true, .kind = api::CallKind::Run}),
      api::row<&templates_list>(
          "templates.list",
          "Templates by name and description, so you can pick a role without knowing its command.",
          {}),
  };
  return rows;
}

std::span<const api::Method> interrupt_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_interrupt>(
          "terminal.interrupt",
          "Press the stop key (esc if it reports status, else ctrl+c), then report what was observed. "
          "Never escalates.",
          {"not_found", "machine_unknown", "finished", "unavailable", "invalid_params"},
          {.route = api::RouteBy::Terminal}),
  };
  return rows;
}

}  // namespace zc::server::methods
