// The calls a machine's core makes back over the link this core opened to it. It may only reach
// the terminals here that started terminals there (their `afar` names it): notes for them, and a
// look at or a word to them. A sandbox there must not answer its parent's prompts, so a send
// loses `force` and its text is cleaned like any tagged text.
#include <asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/response.hpp"
#include "base/address.hpp"
#include "base/tag_text.hpp"
#include "remote/forward.hpp"
#include "remote/peers.hpp"
#include "runtime/live.hpp"
#include "runtime/targets.hpp"

namespace zc::remote {

namespace {

// The terminal here that `params[key]` names, when the machine `machine_id` may reach it.
std::optional<uint32_t> reachable(const runtime::Runtime& rt, const runtime::RuntimeState& s,
                                  const std::string& machine_id, const json::Value& params,
                                  std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const json::Value* target = params.find(key);
  if (!target || !target->is_string()) return std::nullopt;
  auto id = runtime::resolve_target(s.registry.terminals, target->as_string(), rt.core_name, rt.core_id);
  if (!id) return std::nullopt;
  auto t = s.registry.terminals.find(*id);
  if (t == s.registry.terminals.end() || !t->second.afar.contains(machine_id)) return std::nullopt;
  return *id;
}

RpcError denied(const api::Machine& machine) {
  return RpcError::app("denied", machine.name + " may only reach the terminals here that started its own",
                       "");
}

// The params as the dispatcher gets them: the terminal by its own address, the caller as a
// terminal of that machine, and for a send no `force` and a cleaned text.
json::Value local_params(json::Value params, const api::MethodFacts& method, uint32_t id,
                         const api::Machine& machine) {
  params.set("terminal", base::format_address(id));
  // That core names its own terminals by its id when it sends them (as this core does), so that
  // prefix gives way to this core's name for it rather than standing behind it.
  if (json::Value* caller = params.find("caller"); caller && caller->is_string()) {
    std::string_view old = caller->as_string();
    if (old.starts_with(machine.id + "/")) old.remove_prefix(machine.id.size() + 1);
    *caller = machine.name + "/" + std::string(old);
  }
  if (method.kind == api::CallKind::Send) {
    params.as_object().erase("force");
    if (json::Value* text = params.find("text"); text && text->is_string())
      *text = base::clean_tagged_text(text->as_string());
  }
  return params;
}

}  // namespace

asio::awaitable<void> serve_peer_call(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                      std::shared_ptr<CoreLink> link, json::Value message) {
  std::string method;
  json::Value params;
  std::optional<json::Value> id;
  if (message.is_object()) {
    if (const json::Value* m = message.find("method"); m && m->is_string()) method = m->as_string();
    if (const json::Value* p = message.find("params")) params = *p;
    if (const json::Value* i = message.find("id")) id = *i;
  }

  if (method == api::kNotes) {
    const json::Value* text = params.is_object() ? params.find("text") : nullptr;
    if (!text || !text->is_string()) co_return;
    std::optional<uint32_t> parent;
    {
      auto s = rt->lock();
      parent = reachable(*rt, *s, machine.id, params, "parent");
      if (!parent) co_return;
      s->lives[*parent].received_notes.push_back(text->as_string());
    }
    rt->notes_tx.send({runtime::NoteMessage::Kind::LocalParentNews, *parent, {}});
    co_return;
  }

  const api::MethodFacts& facts = facts_of(*rt, method);
  std::optional<uint32_t> target;
  if (facts.back) {
    auto s = rt->lock();
    target = reachable(*rt, *s, machine.id, params, "terminal");
  }

  Result<json::Value> outcome = fail(denied(machine));
  if (target && !rt->local_call) outcome = fail(RpcError::internal("no dispatcher serves calls back"));
  if (target && rt->local_call)
    outcome = co_await rt->local_call(rt, method, local_params(std::move(params), facts, *target, machine));
  if (id && link) link->send(api::response(*id, std::move(outcome)));
}

}  // namespace zc::remote
