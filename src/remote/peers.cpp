// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "remote/peers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "remote/machines.hpp"

namespace zc::remote {

namespace {

// The `core` of hello params when it names a core: a string `id` and a string `name`.
std::optional<api::CoreInfo> hello_core(const json::Value& params) {
  const json::Value* core = params.find("core");
  if (!core || !core->is_object()) return std::nullopt;
  const json::Value* id = core->find("id");
  const json::Value* name = core->find("name");
  if (!id || !id->is_string() || !name || !name->is_string()) return std::nullopt;
  return api::CoreInfo{id->as_string(), name->as_string()};
}

// The calls a link carried that no reply can reach any more: their waiters hear the line is lost
// now rather than at their deadline. Takes only the link's own lock.
void drop_pending(CoreLink& link) {
  std::map<uint64_t, PendingEntry> gone;
  {
    std::lock_guard lk(link.pending_mu);
    gone.swap(link.pending);
  }
}

}  // namespace

std::shared_ptr<CoreLink> register_connection(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt,
                                              std::shared_ptr<wire::ConnectionOutput> connection,
                                              const json::Value& hello_params) {
  if (!hello_params.is_object() || !connection) return nullptr;
  std::optional<api::CoreInfo> core = hello_core(hello_params);
  if (!core) return nullptr;
  std::optional<std::string> calls_you;
  if (const json::Value* c = hello_params.find("calls_you"); c && c->is_string()) calls_you = c->as_string();

  auto [tx, rx] = runtime::queue<std::string>();
  std::shared_ptr<CoreLink> link = CoreLink::make(std::move(tx), hello_params);
  asio::co_spawn(ex, peer_writer_task(std::move(rx), connection), asio::detached);

  std::shared_ptr<CoreLink> replaced;
  {
    auto s = rt->lock();
    const api::CoreInfo me{rt->core_id, rt->core_name};
    for (const json::Value& message : register_peer(me, s->machines, s->peers, *core, calls_you))
      link->send(message);
    LivePeer& live = state(*s).live_peers[core->id];
    replaced = std::exchange(live.link, nullptr);
    live = LivePeer{connection, link};
    save_peers(rt->paths.state_dir, s->peers);
  }
  if (replaced) drop_pending(*replaced);
  return link;
}

void connection_closed(runtime::Runtime& rt, const wire::ConnectionOutput* connection) {
  std::vector<std::shared_ptr<CoreLink>> ended;
  {
    auto s = rt.lock();
    std::map<std::string, LivePeer>& live = state(*s).live_peers;
    for (auto it = live.begin(); it != live.end();) {
      if (it->second.connection.get() == connection) {
        ended.push_back(std::move(it->second.link));
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<CoreLink>& link : ended)
    if (link) drop_pending(*link);
}

std::shared_ptr<CoreLink> connection_link(runtime::RuntimeState& s,
                                          const wire::ConnectionOutput* connection) {
  for (const auto& [id, peer] : state(s).live_peers)
    if (peer.connection.get() == connection) return peer.link;
  return nullptr;
}

std::string connection_peer(runtime::RuntimeState& s, const wire::ConnectionOutput* connection) {
  for (const auto& [id, peer] : state(s).live_peers)
    if (peer.connection.get() == connection) return id;
  return {};
}

void deliver_to_peer(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& core_id,
                     json::Value message) {
  const std::map<std::string, LivePeer>& live = state(s).live_peers;
  if (auto it = live.find(core_id); it != live.end() && it->second.link) {
    it->second.link->send(message);
    return;
  }
  // Peers are never forgotten while the core runs, so an unknown id has nowhere to keep a message.
  auto peer = s.peers.find(core_id);
  if (peer == s.peers.end()) return;
  push_outbox(peer->second.outbox, std::move(message), peer->second.name);
  save_peers(rt.paths.state_dir, s.peers);
}

asio::awaitable<void> peer_writer_task(runtime::QueueReceiver<std::string> frames,
                                       std::shared_ptr<wire::ConnectionOutput> connection) {
  for (;;) {
    auto [got, frame] = co_await frames.receive();
    if (got == runtime::Got::Closed) co_return;
    if (!frame) continue;
    std::unique_lock lk(connection->mu);
    wire::queue_frame(connection->state, std::move(*frame));
    connection->wake(lk);
  }
}

}  // namespace zc::remote
