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

#include "base/address.hpp"
#include "platform/identity.hpp"
#include "remote/forward.hpp"
#include "runtime/read.hpp"

namespace zc::remote {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRunLabel = "zc.run";
constexpr auto kRetryPause = 200ms;

bool waits(const json::Value& params) {
  const json::Value* v = params.is_object() ? params.find("wait") : nullptr;
  return v && v->is_bool() && v->as_bool();
}

bool is_long_call(std::string_view method, const json::Value& params) {
  if (method == "terminal.wait") return true;
  return (method == "terminal.run" || method == "terminal.send") && waits(params);
}

bool line_lost(const RpcError& e) { return e.message.starts_with("lost the line"); }

// The run label, so the terminal can be found again once the line is back. Params the reader
// would refuse are sent as they are and answered by the other core.
void add_run_label(json::Value& params, const std::string& token) {
  if (!params.is_object() && !params.is_null()) return;
  json::Value* labels = params.find("labels");
  if (labels && !labels->is_object() && !labels->is_null()) return;
  if (!labels) labels = &params.set("labels", json::Value::object());
  labels->set(kRunLabel, token);
}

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
  json::Value labels = json::Value::object();
  labels.set(kRunLabel, token);
  json::Value params = json::Value::object();
  params.set("all", true);
  params.set("labels", std::move(labels));
  std::string method = "terminal.list";
  auto listed = co_await call_once(rt, machine, method, std::move(params));
  if (!listed) co_return std::nullopt;
  const json::Value* terminals = listed->find("terminals");
  if (!terminals || !terminals->is_array() || terminals->as_array().empty()) co_return std::nullopt;
  const json::Value* address = terminals->as_array().front().find("address");
  if (!address || !address->is_string()) co_return std::nullopt;
  co_return address->as_string();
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

  json::Value answer = std::move(*view);
  answer.set("wait", std::move(waited));
  answer.set("output", runtime::cut_output(output, base::parse_address(address).value_or(0)));
  co_return answer;
}

}  // namespace

asio::awaitable<Result<json::Value>> forward_call(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                  std::string method, json::Value params) {
  if (!is_long_call(method, params)) co_return co_await call_once(rt, machine, method, std::move(params));

  auto deadline = runtime::Clock::now() + call_deadline(rt->paths.config_file, method, params);
  const bool run = method == "terminal.run";
  std::string token;
  if (run) {
    token = platform::random_hex();
    add_run_label(params, token);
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

    json::Value wait = json::Value::object();
    wait.set("terminal", children.is_null() ? address : *target);
    wait.set("timeout", remaining);
    wait.set("caller", caller);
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
    if (method == "terminal.wait") co_return waited;
    if (method == "terminal.send") {
      json::Value answer = json::Value::object();
      const json::Value* status = waited->find("status");
      const json::Value* turn = waited->find("turn");
      answer.set("status", status ? *status : json::Value());
      answer.set("turn", turn ? *turn : json::Value());
      answer.set("wait", std::move(*waited));
      co_return answer;
    }
    auto answer = co_await rebuild_run(rt, machine, address, std::move(*waited));
    // The answer the first attempt never got would have named the parent too.
    if (answer) note_afar(*rt, machine, sent, *answer);
    co_return answer;
  }
}

}  // namespace zc::remote
