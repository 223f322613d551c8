// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/address.hpp"
#include "json/json.hpp"
#include "remote/connect.hpp"
#include "remote/forward.hpp"
#include "remote/link.hpp"
#include "remote/machines.hpp"
#include "remote/mirror.hpp"
#include "remote/remove.hpp"
#include "remote/session.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/rows.hpp"

namespace zc::server::methods {

namespace {

api::CoreInfo me(const runtime::Runtime& rt) { return api::CoreInfo{rt.core_id, rt.core_name}; }

// Machines are found by the name this core gives them, byte for byte: never by id or host, so a
// name cannot be confused with another machine's identity.
std::vector<api::Machine>::iterator find_by_name(std::vector<api::Machine>& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(), [&](const api::Machine& m) { return m.name == name; });
}

// A text member of the hello answer's `core` object, or of the answer itself; empty when it is
// missing or not a text.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string core_member(const json::Value& hello, std::string_view key) {
  const json::Value* core = hello.find("core");
  return core && core->is_object() ? text_of(core->find(key)) : std::string();
}

// Whether the core that answered at `target` may join the list: not this core, and not a core that
// the list holds already (by the same way in, or by another one: then one disk is a copy).
Result<void> check_new_core(const api::CoreInfo& self, const std::vector<api::Machine>& list, const std::string& id,
                            const std::string& target, bool via) {
  if (id == self.id)
    return fail(RpcError{kInvalidParamsCode, "invalid_params", target + " is this core",
                         "add another machine, or another --session"});
  for (const api::Machine& m : list) {
    if (m.id != id) continue;
    if (m.target == target && m.via == via)
      return fail(RpcError::app("already_added", "that core is already added as " + m.name,
                                "rename it: zc machine rename " + m.name + " <name>"));
    return fail(RpcError::app("already_added",
                              target + " answers as " + m.name + "'s core: it looks like a copy of " + m.name,
                              "on the copy, stop zc and delete its core.json in zc's state folder, then add it again"));
  }
  return {};
}

asio::awaitable<Result<api::Machine>> machine_add(api::DispatchContext& ctx, api::MachineAddParams p) {
  std::shared_ptr<runtime::Runtime> rt = ctx.runtime;
  if (p.target.has_value() == p.via.has_value()) co_return fail(RpcError::invalid_params("give either target or via"));
  const bool via = p.via.has_value();
  const std::string target = via ? *p.via : machines::normalize_target(*p.target);
  if (auto ok = machines::check_target(target, via); !ok) co_return fail(std::move(ok.error()));
  if (p.session)
    if (auto ok = base::check_name(*p.session); !ok) co_return fail(std::move(ok.error()));
  {
    auto s = rt->lock();
    if (auto name = machines::name_from_target(p.name, via, target, me(*rt), s->machines); !name)
      co_return fail(std::move(name.error()));
  }

  // The check line carries no `core`: this core does not dial in as a peer to be checked.
  json::Value hello;
  {
    json::Value hello_params = json::Value::object();
    std::optional<std::string> session = p.session;
    machines::Transport transport{target, via};
    auto line = co_await machines::connect_machine(std::move(hello_params), std::move(session), std::move(transport));
    if (!line) co_return fail(std::move(line.error()));
    hello = std::move(line->hello);
  }  // the check line ends here; the link dials afresh

  api::Machine m;
  m.target = target;
  m.via = via;
  m.temporary = p.temporary;
  m.session = p.session;
  m.id = core_member(hello, "id");
  m.host = core_member(hello, "name");
  m.version = text_of(hello.find("version"));
  {
    auto s = rt->lock();
    // Another add may have taken the name while this one dialled.
    auto name = machines::name_from_target(p.name, via, target, me(*rt), s->machines);
    if (!name) co_return fail(std::move(name.error()));
    if (auto ok = check_new_core(me(*rt), s->machines, m.id, target, via); !ok) co_return fail(std::move(ok.error()));
    m.name = std::move(*name);
    s->machines.push_back(m);
    machines::save_machines(rt->paths.state_dir, s->machines);
  }
  remote::spawn_link(co_await asio::this_coro::executor, rt, m.id);
  co_return m;
}

