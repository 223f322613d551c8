// One message in, its outcome out: the checks every request passes, where it runs, and the reply.
// Nothing here writes to a connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/methods.hpp"

namespace zc::runtime {
class Wakeup;
}

namespace zc::server {

struct Outcome {
  std::optional<json::Value> reply;  // none for a notification (parse errors and "missing method" always)
  bool framed = false;               // a `hello` that succeeded with `framed` true
  bool stop = false;                 // a `server.stop` or `server.restart` that succeeded
};

asio::awaitable<Outcome> handle_message(std::string_view bytes, api::DispatchContext& ctx);

// One channel-0 request of a framed connection: routed, its reply queued as a whole DATA frame on
// channel 0, and the channel the reply names (an attach's) released for its stream. A request
// cancelled meanwhile queues nothing. After a stop, `stop` fires 50 ms after the reply was queued.
asio::awaitable<void> request_task(std::string payload, std::shared_ptr<runtime::Runtime> rt,
                                   std::shared_ptr<runtime::ConnectionOutput> output,
                                   std::shared_ptr<runtime::Wakeup> stop);

}  // namespace zc::server
