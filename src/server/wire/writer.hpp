// The one writer of a framed connection: it turns the connection's output record into frames on
// the pipe, in the order the output state chooses, and asks the viewers for owed paints first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>

namespace zc::runtime {
struct Runtime;
}  // namespace zc::runtime

namespace zc::wire {
struct ConnectionOutput;
}  // namespace zc::wire

namespace zc::server {

// Runs until a write fails (the connection then ends) or it is cancelled with the connection.
asio::awaitable<void> framed_writer_task(std::shared_ptr<runtime::Runtime> rt,
                                         std::shared_ptr<wire::ConnectionOutput> output,
                                         asio::local::stream_protocol::socket& socket);

}  // namespace zc::server
