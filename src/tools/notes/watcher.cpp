#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include <map>
#include <memory>
#include <string>

#include "api/response.hpp"
#include "base/address.hpp"
#include "remote/peers.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "tools/notes/notes.hpp"
#include "tools/notes/texts.hpp"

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
    s.lives[child].killing = true;
  }
  return ids;
}

// Parents on other machines with a task telling them now; true: news came meanwhile, go again.
using RemoteParents = std::map<std::string, bool>;

// Tells a parent on another machine what its children here have to say, until a pass finds
// nothing more for it. One task per parent text at a time.
asio::awaitable<void> tell_remote_parent(std::shared_ptr<runtime::Runtime> rt, std::string parent,
                                         std::shared_ptr<RemoteParents> busy) {
  for (;;) {
    (*busy)[parent] = false;
    std::vector<uint32_t> plain;
    {
      auto s = rt->lock();
      for (uint32_t id : children_with_news(*s, parent))
        if (needs_tail(s->registry.terminals.at(id))) plain.push_back(id);
    }
    const std::map<uint32_t, std::optional<std::string>> screens = co_await read_tails(rt, std::move(plain));
    bool left = false;
    {
      auto s = rt->lock();
      if (std::optional<RemoteNotes> notes = compose_remote_notes(*rt, *s, parent, screens, left))
        remote::deliver_to_peer(*rt, *s, notes->peer_id, std::move(notes->message));
    }
    if (left || (*busy)[parent]) continue;
    busy->erase(parent);
    co_return;
  }
}

}  // namespace

std::optional<RemoteNotes> compose_remote_notes(runtime::Runtime& rt, runtime::RuntimeState& s, std::string_view parent,
                                                const std::map<uint32_t, std::optional<std::string>>& screens,
                                                bool& left) {
  left = false;
  const size_t slash = parent.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = parent.substr(0, slash);
  const std::string_view rest = parent.substr(slash + 1);
  auto peer = std::find_if(s.peers.begin(), s.peers.end(),
                           [&](const auto& p) { return p.first == prefix || p.second.name == prefix; });
  if (peer == s.peers.end()) return std::nullopt;

  std::vector<std::string> notes;
  for (uint32_t id : children_with_news(s, parent)) {
    runtime::Terminal& child = s.registry.terminals.at(id);
    std::optional<std::string> screen;
    if (needs_tail(child)) {
      auto it = screens.find(id);
      if (it == screens.end()) {
        left = true;
        continue;
      }
      screen = it->second;
    }
    notes.push_back(compose_note(child, peer->second.calls_me + "/" + child.address, screen));
    child.noted = std::max(child.noted, child.news);
  }
  if (notes.empty()) return std::nullopt;
  runtime::persist_registry(rt, s);

  json::Value params = json::Value::object();
  params.set("parent", std::string(rest));
  params.set("text", join_notes(notes));
  return RemoteNotes{peer->first, api::notification(api::kNotes, std::move(params))};
}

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
  auto remote_parents = std::make_shared<RemoteParents>();
  for (;;) {
    auto [got, msg] = co_await rx.receive();
    if (got == runtime::Got::Closed) co_return;
    if (!msg) continue;
    switch (msg->kind) {
      case NoteMessage::Kind::LocalParentNews: {
        // A running task finds the new news by itself; only a parent without one gets a task.
        // A parent already gone gets no task, nor a record made for it.
        bool start = false;
        {
          auto s = rt->lock();
          start = s->registry.terminals.contains(msg->id) &&
                  !std::exchange(s->lives[msg->id].notes_delivering, true);
        }
        if (start)
          asio::co_spawn(ex, deliver_local_task(rt, msg->id), asio::detached);
        break;
      }
      case NoteMessage::Kind::ProgramEnded: {
        std::vector<uint32_t> ids = doomed_children(*rt->lock(), msg->id);
        // Each child's end sends its own ProgramEnded, so grandchildren follow the same way.
        if (!ids.empty()) asio::co_spawn(ex, end_child_task(rt, std::move(ids)), asio::detached);
        break;
      }
      case NoteMessage::Kind::RemoteParentNews: {
        // A running task finds the new news by itself once more before it ends.
        auto [it, fresh] = remote_parents->try_emplace(msg->address, false);
        if (!fresh) {
          it->second = true;
          break;
        }
        asio::co_spawn(ex, tell_remote_parent(rt, msg->address, remote_parents), asio::detached);
        break;
      }
    }
  }
}

asio::awaitable<void> end_child_task(std::shared_ptr<runtime::Runtime> rt, std::vector<uint32_t> ids) {
  co_await runtime::kill_terminal(std::move(rt), std::move(ids));
}

}  // namespace zc::tools::notes
