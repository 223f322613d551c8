// The methods about the core itself: hello, server.status, server.stop, server.restart.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/address.hpp"
#include "platform/console.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"
#include "remote/peers.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/startup.hpp"
#include "server/dispatch.hpp"
#include "server/methods/rows.hpp"
#include "platform/stdio.hpp"

namespace zc::server::methods {

namespace {

// Answers calls about the core as a whole: opening a conversation, reporting its state, and
// bringing it down for good or for a restart. The handlers share the Runtime reached through the
// context, and they read the registry and holder list in short blocks under its lock, which is
// released before a co_await. Stopping is an ordered sequence: raise the flag, kill programs, wait
// for execs, shut the holders down, settle what still counts as live, flush the registry. Stop and
// restart themselves only return a reply; the `stops` fact on their rows is what makes the request
// code signal the stop afterwards.
api::CoreInfo core_info(const runtime::Runtime& rt) { return {rt.core_id, rt.core_name}; }

asio::awaitable<Result<api::HelloResult>> hello(api::DispatchContext& ctx, api::HelloParams p) {
  // A caller that names no generation is accepted. The refusal comes before registration, so a
  // mismatched core leaves no trace in ctx.output.
  if (p.generation && *p.generation != api::kGeneration)
    co_return fail(RpcError::app("unsupported_generation",
                                 "protocol generation " + std::to_string(*p.generation) + " not supported",
                                 "this core speaks generation " + std::to_string(api::kGeneration)));
  // The switch itself is the connection's, after this reply; a core dialling in is registered now,
  // on the output the framed connection will write, so what waits for it goes out right after
  // this reply. A hello on a connection already framed changes nothing.
  if (p.framed && p.core && !ctx.output) {
    // register_connection takes the hello as JSON, so the typed fields are packed back into an
    // object. `calls_you` is left out when it was not sent, which keeps "not given" apart from a
    // given value.
    json::Value params = json::Value::object();
    json::Value core = json::Value::object();
    core.set("id", p.core->id);
    core.set("name", p.core->name);
    params.set("core", std::move(core));
    if (p.calls_you) params.set("calls_you", *p.calls_you);
    json::Value features = json::Value::array();
    for (const std::string& f : p.features) features.push(f);
    params.set("features", std::move(features));
    auto output = std::make_shared<wire::ConnectionOutput>();
    // ctx.output is set only if the registration is accepted; otherwise it stays null and the
    // hello still gets its normal reply.
    if (remote::register_connection(co_await asio::this_coro::executor, ctx.runtime, output, params))
      ctx.output = std::move(output);
  }
  api::HelloResult r;
  r.generation = api::kGeneration;
  r.version = std::string(api::kVersion);
  r.core = core_info(*ctx.runtime);
  // handle_message reads this member of the result to tell the connection whether to switch to
  // framed mode.
  r.framed = p.framed;
  r.methods.clear();
  // Names come straight from the dispatch table, so a row added there is announced without a
  // change here.
  for (const api::Method& m : server::method_table()) r.methods.emplace_back(m.name);
  co_return r;
}

asio::awaitable<Result<api::StatusResult>> status(api::DispatchContext& ctx, api::Empty) {
  runtime::Runtime& rt = *ctx.runtime;
  api::StatusResult r;
  {
    // One lock covers all the counting, so the live, finished and per-holder numbers describe the
    // same moment.
    auto s = rt.lock();
    size_t live = 0;
    for (const auto& [id, t] : s->registry.terminals)
      if (t.live()) ++live;
    for (const runtime::HolderLink& l : s->holders) {
      api::HolderInfo h{l.pid, l.instance, l.current, 0};
      uint64_t n = 0;
      // Terminals are matched by holder instance, not pid. A live terminal without a holder counts
      // in `live` but under no holder, so the holder counts can add up to less than `live`.
      for (const auto& [id, t] : s->registry.terminals)
        if (t.live() && t.holder && *t.holder == l.instance) ++n;
      h.terminals = n;
      r.holders.push_back(std::move(h));
    }
    // With no current holder, r.holder keeps its default value.
    auto cur = std::find_if(r.holders.begin(), r.holders.end(), [](const api::HolderInfo& h) { return h.current; });
    if (cur != r.holders.end()) r.holder = *cur;
    r.live = live;
    r.finished = s->registry.terminals.size() - live;
  }
  r.core = core_info(rt);
  r.version = std::string(api::kVersion);
  r.pid = static_cast<uint32_t>(platform::current_pid());
  auto now = runtime::Clock::now();
  // A start time ahead of the clock would give a negative duration, which turns into a huge
  // unsigned number, so it is reported as 0.
  r.uptime_ms = now < rt.started
                    ? 0
                    : static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - rt.started).count());
  r.installed_by = platform::installed_by();
  co_return r;
}

