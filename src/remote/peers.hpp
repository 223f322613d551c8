// Cores that dialled in to this one: registration at their hello, the table of those connected now,
// the writer task of their connection, and note delivery to a peer (at once, or through its outbox).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "remote/link.hpp"
#include "runtime/runtime.hpp"

namespace zc::remote {

// Registers the core a `hello` names (its params' `core` with string `id` and `name`): makes the
// connection's CoreLink, starts its writer task, names the peer, flushes its outbox over the new
// link, records it as connected and saves peers.json. Null when the hello names no core.
std::shared_ptr<CoreLink> register_connection(asio::any_io_executor ex, std::shared_ptr<runtime::Runtime> rt,
                                              std::shared_ptr<wire::ConnectionOutput> connection,
                                              const json::Value& hello_params);

// The connection ended: its live-peer entries go (a newer connection's stay).
void connection_closed(runtime::Runtime& rt, const wire::ConnectionOutput* connection);

// The link of the core registered on `connection`, or null. The runtime lock is held by the caller.
std::shared_ptr<CoreLink> connection_link(runtime::RuntimeState& s, const wire::ConnectionOutput* connection);

// The core id of the peer registered on `connection`, or empty. The runtime lock is held.
std::string connection_peer(runtime::RuntimeState& s, const wire::ConnectionOutput* connection);

// A message for the peer `core_id`: sent at once when it is connected, else kept in its outbox and
// peers.json saved. The runtime lock is held by the caller.
void deliver_to_peer(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& core_id, json::Value message);

// Drains a peer link's frames into its connection's output queue until the link has no senders.
asio::awaitable<void> peer_writer_task(runtime::QueueReceiver<std::string> frames,
                                       std::shared_ptr<wire::ConnectionOutput> connection);

// Serves one request another core sent over the link this core opened to it (notes, and get,
// send, read, wait on the terminals here that started its own), answering over the same link.
asio::awaitable<void> serve_peer_call(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                      std::shared_ptr<CoreLink> link, json::Value message);

}  // namespace zc::remote
