// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/methods/terminals.hpp"

#include "base/address.hpp"
#include "json/record.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/read.hpp"
#include "runtime/retention.hpp"
#include "runtime/targets.hpp"
#include "server/methods/rows.hpp"
#include "viewers/stitch/stitch.hpp"

namespace zc::server::methods {

namespace {

using runtime::Terminal;

json::Value view_of(const Terminal& t) { return json::public_value(t); }

// Every pair of `wanted` is among the terminal's labels with exactly that value.
bool carries(const Terminal& t, const api::TextMap& wanted) {
  for (const auto& [k, v] : wanted) {
    auto it = t.labels.find(k);
    if (it == t.labels.end() || it->second != v) return false;
  }
  return true;
}

// There and live. State locked.
bool is_live(const runtime::RuntimeState& s, uint32_t id) {
  auto it = s.registry.terminals.find(id);
  return it != s.registry.terminals.end() && it->second.live();
}

// A live terminal's next end is recorded as killed; false when it is not live.
bool enter_kill_set(runtime::Runtime& rt, uint32_t id) {
  auto s = rt.lock();
  if (!is_live(*s, id)) return false;
  s->killing.insert(id);
  return true;
}

// The copy, answered once the registry is on disk; a parent that looked has seen its news.
asio::awaitable<Result<api::TerminalView>> answer_view(runtime::Runtime& rt, uint32_t id, api::OptText caller) {
  runtime::mark_news_seen(rt, caller, id);
  auto copy = runtime::clone_terminal(rt, id);
  auto written = co_await runtime::await_persisted(rt);
  if (!copy) co_return fail(std::move(copy.error()));
  if (!written) co_return fail(std::move(written.error()));
  co_return api::TerminalView{view_of(*copy)};
}

// A live full-screen program's history by scrolling it; when that cannot be had, its visible
// screen, incomplete, with the status word that kept it from being scrolled.
asio::awaitable<api::ReadResult> stitched_read(std::shared_ptr<runtime::Runtime> rt, uint64_t lines, uint32_t id) {
  api::ReadResult r;
  if (std::optional<stitch::StitchedText> got = co_await stitch::read_history(rt, lines, id)) {
    r.text = std::move(got->text);
    r.complete = got->complete;
    r.how = api::ReadHow::Stitched;
    co_return r;
  }
  r.how = api::ReadHow::Screen;
  r.complete = false;
  auto s = rt->lock();
  if (auto e = s->emulators.find(id); e != s->emulators.end()) r.text = stitch::join_trimmed_lines(e->second.screen_lines());
  auto t = s->registry.terminals.find(id);
  if (t != s->registry.terminals.end() && t->second.status) {
    const std::string& word = t->second.status->state;
    if (word == "working" || word == "blocked" || word == "error") r.why = word;
  }
  co_return r;
}

}  // namespace

asio::awaitable<Result<api::ListResult>> terminal_list(DispatchContext& ctx, api::ListParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  api::ListResult out;
  {
    auto s = rt.lock();
    runtime::sweep_finished(rt, *s);
    for (const auto& [id, t] : s->registry.terminals) {
      if (!carries(t, p.labels)) continue;
      if (p.all || t.live()) out.terminals.push_back({view_of(t)});
      else ++out.hidden_finished.value;
    }
  }
  if (auto w = co_await runtime::await_persisted(rt); !w) co_return fail(std::move(w.error()));
  co_return out;
}

asio::awaitable<Result<api::TerminalView>> terminal_get(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  co_return co_await answer_view(rt, *id, p.caller);
}

asio::awaitable<Result<api::TerminalView>> terminal_kill(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  if (enter_kill_set(rt, *id)) {
    std::vector<uint32_t> ids{*id};
    co_await runtime::kill_terminal(ctx.runtime, std::move(ids));
  }
  co_return co_await answer_view(rt, *id, p.caller);
}

asio::awaitable<Result<api::RemoveResult>> terminal_rm(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  const std::string address = base::format_address(*id);
  {
    auto s = rt.lock();
    if (is_live(*s, *id))
      co_return fail(RpcError::app("live", address + " is still running", "kill it first: zc kill " + address));
    runtime::remove_terminal(rt, *s, *id);
  }
  if (auto w = co_await runtime::await_persisted(rt); !w) co_return fail(std::move(w.error()));
  co_return api::RemoveResult{address};
}

asio::awaitable<Result<api::TerminalView>> terminal_keep(DispatchContext& ctx, api::KeepParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  Terminal copy;
  {
    auto s = rt.lock();
    auto it = s->registry.terminals.find(*id);
    if (it == s->registry.terminals.end()) co_return fail(runtime::removed_error(*id));
    Terminal& t = it->second;
    if (!t.live()) co_return fail(RpcError::invalid_params("only live terminals can be kept"));
    t.keep = p.keep;
    copy = t;
    // A lost program waiting for its shell has nothing left to wait for once it is not kept.
    std::optional<runtime::EndReason> ends;
    if (!t.keep && !t.holder) ends = t.reason.value_or(runtime::EndReason::HolderLost);
    json::Value data = json::Value::object();
    data.set("keep", p.keep);
    runtime::emit_terminal_event(rt, *s, "keep", *id, std::move(data));
    if (ends) {
      runtime::record_program_end(rt, *s, *id, holder::proto::Exit{}, *ends);
      rt.changed.notify();
    }
    runtime::persist_registry(rt, *s);
  }
  if (auto w = co_await runtime::await_persisted(rt); !w) co_return fail(std::move(w.error()));
  co_return api::TerminalView{view_of(copy)};
}

asio::awaitable<Result<api::TerminalView>> terminal_label(DispatchContext& ctx, api::LabelParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  {
    auto s = rt.lock();
    auto it = s->registry.terminals.find(*id);
    if (it == s->registry.terminals.end()) co_return fail(runtime::removed_error(*id));
    const Terminal before = it->second;
    if (auto r = runtime::apply_labels(s->registry.terminals, *id, p.labels); !r) co_return fail(std::move(r.error()));
    runtime::persist_registry(rt, *s);
    json::Value labels = json::Value::object();
    for (const auto& [k, v] : it->second.labels) labels.set(k, v);
    json::Value data = json::Value::object();
    data.set("labels", std::move(labels));
    runtime::emit_terminal_event(rt, *s, "labels", *id, std::move(data), &before);
  }
  co_return co_await answer_view(rt, *id, std::nullopt);
}

asio::awaitable<Result<api::ReadResult>> terminal_read(DispatchContext& ctx, api::ReadParams p) {
  co_return co_await runtime::read_terminal(ctx.runtime, std::move(p), &stitched_read);
}

std::span<const api::Method> terminal_rows() {
  static constexpr api::Method rows[] = {
      api::row<&terminal_list>(
          "terminal.list",
          "Live terminals (all with `all`), optionally filtered by labels.",
          {}),
      api::row<&terminal_get>(
          "terminal.get",
          "One terminal's facts, live or finished.",
          {"not_found", "machine_unknown"}),
      api::row<&terminal_kill>(
          "terminal.kill",
          "End the program: hangup, then terminate, then kill. Returns the observed result.",
          {"not_found", "machine_unknown"}),
      api::row<&terminal_rm>(
          "terminal.rm",
          "Remove a finished terminal.",
          {"not_found", "machine_unknown", "live"}),
      api::row<&terminal_keep>(
          "terminal.keep",
          "Set whether a live terminal restarts as a shell after loss, including death by signal without "
          "an exit code. Exit with a code and explicit kill close it. Recovery runs on every OS after a "
          "grace delay, except while the core stops/restarts or the system is shutting down. Streams end "
          "on loss; reattach after restarted.",
          {"not_found", "invalid_params"}),
      api::row<&terminal_label>(
          "terminal.label",
          "Set or remove labels (free-form `key=value`, never interpreted).",
          {"not_found", "machine_unknown", "invalid_params"}),
      api::row<&terminal_read>(
          "terminal.read",
          "The screen plus `lines` of history as text, live or finished.",
          {"not_found", "machine_unknown"}),
  };
  return rows;
}

}  // namespace zc::server::methods