// Commands still running could leave files in the folders the next core sweeps, so the stop gives
// them a while; one that runs on past it is not waited for.
asio::awaitable<void> wait_for_execs() {
  constexpr auto kLimit = std::chrono::seconds(6);
  constexpr auto kPoll = std::chrono::milliseconds(25);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // With no command running the loop is not entered and the stop loses no time; otherwise it looks
  // again every 25 ms, about 240 times at most before the 6 s are up.
  while (runtime::running_execs().load() != 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<api::StopResult>> stop(api::DispatchContext& ctx, api::Empty) {
  std::shared_ptr<runtime::Runtime> rt = ctx.runtime;
  std::vector<uint32_t> ids;
  {
    auto s = rt->lock();
    // The flag and the list of live ids are taken under one lock, so no terminal can start or end
    // between the two.
    s->stopping = true;
    for (const auto& [id, t] : s->registry.terminals)
      if (t.live()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  rt->changed.notify();
  co_await runtime::kill_terminal(rt, ids);
  co_await wait_for_execs();
  // Blocks this thread on purpose: nothing else should be served while the holders shut down.
  runtime::stop_holders(rt, true);
  {
    auto s = rt->lock();
    for (uint32_t id : ids) {
      // A program whose end was recorded meanwhile is no longer live and is skipped, so ServerStop
      // does not replace its real reason. An id that has left the registry is skipped too.
      auto it = s->registry.terminals.find(id);
      if (it != s->registry.terminals.end() && it->second.live())
        runtime::record_program_end(*rt, *s, id, {}, runtime::EndReason::ServerStop);
    }
    runtime::persist_registry(*rt, *s);
  }
  // The reply waits for the registry write. A failed write is only logged, since the programs have
  // already been stopped and the shutdown goes on.
  auto saved = co_await runtime::await_persisted(*rt);
  if (!saved)
    platform::log_line("core: shutdown registry flush failed: " + saved.error().message);
  co_return api::StopResult{true};
}

asio::awaitable<Result<api::StopResult>> restart(api::DispatchContext& ctx, api::Empty) {
  // Unlike stop, this kills nothing and leaves the holders alone; it only raises the flag.
  ctx.runtime->restarting.store(true);
  co_return api::StopResult{true};
}

// `opens_framed` and `stops` take effect only after a successful call, so a refused hello does not
// switch the connection.
constexpr api::Method kRows[] = {
    api::row<&hello>(
        "hello",
        "Handshake: protocol generation, core identity, methods and features. `framed: true` switches "
        "the connection to framed mode.",
        {"unsupported_generation"},
        {.opens_framed = true}),
    api::row<&status>(
        "server.status",
        "This core's identity, version, pid, uptime, holder and terminal counts.",
        {}),
    api::row<&stop>(
        "server.stop",
        "Stop the core and its programs. Kept terminals remain pending and get new shells when the core "
        "next starts.",
        {},
        {.stops = true}),
    api::row<&restart>(
        "server.restart",
        "Planned restart (e.g. after an update): screens are saved, programs keep running, the next core "
        "adopts them.",
        {},
        {.stops = true}),
};

}  // namespace

std::span<const api::Method> server_rows() { return kRows; }

}  // namespace zc::server::methods
