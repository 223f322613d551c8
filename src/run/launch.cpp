// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/launch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "run/refusals.hpp"
#include "run/typing.hpp"
#include "runtime/live.hpp"
#include "runtime/pool.hpp"

namespace zc::run {

namespace {

using runtime::Clock;
using runtime::Env;
using runtime::Runtime;
using runtime::SpawnReply;
using runtime::StateGuard;
using runtime::Terminal;

constexpr const char* kFailedHint = "check the program name and cwd";

// The hint fits only a start that failed on the program or the folder: one not found, or one that
// may not be used. Limits, a holder that did not answer and the like are not mended there.
std::string failed_hint(std::string_view message) {
  for (std::string_view cause : {": not found on PATH", "(os error 2)", "(os error 13)", "(os error 20)"})
    if (message.ends_with(cause)) return kFailedHint;
  return "";
}

RpcError spawn_failed(std::string message) {
  std::string hint = failed_hint(message);
  return RpcError::app("spawn_failed", std::move(message), std::move(hint));
}

Clock::time_point deadline_after(uint64_t ms) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::kNoDeadline - now);
  if (ms >= static_cast<uint64_t>(room.count())) return runtime::kNoDeadline;
  return now + std::chrono::milliseconds(ms);
}

// The wait for the holder's answer and the clean-up after a failure. It runs on its own, so a
// launch whose request goes away still leaves no live record without a pid or a reason.
asio::awaitable<void> settle_launch(std::shared_ptr<Runtime> rt, uint32_t id,
                                    runtime::OneshotReceiver<SpawnReply> reply, Clock::time_point deadline,
                                    runtime::OneshotSender<Result<Terminal>> out) {
  auto [got, value] = co_await reply.receive(deadline);
  if (got == runtime::Got::Value && value->has_value()) {
    out.send(std::move(**value));
    co_return;
  }
  bool answered = got == runtime::Got::Value;
  std::string message = answered ? std::move(value->error().message) : std::string("the holder did not answer");
  {
    StateGuard s = rt->lock();
    runtime::Live* live = s->lives.find(id);
    if (live) {
      live->pending_spawn.reset();
      live->run_read = false;
    }
    auto it = s->registry.terminals.find(id);
    Terminal* t = it != s->registry.terminals.end() ? &it->second : nullptr;
    // The answer may come between the end of the wait and this look: the program runs and has its
    // record, which removing now would leave it without.
    if (!answered && t && t->live() && t->pid && !t->reason) {
      out.send(*t);
      co_return;
    }
    bool stays = t && t->keep && t->live() && (t->reason || t->pid || !answered);
    if (stays) {
      if (!t->pid && !t->reason) {
        t->reason = runtime::EndReason::SpawnPending;
        runtime::persist_registry(*rt, *s);
      }
    } else {
      if (live) live->emulator.reset();
      if (t) runtime::remove_terminal(*rt, *s, id);
    }
  }
  out.send(fail(spawn_failed(std::move(message))));
}

}  // namespace

asio::awaitable<Result<Terminal>> launch(std::shared_ptr<Runtime> rt, api::RunParams params,
                                         std::optional<TemplateFacts> tmpl) {
  if (rt->lock()->stopping) co_return fail(stopping_error());
  if (auto ok = check_texts(params); !ok) co_return fail(std::move(ok.error()));
  // Labels past their bound start no holder and take no id; they are counted outside the lock.
  std::string address = next_address(rt->lock()->registry);
  if (auto labels = launch_labels(params.labels, address); !labels) co_return fail(std::move(labels.error()));

  if (auto linked = co_await runtime::start_holder(rt); !linked) {
    co_return fail(RpcError::app(
        "unavailable", "no holder: " + linked.error().message,
        "run zc server restart on this machine, then retry; see holder.log and core.log in the state directory"));
  }
  auto config = settings::config::load(rt->paths.config_file);
  if (!config) co_return fail(std::move(config.error()));
  auto size = launch_size(params, *config);
  if (!size) co_return fail(std::move(size.error()));
  std::string cwd = launch_dir(params);

  auto home = co_await asio::this_coro::executor;
  Env login;
  co_await runtime::on_blocking_pool(*rt, [&] { login = platform::login_environment(); });
  Env env = runtime::compose_child_env(std::move(login), Env(params.env.begin(), params.env.end()));
  std::string identity = identity_of(env);

  // The program starts with the Spawn that register_terminal queues, without a wait in between.
  co_await begin_unless_withdrawn();
  Result<std::optional<std::string>> parent;
  {
    StateGuard s = rt->lock();
    parent = launch_parent(*s, params, rt->core_name, rt->core_id);
  }
  if (!parent) co_return fail(std::move(parent.error()));

  auto started = register_terminal(*rt, params, tmpl, std::move(env), std::move(cwd), *size, std::move(identity),
                                   std::move(*parent), settings::config::history_bytes_of(*config));
  if (!started) co_return fail(std::move(started.error()));

  Clock::time_point deadline = deadline_after(spawn_wait_ms(std::getenv("ZC_SPAWN_MS")));
  auto [tx, rx] = runtime::oneshot<Result<Terminal>>();
  asio::co_spawn(home, settle_launch(rt, started->id, std::move(started->reply), deadline, std::move(tx)),
                 asio::detached);
  auto [got, outcome] = co_await rx.receive();
  if (got != runtime::Got::Value) co_return fail(spawn_failed("the holder did not answer"));
  co_return std::move(*outcome);
}

}  // namespace zc::run
