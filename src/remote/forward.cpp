// One call carried to another machine's core: the link it goes over, its deadline, the request and
// its reply, and the answer put into this core's terms.

// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "remote/forward.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/response.hpp"
#include "base/address.hpp"
#include "settings/config.hpp"
#include "remote/mirror.hpp"
#include "runtime/read.hpp"
#include "runtime/sync.hpp"
#include "wire/frame.hpp"

namespace zc::remote {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxRequestBytes = 16777216;
constexpr double kDefaultMachineTimeout = 30;
// No deadline is set further out than this (about 31 years): a longer one could not be added to
// the clock, and nobody waits that long anyway.
constexpr double kLongestDeadline = 1e9;

std::chrono::nanoseconds from_seconds(double seconds) {
  if (!(seconds > 0)) return 0ns;
  seconds = std::min(seconds, kLongestDeadline);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

double machine_timeout_seconds(const settings::config::Config& c) {
  if (c.machine_timeout && std::isfinite(*c.machine_timeout) && *c.machine_timeout > 0) return *c.machine_timeout;
  return kDefaultMachineTimeout;
}

settings::config::Config settings(const std::string& config_file) {
  auto c = settings::config::load(config_file);
  return c ? *c : settings::config::Config{};
}

// A NaN counts as nothing; infinities clamp like any other number.
double clamp_seconds(double v, double hi) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, hi);
}

std::optional<double> number_member(const json::Value& params, std::string_view key) {
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->get_f64();
}

bool true_member(const json::Value& params, std::string_view key) {
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// A run that leaves the choice of program to the other core's shell.
bool needs_shell(const json::Value& params) {
  if (!params.is_object()) return true;
  const json::Value* argv = params.find("argv");
  if (!argv || !argv->is_array() || argv->as_array().empty()) return true;
  const json::Value* line = params.find("line");
  return line && !line->is_null();
}

RpcError needs_update(std::string message, const std::string& machine) {
  return RpcError::app("needs_update", std::move(message), "zc machine update " + machine);
}

json::Value cancel_notice(uint64_t id) {
  json::Value params = json::Value::object();
  params.set("id", id);
  return api::notification(api::kCancelRequest, std::move(params));
}

// The local parent a forwarded run names: its `parent`, else its `caller`, in this core's terms.
std::optional<std::string> sent_parent(const json::Value& params, const AddressContext& c) {
  for (std::string_view key : {"parent", "caller"}) {
    const json::Value* v = params.is_object() ? params.find(key) : nullptr;
    if (v && v->is_string()) return rewrite_address(v->as_string(), c);
  }
  return std::nullopt;
}

// What a caller of an input that passed its deadline is told: the other core drops it unless it
// had begun to type, so it may or may not be there. Empty for other calls, and for a run, which
// has no terminal yet to look at.
std::string late_input_hint(runtime::Runtime& rt, const api::Machine& machine, const api::MethodFacts& facts,
                            const json::Value& params) {
  const json::Value* target = facts.withdrawable && params.is_object() ? params.find("terminal") : nullptr;
  if (!target || !target->is_string()) return {};
  json::Value named = json::Value::object();
  named.set("terminal", *target);
  named = rewrite_value(rt, machine.name, {}, std::move(named));
  return "it may still arrive there: check with zc read " + named.find("terminal")->as_string() +
         " before sending it again";
}

// Owned by a waiting request: the pending entry ends with it, and an entry still there (no reply
// came) tells the other core to stop the work.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<CoreLink> link, uint64_t id) : link_(std::move(link)), id_(id) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    bool was_there;
    {
      std::lock_guard lk(link_->pending_mu);
      was_there = link_->pending.erase(id_) > 0;
    }
    if (was_there && !quiet_) link_->send(cancel_notice(id_));
  }
  // Nothing reached the other core, so there is nothing to cancel there.
  void never_sent() { quiet_ = true; }

 private:
  std::shared_ptr<CoreLink> link_;
  uint64_t id_;
  bool quiet_ = false;
};

}  // namespace

