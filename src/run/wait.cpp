// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/wait.hpp"

#include "api/dispatch_errors.hpp"
#include "base/config.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"
#include "run/children.hpp"
#include "run/wait_engine.hpp"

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
    if (auto it = s->last_sends.find(*key); it != s->last_sends.end()) what.baseline = it->second;
  }
  const std::optional<uint64_t> baseline = what.baseline;
  api::WaitResult r = co_await wait_one(rt, *id, p.caller, std::move(what));
  // The send's turn is waited out; a newer send (or one made meanwhile) still is to be.
  if (r.ended && key && baseline) {
    auto s = rt->lock();
    if (auto it = s->last_sends.find(*key); it != s->last_sends.end() && it->second == *baseline)
      s->last_sends.erase(it);
  }
  co_return r;
}

}  // namespace

Result<std::chrono::nanoseconds> wait_timeout(const runtime::Runtime& rt, std::optional<double> seconds) {
  if (!seconds) {
    auto config = base::config::load(rt.paths.config_file);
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
    // No other machine takes part yet: every children wait is this core's alone.
    answer = co_await wait_children(rt, p, *p.children, *timeout, false);
  }
  if (auto saved = co_await runtime::await_persisted(*rt); !saved) co_return fail(std::move(saved.error()));
  co_return answer;
}

}  // namespace zc::run
