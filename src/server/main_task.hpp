// The core's main task: the background tasks, the accept loop until the stop signal, and the end
// (a handover to the holders after a restart request, then the last registry flush).
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/fd.hpp"
#include "platform/socket.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::server {

// The body of one client's connection task, given the accepted connection (close-on-exec, its peer
// already checked). It runs on the core's thread beside everything else.
using ConnectionTask = std::function<asio::awaitable<void>(std::shared_ptr<runtime::Runtime>, platform::Fd)>;

// Forever: a kept-recovery pass, then 1 s of sleep.
asio::awaitable<void> kept_loop_task(std::shared_ptr<runtime::Runtime> rt);

// Serves `listener` until the runtime's stop signal fires, then ends the core's work. Fails only
// when the listening socket becomes unusable (no handover, no flush then) or when the registry
// writer is gone during a handover.
asio::awaitable<Result<void>> serve(platform::Listener listener, std::shared_ptr<runtime::Runtime> rt,
                                    ConnectionTask connection);

}  // namespace zc::server
