// One message in, its outcome out: the checks every request passes, where it runs, and the reply.
// Nothing here writes to a connection.
#pragma once

#include <optional>
#include <string_view>

#include "api/methods.hpp"

namespace zc::server {

struct Outcome {
  std::optional<json::Value> reply;  // none for a notification (parse errors and "missing method" always)
  bool framed = false;               // a `hello` that succeeded with `framed` true
  bool stop = false;                 // a `server.stop` or `server.restart` that succeeded
};

asio::awaitable<Outcome> handle_message(std::string_view bytes, api::DispatchContext& ctx);

}  // namespace zc::server
