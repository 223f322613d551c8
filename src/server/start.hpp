// The `serve` role: the whole life of a core process.
#pragma once

#include "base/error.hpp"
#include "server/main_task.hpp"

namespace zc::server {

// Takes the state folder's core lock, settles the identity, loads the runtime and serves until the
// main task ends. Success also when another core already serves the folder (nothing happened).
// `connection` serves each accepted client.
Result<void> run_core(ConnectionTask connection);

// The connection task of `zc serve`: line mode over the accepted socket, the stop signal fired by
// an answered server.stop or server.restart.
asio::awaitable<void> serve_client(std::shared_ptr<runtime::Runtime> rt, platform::Fd fd);

}  // namespace zc::server