// A parent the other core chose on its own never makes this core tell it about an end: only the
// one this core sent counts.
void note_afar(runtime::Runtime& rt, const api::Machine& machine, const json::Value& params,
               const json::Value& answer) {
  const json::Value* parent = answer.is_object() ? answer.find("parent") : nullptr;
  if (!parent || !parent->is_string()) return;
  std::optional<uint32_t> id = base::parse_address(parent->as_string());
  if (!id) return;
  auto s = rt.lock();
  AddressContext c{machine.name, api::CoreInfo{rt.core_id, rt.core_name}, {}, &s->machines};
  std::optional<std::string> sent = sent_parent(params, c);
  if (!sent || *sent != parent->as_string()) return;
  auto it = s->registry.terminals.find(*id);
  if (it == s->registry.terminals.end()) return;
  if (!it->second.afar.insert(machine.id).second) return;
  runtime::persist_registry(rt, *s);
}

std::chrono::nanoseconds machine_timeout(const std::string& config_file) {
  return from_seconds(machine_timeout_seconds(settings(config_file)));
}

asio::awaitable<void> wait_for_link(std::shared_ptr<runtime::Runtime> rt, api::Machine machine) {
  auto deadline = runtime::Clock::now() + machine_timeout(rt->paths.config_file);
  for (;;) {
    uint64_t seen = rt->changed.generation();
    {
      auto s = rt->lock();
      const runtime::RemoteState& r = state(*s);
      auto it = r.links.find(machine.id);
      if (it == r.links.end() || !std::holds_alternative<Connecting>(it->second)) co_return;
    }
    if (runtime::Clock::now() >= deadline) co_return;
    co_await rt->changed.wait(seen, deadline);
  }
}

asio::awaitable<Result<std::shared_ptr<CoreLink>>> check_link(std::shared_ptr<runtime::Runtime> rt,
                                                              api::Machine machine) {
  co_await wait_for_link(rt, machine);
  auto s = rt->lock();
  const runtime::RemoteState& r = state(*s);
  auto it = r.links.find(machine.id);
  const std::string& name = machine.name;
  if (it == r.links.end() || std::holds_alternative<Connecting>(it->second))
    co_return fail(RpcError::app("unavailable", "still connecting to " + name, "try again in a moment"));
  if (const auto* c = std::get_if<Connected>(&it->second)) co_return c->link;
  if (std::holds_alternative<NeedsLogin>(it->second))
    co_return fail(RpcError::app("unavailable", name + " needs a login typed by a person",
                                 "set up its SSH keys, then: zc machine login " + name));
  if (std::holds_alternative<NeedsUpdate>(it->second))
    co_return fail(needs_update(name + "'s zc speaks another protocol generation", name));
  const auto& u = std::get<Unreachable>(it->second);
  co_return fail(RpcError::app("unavailable", name + " is unreachable: " + u.why,
                               "zc machine ls shows when it comes back"));
}

const api::MethodFacts& facts_of(const runtime::Runtime& rt, std::string_view method) {
  static constexpr api::MethodFacts kPlain{};
  const api::MethodFacts* m = rt.method_facts ? rt.method_facts(method) : nullptr;
  return m ? *m : kPlain;
}

std::chrono::nanoseconds call_deadline(const std::string& config_file, const api::MethodFacts& method,
                                       const json::Value& params) {
  settings::config::Config c = settings(config_file);
  double base = machine_timeout_seconds(c);
  if (method.kind == api::CallKind::Command) {
    double t = number_member(params, "timeout").value_or(60);
    return from_seconds(base + clamp_seconds(t, 600) + 5);
  }
  double total = base;
  if (method.kind == api::CallKind::Run)
    total += std::chrono::duration<double>(runtime::ready_timeout()).count();
  if (api::is_long_call(method, params)) {
    double v = number_member(params, "timeout").value_or(c.wait_timeout.value_or(180));
    total += clamp_seconds(v, 86400);
  }
  return from_seconds(total);
}

