// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One task per configured machine keeps a line to its core: dial, make sure the core that answers is
// the one the machine was added with, run the session, and dial again, backing off while it fails.
// The task is keyed by the machine's core id, so a rename never disturbs it.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>

#include "remote/machines.hpp"
#include "remote/session.hpp"

namespace zc::remote {

namespace {

// What this core offers the cores it dials, in this order.
constexpr std::string_view kFeatures[] = {"framed",  "attach",     "events",         "status",
                                          "shell",   "resize_notifications", "automatic_input"};

// `$/orphaned` and the like go at once over a connected line; anything else waits in the outbox.
bool send_now(runtime::RuntimeState& s, const std::string& machine_id, const json::Value& message) {
  if (!s.remote) return false;
  auto it = s.remote->links.find(machine_id);
  if (it == s.remote->links.end()) return false;
  auto* connected = std::get_if<Connected>(&it->second);
  // A line whose writer has already ended would drop it: it waits for the next line instead.
  if (!connected || !connected->link || connected->link->writer.receiver_gone()) return false;
  connected->link->send(message);
  return true;
}

json::Value hello_params(const runtime::Runtime& rt, const api::Machine& machine) {
  json::Value params = json::Value::object();
  params.set("framed", true);
  params.set("core", core_identity(rt));
  params.set("calls_you", machine.name);
  json::Value features = json::Value::array();
  for (std::string_view f : kFeatures) features.push(std::string(f));
  params.set("features", std::move(features));
  return params;
}

// The failure text a connect error records.
std::string failure_text(const RpcError& e) {
  if (e.kind == "needs_login") return "needs_login";
  if (e.kind == "incompatible") return "needs_update";
  return e.message;
}

std::optional<api::Machine> find_by_id(runtime::Runtime& rt, const std::string& machine_id) {
  auto s = rt.lock();
  for (const api::Machine& m : s->machines)
    if (m.id == machine_id) return m;
  return std::nullopt;
}

asio::awaitable<bool> stopped() {
  auto cancel = co_await asio::this_coro::cancellation_state;
  co_return cancel.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void start_links(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt) {
  rt->send_to_machine = &send_now;
  std::vector<std::string> ids;
  {
    auto s = rt->lock();
    for (const api::Machine& m : s->machines) ids.push_back(m.id);
  }
  for (const std::string& id : ids) spawn_link(ex, rt, id);
}

void spawn_link(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt, const std::string& machine_id) {
  auto s = rt->lock();
  auto& remote = state(*s);
  remote.links[machine_id] = Connecting{};
  if (auto it = remote.tasks.find(machine_id); it != remote.tasks.end()) it->second.abort();
  TaskHandle handle;
  // The handler keeps the signal alive as long as the task may look at it.
  asio::co_spawn(ex, supervise_link(rt, machine_id),
                 asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal](std::exception_ptr) {}));
  remote.tasks[machine_id] = std::move(handle);
}

asio::awaitable<void> supervise_link(std::shared_ptr<runtime::Runtime> rt, std::string machine_id) {
  auto ex = co_await asio::this_coro::executor;
  // co_spawn runs a task on the run-time thread at once, up to its first wait, and spawn_link
  // still holds the runtime lock then: the first look-up waits for the next turn.
  co_await asio::post(ex, asio::use_awaitable);
  std::chrono::milliseconds delay = kFirstDelay;
  for (;;) {
    std::optional<api::Machine> found = find_by_id(*rt, machine_id);
    if (!found) co_return;
    api::Machine machine = std::move(*found);

    json::Value params = hello_params(*rt, machine);
    std::optional<std::string> session = machine.session;
    machines::Transport transport{machine.target, machine.via};
    auto connected = co_await machines::connect_machine(std::move(params), std::move(session), std::move(transport));
    // Aborted (the machine removed, a fresh task started): whatever the attempt says, nothing here
    // may bring its line state back.
    if (co_await stopped()) co_return;

    bool failed = false;
    if (!connected) {
      auto s = rt->lock();
      set_line_failure(*rt, *s, machine_id, failure_text(connected.error()));
      failed = true;
    } else {
      const json::Value* core = connected->hello.find("core");
      const json::Value* id = core ? core->find("id") : nullptr;
      if (!id || !id->is_string() || id->as_string() != machine.id) {
        const std::string shown = id ? json::write(*id) : std::string("null");
        // The line goes first: its process must not outlive the refusal.
        connected->process.end();
        auto s = rt->lock();
        set_line_failure(*rt, *s, machine_id, "a different core answers there (" + shown + ")");
        failed = true;
      }
    }

    if (!failed) {
      delay = kFirstDelay;
      const json::Value* version = connected->hello.find("version");
      if (version && version->is_string() && version->as_string() != machine.version) {
        auto s = rt->lock();
        for (api::Machine& m : s->machines)
          if (m.id == machine_id) m.version = version->as_string();
        machines::save_machines(rt->paths.state_dir, s->machines);
        machine.version = version->as_string();
      }
      machines::Line line = std::move(*connected);
      co_await run_session(rt, machine, std::move(line));
      if (co_await stopped()) co_return;
      {
        auto s = rt->lock();
        state(*s).links[machine_id] = Connecting{};
      }
      rt->changed.notify();
      continue;
    }

    asio::steady_timer pause(ex, delay);
    co_await pause.async_wait(asio::use_awaitable);
    // Read after the sleep, so a change made while the core runs counts from the next failure.
    delay = next_delay(delay, reconnect_cap(std::getenv("ZC_RECONNECT_MS")));
  }
}

}  // namespace zc::remote
