// Client connections: the accept loop, and one task per connection that serves it in line mode
// (one request at a time, replies in order) and, after a subscribe, as a stream of notifications.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fd.hpp"
#include "runtime/events.hpp"

namespace zc::runtime {
struct Runtime;
}  // namespace zc::runtime

namespace zc::wire {
class Wakeup;
}  // namespace zc::wire

namespace zc::server {

// A request line longer than this (its newline not counted) ends the connection without a reply.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

using runtime::events::heartbeat_interval;
// {"jsonrpc":"2.0","method":"heartbeat","params":{"seq":seq}} and "\n".
std::string heartbeat_notification(uint64_t seq);

// Serves one accepted connection until it ends. `stop` is fired once after the reply of a
// successful server.stop or server.restart has been written.
asio::awaitable<void> serve_connection(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<wire::Wakeup> stop,
                                       asio::local::stream_protocol::socket socket);

}  // namespace zc::server