asio::awaitable<Result<json::Value>> request(std::shared_ptr<CoreLink> link, std::string machine, std::string method,
                                             json::Value params, std::chrono::nanoseconds timeout,
                                             PendingEntry::Kind kind, RelayTarget target, std::string late_hint) {
  uint64_t id = link->take_id();
  std::string text = json::write(api::request(id, method, std::move(params)));
  if (text.size() > kMaxRequestBytes)
    co_return fail(RpcError::invalid(kInvalidParamsCode, "invalid_params",
                                     "too big to send to " + machine + " (16 MB at most)"));

  auto [tx, rx] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lk(link->pending_mu);
    link->pending[id] = PendingEntry{std::move(tx), kind, std::move(target)};
  }
  PendingGuard guard(link, id);
  auto deadline = runtime::Clock::now() + timeout;
  auto lost = [&] {
    return RpcError::app("unavailable", "lost the line to " + machine + " during the call",
                         "it may have happened there; check, then retry");
  };
  // A writer nobody drains any more belongs to a line that has ended: its session may have
  // dropped the pending entries before this one came, so waiting could only run out the clock.
  if (link->writer.send(wire::encode_frame(0, wire::FrameKind::DATA, text)) == runtime::Sent::Gone) {
    guard.never_sent();
    co_return fail(lost());
  }
  auto [got, reply] = co_await rx.receive(deadline);
  if (got == runtime::Got::TimedOut) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    if (late_hint.empty()) late_hint = "it may be busy or stuck; zc machine ls shows its line";
    co_return fail(RpcError::app("unavailable", machine + " didn't answer within " + std::to_string(whole) + " s",
                                 std::move(late_hint)));
  }
  if (got == runtime::Got::Closed || !reply) co_return fail(lost());
  if (!reply->is_object()) co_return json::Value();
  if (const json::Value* error = reply->find("error")) co_return fail(api::error_from_json(*error));
  if (json::Value* result = reply->find("result")) co_return std::move(*result);
  co_return json::Value();
}

asio::awaitable<Result<json::Value>> call_once(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                               std::string method, json::Value params) {
  const api::MethodFacts& facts = facts_of(*rt, method);
  const bool run = facts.kind == api::CallKind::Run;
  if (run && (params.is_object() || params.is_null()))
    params.set("die_with_parent", !true_member(params, "outlive_parent"));
  std::chrono::nanoseconds deadline = call_deadline(rt->paths.config_file, facts, params);
  auto checked = co_await check_link(rt, machine);
  if (!checked) co_return fail(std::move(checked.error()));
  std::shared_ptr<CoreLink> link = std::move(*checked);
  if (run && needs_shell(params) && !link->has_feature("shell"))
    co_return fail(needs_update(machine.name + "'s zc is older and can't pick its own shell", machine.name));

  json::Value sent = run ? params : json::Value();
  std::string name = machine.name;
  std::string called = method;
  std::string late = late_input_hint(*rt, machine, facts, params);
  RelayTarget none;
  auto answer = co_await request(link, name, called, std::move(params), deadline, PendingEntry::Kind::Plain,
                                 none, std::move(late));
  if (!answer) {
    if (answer.error().kind == "unknown_method")
      co_return fail(needs_update(machine.name + "'s zc is older and has no " + method, machine.name));
    co_return fail(std::move(answer.error()));
  }
  if (facts.keeps_addresses) co_return std::move(*answer);
  json::Value value = rewrite_value(*rt, machine.name, {}, std::move(*answer));
  if (run) note_afar(*rt, machine, sent, value);
  co_return value;
}

json::Value rewrite_value(runtime::Runtime& rt, std::string_view machine, const std::vector<std::string>& extra,
                          json::Value value) {
  auto s = rt.lock();
  AddressContext c{std::string(machine), api::CoreInfo{rt.core_id, rt.core_name}, extra, &s->machines};
  walk_addresses(value, [&](std::string_view text) { return rewrite_address(text, c); });
  return value;
}

void strip_resize_notifications(const CoreLink& link, json::Value& params) {
  json::Value* v = params.is_object() ? params.find("resize_notifications") : nullptr;
  if (v && v->is_bool() && v->as_bool() && !link.has_feature("resize_notifications")) *v = json::Value(false);
}

}  // namespace zc::remote
