// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/methods/terminals.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "base/address.hpp"
#include "json/record.hpp"
#include "remote/forward.hpp"
#include "remote/link.hpp"
#include "remote/peers.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/read.hpp"
#include "runtime/retention.hpp"
#include "runtime/targets.hpp"
#include "run/fan_out.hpp"
#include "server/methods/rows.hpp"
#include "runtime/viewers/stitch/stitch.hpp"

namespace zc::server::methods {

namespace {

using runtime::Terminal;

// Serves the calls on terminals this core owns, and for a list also gathers the answers of other
// machines. A handler for one terminal first resolves the given text to an id, then looks that id
// up again under the runtime lock, because the terminal may have gone in between. Changes are made
// and handed to the registry's persistence under that lock; the lock is then released and the
// reply waits until the write is done. Replies are built from copies, so nothing refers into the
// registry across a co_await. Reading is passed on to the runtime, with a callback here for the
// history of full-screen programs.
json::Value view_of(const Terminal& t) { return json::public_value(t); }

// Every pair of `wanted` is among the terminal's labels with exactly that value.
bool carries(const Terminal& t, const api::TextMap& wanted) {
  // An empty `wanted` matches any terminal, which is how an unfiltered list works. Asking for
  // role=dev and env=test needs both; a terminal with only role=dev is left out.
  for (const auto& [k, v] : wanted) {
    auto it = t.labels.find(k);
    if (it == t.labels.end() || it->second != v) return false;
  }
  return true;
}

// There and live. State locked.
bool is_live(const runtime::RuntimeState& s, uint32_t id) {
  // An id that is no longer in the registry counts as not live, so callers need no separate test
  // for a removed terminal.
  auto it = s.registry.terminals.find(id);
  return it != s.registry.terminals.end() && it->second.live();
}

// A live terminal's next end is recorded as killed; false when it is not live.
bool enter_kill_set(runtime::Runtime& rt, uint32_t id) {
  // Test and mark share one lock, so the program cannot be recorded as ended between them. The
  // test comes first because lives[id] would create an entry for an id that has none.
  auto s = rt.lock();
  if (!is_live(*s, id)) return false;
  s->lives[id].killing = true;
  return true;
}

// The copy, answered once the registry is on disk; a parent that looked has seen its news.
asio::awaitable<Result<api::TerminalView>> answer_view(runtime::Runtime& rt, uint32_t id, api::OptText caller,
                                                       runtime::Saving what) {
  runtime::mark_news_seen(rt, caller, id);
  // Copied before the await, because the terminal may change or be removed while the write is
  // under way.
  auto copy = runtime::clone_terminal(rt, id);
  auto written = co_await runtime::await_persisted(rt, what);
  // The write has been waited for in either case; when both failed, the error about the terminal
  // is the one returned.
  if (!copy) co_return fail(std::move(copy.error()));
  if (!written) co_return fail(std::move(written.error()));
  co_return api::TerminalView{view_of(*copy)};
}

// A live full-screen program's history by scrolling it; when that cannot be had, its visible
// screen, incomplete, with the status word that kept it from being scrolled.
asio::awaitable<api::ReadResult> stitched_read(std::shared_ptr<runtime::Runtime> rt, uint64_t lines, uint32_t id) {
  api::ReadResult r;
  // No value means the history could not be had by scrolling, and the code below falls back to the
  // visible screen. A value may still be incomplete, so its own flag is passed on.
  if (std::optional<stitch::StitchedText> got = co_await stitch::read_history(rt, lines, id)) {
    r.text = std::move(got->text);
    r.complete = got->complete;
    r.how = api::ReadHow::Stitched;
    co_return r;
  }
  r.how = api::ReadHow::Screen;
  r.complete = false;
  auto s = rt->lock();
  // Without an emulator for this id the text stays empty, and the reply is still an incomplete
  // screen rather than an error.
  if (vt::Emulator* e = runtime::emulator_of(*s, id)) r.text = stitch::join_trimmed_lines(e->screen_lines());
  auto t = s->registry.terminals.find(id);
  if (t != s->registry.terminals.end() && t->second.status) {
    const std::string& word = t->second.status->state;
    // Only these three words are given as the reason. With another status word, or none, `why`
    // stays unset.
    if (word == "working" || word == "blocked" || word == "error") r.why = word;
  }
  co_return r;
}

// A list never waits on one machine longer than this: a slow one is left out, its line shown.
constexpr auto kMachineListLimit = std::chrono::seconds(3);

// The arguments are taken by value so that they live in the coroutine's frame for the whole call,
// independent of the loop variable in ask_machines that they came from.
asio::awaitable<Result<json::Value>> list_task(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                               json::Value params) {
  std::string method = "terminal.list";
  co_return co_await remote::forward_call(std::move(rt), std::move(machine), method, std::move(params));
}

// Every machine's answer, in the order of the list; none for one that failed or was too slow.
asio::awaitable<std::vector<std::optional<json::Value>>> ask_machines(std::shared_ptr<runtime::Runtime> rt,
                                                                       std::vector<api::Machine> machines,
                                                                       json::Value params) {
  // One slot per machine from the start lets answers land by index in whatever order they arrive:
  // if the third of three machines is first to answer, answers[2] is filled first and the order of
  // the list still holds.
  std::vector<std::optional<json::Value>> answers(machines.size());
  // One deadline is shared by all the calls, so five slow machines cost 3 s together, not 15.
  const auto deadline = runtime::Clock::now() + kMachineListLimit;
  run::TaskSet<Result<json::Value>> tasks(co_await asio::this_coro::executor);
  // All calls are started before the first is waited on, each with its own copy of the parameters.
  for (const api::Machine& m : machines) tasks.spawn(list_task(rt, m, params));
  // The loop ends when next() yields nothing more. Two tests guard each answer: that the task
  // produced a result, and that the result is not an error.
  while (auto done = co_await tasks.next(deadline))
    if (done->value && *done->value) answers[done->index] = std::move(**done->value);
  co_return answers;
}

}  // namespace

void add_machine_answer(api::ListResult& out, const json::Value& answer) {
  if (!answer.is_object()) return;
  if (const json::Value* list = answer.find("terminals"); list && list->is_array())
    for (const json::Value& t : list->as_array()) out.terminals.push_back({t});
  // A count that does not fit an unsigned 64-bit number is ignored. With 3 hidden here and 4 on
  // the machine, the total becomes 7.
  if (const json::Value* hidden = answer.find("hidden_finished"); hidden && hidden->is_integer())
    if (std::optional<uint64_t> n = hidden->get_u64()) out.hidden_finished.value += *n;
}

asio::awaitable<Result<api::ListResult>> terminal_list(DispatchContext& ctx, api::ListParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  api::ListResult out;
  std::vector<api::Machine> machines;
  {
    auto s = rt.lock();
    // Another core asking sees this core's part only: it lists its own machines itself.
    const bool from_core = ctx.output && !remote::connection_peer(*s, ctx.output.get()).empty();
    // Comes before the loop so that the list and the hidden count both describe the registry as
    // the sweep left it.
    runtime::sweep_finished(rt, *s);
    for (const auto& [id, t] : s->registry.terminals) {
      // The labels are tested first, so hidden_finished counts only finished terminals that match.
      // With 2 live and 3 finished matches and `all` unset, the list has 2 entries and the count
      // is 3.
      if (!carries(t, p.labels)) continue;
      if (p.all || t.live()) out.terminals.push_back({view_of(t)});
      else ++out.hidden_finished.value;
    }
    // Copied because the lock is released before the machines are asked. Left empty for another
    // core, since two cores that have each other as machines would otherwise keep asking each
    // other.
    if (!from_core) machines = s->machines;
  }
  if (!machines.empty()) {
    // Labels and `all` travel along, so each machine applies the same filter to its own terminals.
    json::Value params = json::record_value(p);
    std::vector<std::optional<json::Value>> answers = co_await ask_machines(ctx.runtime, machines, std::move(params));
    for (const std::optional<json::Value>& a : answers)
      if (a) add_machine_answer(out, *a);
    auto s = rt.lock();
    // Link states are read after the calls, so the lines show the links as they stand now. Each
    // machine gets its line, whether it answered or not.
    const std::map<std::string, api::LinkState> links = remote::link_views(*s);
    for (const api::Machine& m : machines) out.machines.push_back(api::line_value(m, links));
  }
  // The sweep works on the registry, so even a list waits here, and a failed write turns the whole
  // list into an error.
  if (auto w = co_await runtime::await_persisted(rt, runtime::Saving::look); !w) co_return fail(std::move(w.error()));
  co_return out;
}

asio::awaitable<Result<api::TerminalView>> terminal_get(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  // Passing the caller on makes looking at a terminal count as having seen its news.
  co_return co_await answer_view(rt, *id, p.caller, runtime::Saving::look);
}

asio::awaitable<Result<api::TerminalView>> terminal_kill(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  // Killing a finished terminal is no error: the kill is skipped and the recorded facts are
  // returned. For a live one the mark is set before the kill begins, so even a very quick end
  // finds it.
  if (enter_kill_set(rt, *id)) {
    std::vector<uint32_t> ids{*id};
    co_await runtime::kill_terminal(ctx.runtime, std::move(ids));
  }
  co_return co_await answer_view(rt, *id, p.caller, runtime::Saving::change);
}

asio::awaitable<Result<api::RemoveResult>> terminal_rm(DispatchContext& ctx, api::TerminalParams p) {
  runtime::Runtime& rt = *ctx.runtime;
  auto id = runtime::resolve_own_target(rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  // Built up front because both the error and the reply need it, and the reply is sent when the
  // terminal no longer exists.
  const std::string address = base::format_address(*id);
  {
    auto s = rt.lock();
    // The test and the removal share one lock, so the terminal cannot change between them.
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
    // Live does not mean that a program is running: a kept terminal that lost its holder still
    // passes this test and can have `keep` switched off below.
    if (!t.live()) co_return fail(RpcError::invalid_params("only live terminals can be kept"));
    t.keep = p.keep;
    copy = t;
    // A lost program waiting for its shell has nothing left to wait for once it is not kept.
    std::optional<runtime::EndReason> ends;
    // With a holder present `ends` stays empty and only the flag changes. Without one the reason
    // already stored is used, or HolderLost if there is none.
    if (!t.keep && !t.holder) ends = t.reason.value_or(runtime::EndReason::HolderLost);
    json::Value data = json::Value::object();
    data.set("keep", p.keep);
    // Emitted before the end is recorded, so the change of `keep` comes ahead of whatever that
    // recording brings about.
    runtime::emit_terminal_event(rt, *s, "keep", *id, std::move(data));
    if (ends) {
      // The Exit is a default one because there is no running program here that could report how
      // it ended.
      runtime::record_program_end(rt, *s, *id, holder::proto::Exit{}, *ends);
      rt.changed.notify();
    }
    // One save covers both the flag and the recorded end.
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
    // A full copy, since apply_labels changes the very entry `it` points at and the event below
    // needs the state from before.
    const Terminal before = it->second;
    // A refused change returns here, before the save and the event, so it is neither stored nor
    // announced.
    if (auto r = runtime::apply_labels(s->registry.terminals, *id, p.labels); !r) co_return fail(std::move(r.error()));
    runtime::persist_registry(rt, *s);
    json::Value labels = json::Value::object();
    // The event carries the whole set of labels, not just the change: a terminal with a=1 that is
    // given b=2 reports both.
    for (const auto& [k, v] : it->second.labels) labels.set(k, v);
    json::Value data = json::Value::object();
    data.set("labels", std::move(labels));
    runtime::emit_terminal_event(rt, *s, "labels", *id, std::move(data), &before);
  }
  // No caller is passed, so changing labels does not count as having looked at the terminal's
  // news.
  co_return co_await answer_view(rt, *id, std::nullopt, runtime::Saving::change);
}

asio::awaitable<Result<api::ReadResult>> terminal_read(DispatchContext& ctx, api::ReadParams p) {
  // read_terminal gets stitched_read as its way to fetch the history of a full-screen program.
  co_return co_await runtime::read_terminal(ctx.runtime, std::move(p), &stitched_read);
}

std::span<const api::Method> terminal_rows() {
  // `back` on get and read lets them be sent to a core that dialled in; route_of denies rows
  // without it. terminal.list has no route because its handler asks the machines itself.
  static constexpr api::Method rows[] = {
      api::row<&terminal_list>(
          "terminal.list",
          "Live terminals (all with `all`), optionally filtered by labels.",
          {}),
      api::row<&terminal_get>(
          "terminal.get",
          "One terminal's facts, live or finished.",
          {"not_found", "machine_unknown"},
          {.route = api::RouteBy::Terminal, .back = true}),
      api::row<&terminal_kill>(
          "terminal.kill",
          "End the program: hangup, then terminate, then kill. Returns the observed result.",
          {"not_found", "machine_unknown"},
          {.route = api::RouteBy::Terminal}),
      api::row<&terminal_rm>(
          "terminal.rm",
          "Remove a finished terminal.",
          {"not_found", "machine_unknown", "live"},
          {.route = api::RouteBy::Terminal}),
      api::row<&terminal_keep>(
          "terminal.keep",
          "Set whether a live terminal restarts as a shell after loss, including death by signal without "
          "an exit code. Exit with a code and explicit kill close it. Recovery runs on every OS after a "
          "grace delay, except while the core stops/restarts or the system is shutting down. Streams end "
          "on loss; reattach after restarted.",
          {"not_found", "invalid_params"},
          {.route = api::RouteBy::Terminal}),
      api::row<&terminal_label>(
          "terminal.label",
          "Set or remove labels (free-form `key=value`, never interpreted).",
          {"not_found", "machine_unknown", "invalid_params"},
          {.route = api::RouteBy::Terminal}),
      api::row<&terminal_read>(
          "terminal.read",
          "The screen plus `lines` of history as text, live or finished.",
          {"not_found", "machine_unknown"},
          {.route = api::RouteBy::Terminal, .back = true}),
  };
  return rows;
}

}  // namespace zc::server::methods