asio::awaitable<Result<api::MachineListResult>> machine_list(api::DispatchContext& ctx, api::Empty) {
  auto s = ctx.runtime->lock();
  const auto links = remote::link_views(*s);
  api::MachineListResult out;
  out.machines.reserve(s->machines.size());
  for (const api::Machine& m : s->machines) out.machines.push_back(api::line_value(m, links));
  co_return out;
}

asio::awaitable<Result<api::MachineView>> machine_connect(api::DispatchContext& ctx, api::MachineParams p) {
  std::shared_ptr<runtime::Runtime> rt = ctx.runtime;
  api::Machine copy;
  bool connected = false;
  {
    auto s = rt->lock();
    auto it = find_by_name(s->machines, p.machine);
    if (it == s->machines.end()) co_return fail(machines::unknown_machine_error(s->machines, p.machine));
    copy = *it;
    const auto& links = remote::state(*s).links;
    auto link = links.find(copy.id);
    connected = link != links.end() && std::holds_alternative<remote::Connected>(link->second);
  }
  if (!connected) {
    remote::spawn_link(co_await asio::this_coro::executor, rt, copy.id);
    co_await remote::wait_for_link(rt, copy);
  }
  auto s = rt->lock();
  co_return api::line_value(copy, remote::link_views(*s));
}

asio::awaitable<Result<api::Machine>> machine_rename(api::DispatchContext& ctx, api::MachineRenameParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto s = rt.lock();
  auto it = find_by_name(s->machines, p.machine);
  if (it == s->machines.end()) co_return fail(machines::unknown_machine_error(s->machines, p.machine));
  const std::string old_name = it->name;
  if (p.new_name != old_name) {
    if (auto ok = machines::check_name_free(me(rt), s->machines, p.new_name); !ok) co_return fail(std::move(ok.error()));
    it->name = p.new_name;
    remote::rename_mirror(rt, *s, it->id, old_name, p.new_name);
  }
  api::Machine renamed = *it;
  machines::save_machines(rt.paths.state_dir, s->machines);
  co_return renamed;
}

asio::awaitable<Result<api::RemoveResult>> machine_rm(api::DispatchContext& ctx, api::MachineParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto s = rt.lock();
  auto it = find_by_name(s->machines, p.machine);
  if (it == s->machines.end()) co_return fail(machines::unknown_machine_error(s->machines, p.machine));
  api::Machine gone = std::move(*it);
  s->machines.erase(it);
  remote::remove_machine(rt, *s, gone.id);
  machines::save_machines(rt.paths.state_dir, s->machines);
  co_return api::RemoveResult{std::move(gone.name)};
}

}  // namespace

std::span<const api::Method> machine_rows() {
  static constexpr api::Method rows[] = {
      api::row<&machine_add>(
          "machine.add", "Add another machine: dial it over ssh, check that zc answers there, and keep it under a name.",
          {"invalid_params", "name_taken", "already_added", "unreachable", "zc_missing", "incompatible"}),
      api::row<&machine_list>("machine.list", "The machines this core has added.", {}),
      api::row<&machine_connect>(
          "machine.connect",
          "Dial a machine now instead of at its next retry (after a login), and report its line.", {"machine_unknown"}),
      api::row<&machine_rename>("machine.rename",
                                "Give a machine a new name here. Only this core's name for it changes.",
                                {"invalid_params", "name_taken", "machine_unknown"}),
      api::row<&machine_rm>("machine.rm", "Forget a machine. Its terminals keep running there.", {"machine_unknown"}),
  };
  return rows;
}

}  // namespace zc::server::methods
