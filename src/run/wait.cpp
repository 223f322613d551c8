// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/wait.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include "api/dispatch_errors.hpp"
#include "settings/config.hpp"
#include "json/record.hpp"
#include "remote/forward.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "run/children.hpp"
#include "run/fan_out.hpp"
#include "run/wait_engine.hpp"
#include "run/wait_merge.hpp"

namespace zc::run {

namespace {

constexpr double kDefaultWaitSeconds = 180;

// One terminal; a bare wait of a caller that sent to it waits for that send's turn.
asio::awaitable<Result<api::WaitResult>> wait_on_terminal(std::shared_ptr<runtime::Runtime> rt,
                                                          const api::WaitParams& p,
                                                          std::chrono::nanoseconds timeout) {
  auto id = runtime::resolve_own_target(*rt, *p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  std::optional<std::pair<std::string, uint32_t>> key;
  WaitFor what{.baseline = std::nullopt, .output = p.output, .timeout = timeout};
  if (!p.output && p.caller) {
    key.emplace(*p.caller, *id);
    auto s = rt->lock();
    if (const runtime::Live* live = s->lives.find(*id))
      if (auto it = live->last_sends.find(*p.caller); it != live->last_sends.end()) what.baseline = it->second;
  }
  const std::optional<uint64_t> baseline = what.baseline;
  api::WaitResult r = co_await wait_one(rt, *id, p.caller, std::move(what));
  // The send's turn is waited out; a newer send (or one made meanwhile) still is to be.
  if (r.ended && key && baseline) {
    auto s = rt->lock();
    if (runtime::Live* live = s->lives.find(key->second))
      if (auto it = live->last_sends.find(key->first); it != live->last_sends.end() && it->second == *baseline)
        live->last_sends.erase(it);
  }
  co_return r;
}

// The children wait here, one task of a fan-out: other machines' children are waited on besides.
asio::awaitable<Result<api::WaitResult>> local_children_task(std::shared_ptr<runtime::Runtime> rt, api::WaitParams p,
                                                             api::Children mode, std::chrono::nanoseconds timeout) {
  p.output.reset();
  co_return co_await wait_children(std::move(rt), std::move(p), mode, timeout, true);
}

// The children wait of one other machine, its answer read as a wait's.
asio::awaitable<Result<api::WaitResult>> remote_wait_task(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                          json::Value params) {
  std::string method = "terminal.wait";
  Result<json::Value> answer = co_await remote::forward_call(std::move(rt), std::move(machine), method,
                                                             std::move(params));
  if (!answer) co_return fail(std::move(answer.error()));
  auto read = json::read_record_value<api::WaitResult>(*answer);
  if (!read) co_return fail(RpcError::internal(std::move(read.error())));
  co_return std::move(*read);
}

// A children wait: here alone, or here and on every machine where the parent started work, the
// first answer that settles it ending the others.
asio::awaitable<Result<api::WaitResult>> children_wait(std::shared_ptr<runtime::Runtime> rt, api::WaitParams p,
                                                       api::Children mode, std::chrono::nanoseconds timeout) {
  Result<runtime::ParentRef> parent = fail(RpcError::internal(""));
  std::vector<api::Machine> machines;
  {
    auto s = rt->lock();
    parent = runtime::resolve_parent(s->registry.terminals, p.terminal, p.caller, cores_of(*rt, *s));
    const auto* local = parent ? std::get_if<runtime::LocalParent>(&*parent) : nullptr;
    if (local) {
      if (auto it = s->registry.terminals.find(local->id); it != s->registry.terminals.end())
        for (const api::Machine& m : s->machines)
          if (it->second.afar.contains(m.id)) machines.push_back(m);
    }
  }
  if (!parent) co_return fail(std::move(parent.error()));
  if (machines.empty()) co_return co_await wait_children(rt, std::move(p), mode, timeout, false);
  if (p.output)
    co_return fail(RpcError::invalid_params("children waits take no output; wait on one terminal for that"));

  const std::string address = std::get<runtime::LocalParent>(*parent).address;
  const json::Value forwarded = forwarded_children_params(rt->core_id, address, mode, timeout, p.caller);
  TaskSet<Result<api::WaitResult>> tasks(co_await asio::this_coro::executor);
  tasks.spawn(local_children_task(rt, p, mode, timeout));
  for (api::Machine& m : machines) tasks.spawn(remote_wait_task(rt, std::move(m), forwarded));

  WaitMerge merge(mode, address);
  while (std::optional<TaskSet<Result<api::WaitResult>>::Done> done = co_await tasks.next()) {
    if (!done->value) continue;
    if (std::optional<api::WaitResult> now = merge.take(std::move(*done->value))) co_return std::move(*now);
  }
  co_return merge.finish();
}

}  // namespace

Result<std::chrono::nanoseconds> wait_timeout(const runtime::Runtime& rt, std::optional<double> seconds) {
  if (!seconds) {
    auto config = settings::config::load(rt.paths.config_file);
    if (!config) return fail(std::move(config.error()));
    seconds = config->wait_timeout.value_or(kDefaultWaitSeconds);
  }
  auto d = api::parse_timeout(seconds);
  if (!d) return fail(std::move(d.error()));
  return **d;
}

asio::awaitable<Result<api::WaitResult>> terminal_wait(std::shared_ptr<runtime::Runtime> rt, api::WaitParams p) {
  auto timeout = wait_timeout(*rt, p.timeout);
  if (!timeout) co_return fail(std::move(timeout.error()));
  if (!p.children && !p.terminal) co_return fail(RpcError::invalid_params("give a terminal, or children"));

  Result<api::WaitResult> answer;
  if (!p.children) {
    answer = co_await wait_on_terminal(rt, p, *timeout);
    // A terminal that names nothing here is refused at once.
    if (!answer) co_return answer;
  } else {
    answer = co_await children_wait(rt, p, *p.children, *timeout);
  }
  if (auto saved = co_await runtime::await_persisted(*rt, runtime::Saving::look); !saved)
    co_return fail(std::move(saved.error()));
  co_return answer;
}

}  // namespace zc::run
