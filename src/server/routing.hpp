// One message in, its outcome out: the checks every request passes, where it runs, and the reply.
// Nothing here writes to a connection.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/methods.hpp"
#include "json/json.hpp"
#include "remote/machines.hpp"

namespace zc::wire {
class Wakeup;
}

namespace zc::server {

struct Outcome {
  std::optional<json::Value> reply;  // none for a notification (parse errors and "missing method" always)
  bool framed = false;               // a `hello` that succeeded with `framed` true
  bool stop = false;                 // a `server.stop` or `server.restart` that succeeded
  // The request's `id` as it was written, when it is a number a value would not write back the
  // same (12345678901234567890123, 1e3, -0); empty otherwise.
  std::string id_text;
};

// The reply's compact JSON text (no "\n"), its `id` as the request wrote it.
std::string reply_text(const Outcome& out);

// One message as read: the value, and the `id`'s own text when the value would change it.
struct Message {
  std::expected<json::Value, json::ParseError> parsed;
  std::string id_text;
};

// Messages longer than this are parsed on the blocking pool, so the run-time thread serves every
// other client meanwhile.
inline constexpr size_t kParseAsideBytes = size_t{64} << 10;

// Parses one message; `bytes` must live until it ends.
asio::awaitable<Message> read_message(runtime::Runtime& rt, std::string_view bytes);

// Where a request runs: here, on a configured machine, or on a core that dialled in.
struct Route {
  enum class Kind : uint8_t { Here, Machine, Peer };
  Kind kind = Kind::Here;
  api::Machine machine;  // Machine
  remote::PeerRef peer;  // Peer
};

// Picks the route by the method's "on" or by the machine part of its "terminal", taking that part
// out of `params`. A request that leaves this core must read as its method's params (the local
// texts), and one that goes back to a core that dialled in must be one of the four it takes.
Result<Route> choose_route(const api::CoreInfo& me, const std::vector<api::Machine>& machines,
                           const std::map<std::string, api::Peer>& peers, std::string_view method,
                           json::Value& params);

// What a request of the core `core_id` (dialled in here, named `peer` when known) becomes before it
// is routed: `resize_notifications` only when that core said it has them, and its `caller` in this
// core's names ("<its name>/t5"), never one that could pass for a terminal here.
void adjust_peer_request(std::string_view core_id, const api::Peer* peer, bool resize_feature,
                         json::Value& params);

asio::awaitable<Outcome> handle_message(std::string_view bytes, api::DispatchContext& ctx);
asio::awaitable<Outcome> handle_message(Message message, api::DispatchContext& ctx);

// One channel-0 request of a framed connection: routed, its reply queued as a whole DATA frame on
// channel 0, and the channel the reply names (an attach's) released for its stream. A request
// cancelled meanwhile queues nothing. After a stop, `stop` fires 50 ms after the reply was queued.
// `from_core`: the connection is that of another machine's core that dialled in.
asio::awaitable<void> request_task(Message message, std::shared_ptr<runtime::Runtime> rt,
                                   std::shared_ptr<wire::ConnectionOutput> output,
                                   std::shared_ptr<wire::Wakeup> stop, bool from_core);

// A reply that a core dialled in on `output` sent to a call this core made back to it: handed to
// the call waiting for it. False when no core is registered on that connection.
bool forward_to_attachment(runtime::Runtime& rt, const wire::ConnectionOutput* output, json::Value reply);

}  // namespace zc::server
