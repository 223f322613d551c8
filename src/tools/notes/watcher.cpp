#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "base/address.hpp"
#include "runtime/lifecycle.hpp"
#include "tools/notes/notes.hpp"

namespace zc::tools::notes {

namespace {

using runtime::NoteMessage;

bool needs_attention(const runtime::Terminal& t) {
  if (!t.live()) return true;
  return t.status && (t.status->state == "blocked" || t.status->state == "error");
}

// The live children of `id` that die with it, put in the kill set so their ends read killed.
std::vector<uint32_t> doomed_children(runtime::RuntimeState& s, uint32_t id) {
  const std::string address = base::format_address(id);
  std::vector<uint32_t> ids;
  for (const auto& [child, t] : s.registry.terminals) {
    if (!t.live() || !t.die_with_parent || t.parent != address) continue;
    ids.push_back(child);
    s.killing.insert(child);
  }
  return ids;
}

}  // namespace

std::vector<uint32_t> children_with_news(const runtime::RuntimeState& s, std::string_view parent) {
  std::vector<uint32_t> ids;
  for (const auto& [id, t] : s.registry.terminals) {
    if (!t.parent || *t.parent != parent || !t.notify) continue;
    if (t.news <= std::max(t.seen, t.noted) || !needs_attention(t)) continue;
    auto w = s.waiters.find({std::string(parent), id});
    if (w != s.waiters.end() && w->second > 0) continue;
    ids.push_back(id);
  }
  return ids;
}

std::optional<runtime::QueueReceiver<NoteMessage>> take_receiver(runtime::Runtime& rt) {
  std::lock_guard lk(rt.notes_rx_mu);
  std::optional<runtime::QueueReceiver<NoteMessage>> rx = std::move(rt.notes_rx);
  rt.notes_rx.reset();
  return rx;
}

asio::awaitable<void> watch_children(std::shared_ptr<runtime::Runtime> rt, runtime::QueueReceiver<NoteMessage> rx) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [got, msg] = co_await rx.receive();
    if (got == runtime::Got::Closed) co_return;
    if (!msg) continue;
    switch (msg->kind) {
      case NoteMessage::Kind::LocalParentNews: {
        // A running task finds the new news by itself; only a parent without one gets a task.
        if (rt->lock()->notes_delivering.insert(msg->id).second)
          asio::co_spawn(ex, deliver_local_task(rt, msg->id), asio::detached);
        break;
      }
      case NoteMessage::Kind::ProgramEnded: {
        std::vector<uint32_t> ids = doomed_children(*rt->lock(), msg->id);
        // Each child's end sends its own ProgramEnded, so grandchildren follow the same way.
        if (!ids.empty()) asio::co_spawn(ex, end_child_task(rt, std::move(ids)), asio::detached);
        break;
      }
      case NoteMessage::Kind::RemoteParentNews:
        // No machine is linked to this core, so no prefix names one: the news is dropped and the
        // child's `noted` stays behind, as for any parent on an unknown machine.
        break;
    }
  }
}

asio::awaitable<void> end_child_task(std::shared_ptr<runtime::Runtime> rt, std::vector<uint32_t> ids) {
  co_await runtime::kill_terminal(std::move(rt), std::move(ids));
}

}  // namespace zc::tools::notes
