// The entry of every call to a configured machine. A call that waits for a program may last
// minutes; when its line goes meanwhile it waits for the line to come back and carries on waiting
// on the same terminal, so the program is never started, nor its text typed, a second time.

// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "api/resume.hpp"
#include "base/address.hpp"
#include "platform/identity.hpp"
#include "remote/forward.hpp"
#include "runtime/read.hpp"

namespace zc::remote {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 200ms;

bool line_lost(const RpcError& e) { return e.message.starts_with("lost the line"); }

std::string address_there(const std::string& target) {
  size_t slash = target.find('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The terminal the run started, by its label: its address here, or none.
asio::awaitable<std::optional<std::string>> find_run(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                    std::string token) {
  std::string method = "terminal.list";
  // Named, not a temporary: g++ 12 frees a temporary argument of a coroutine twice.
  json::Value params = api::resume::find_run_params(token);
  auto listed = co_await call_once(rt, machine, method, std::move(params));
  if (!listed) co_return std::nullopt;
  co_return api::resume::first_address(*listed);
}

// A waited run's answer rebuilt from its terminal after the wait: its view, the wait, the output.
asio::awaitable<Result<json::Value>> rebuild_run(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                 std::string address, json::Value waited) {
  json::Value get = json::Value::object();
  get.set("terminal", address);
  std::string get_method = "terminal.get";
  auto view = co_await call_once(rt, machine, get_method, std::move(get));
  if (!view) co_return fail(std::move(view.error()));

  json::Value read = json::Value::object();
  read.set("terminal", address);
  read.set("lines", 1000);
  std::string read_method = "terminal.read";
  auto text = co_await call_once(rt, machine, read_method, std::move(read));
  std::string output;
  if (text)
    if (const json::Value* t = text->find("text"); t && t->is_string()) output = t->as_string();

  co_return api::resume::run_answer(std::move(*view), std::move(waited),
                                    runtime::cut_output(output, base::parse_address(address).value_or(0)));
}

}  // namespace

asio::awaitable<Result<json::Value>> forward_call(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                  std::string method, json::Value params) {
  const api::MethodFacts& facts = facts_of(*rt, method);
  if (!api::is_long_call(facts, params)) co_return co_await call_once(rt, machine, method, std::move(params));

  auto deadline = runtime::Clock::now() + call_deadline(rt->paths.config_file, facts, params);
  const bool run = facts.kind == api::CallKind::Run;
  std::string token;
  if (run) {
    token = api::resume::run_token(params).value_or(platform::random_hex());
    api::resume::add_run_label(params, token);
  }

  json::Value caller;
  json::Value children;
  std::optional<std::string> target;
  if (const json::Value* c = params.find("caller")) caller = *c;
  // A children wait names its parent by this core's id there: it resumes as the same children wait.
  if (const json::Value* c = params.find("children")) children = *c;
  if (const json::Value* t = params.find("terminal"); t && t->is_string()) target = t->as_string();

  json::Value sent = run ? params : json::Value();
  std::string first_method = method;
  auto first = co_await call_once(rt, machine, first_method, std::move(params));
  if (first || !line_lost(first.error())) co_return first;
  RpcError kept = std::move(first.error());

  for (;;) {
    if (runtime::Clock::now() >= deadline) co_return fail(kept);
    auto link = co_await check_link(rt, machine);
    if (!link) {
      co_await pause(kRetryPause);
      continue;
    }
    if (!target) {
      if (run) target = co_await find_run(rt, machine, token);
      if (!target) co_return fail(kept);
    }
    std::string address = address_there(*target);
    double remaining = 0;
    if (auto now = runtime::Clock::now(); now < deadline)
      remaining = std::chrono::duration<double>(deadline - now).count();

    json::Value wait = api::resume::wait_params(children.is_null() ? address : *target, remaining, caller);
    if (!children.is_null()) wait.set("children", children);
    std::string wait_method = "terminal.wait";
    auto waited = co_await call_once(rt, machine, wait_method, std::move(wait));
    if (!waited) {
      if (line_lost(waited.error())) {
        // A link whose line has just died fails at once until its session ends and says so; the
        // pause lets that session run instead of this loop.
        co_await pause(kRetryPause);
        continue;
      }
      co_return fail(std::move(waited.error()));
    }
    if (facts.kind == api::CallKind::Wait) co_return waited;
    if (facts.kind == api::CallKind::Send) co_return api::resume::send_answer(std::move(*waited), nullptr);
    auto answer = co_await rebuild_run(rt, machine, address, std::move(*waited));
    // The answer the first attempt never got would have named the parent too.
    if (answer) note_afar(*rt, machine, sent, *answer);
    co_return answer;
  }
}

}  // namespace zc::remote
