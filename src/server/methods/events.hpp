// events.subscribe: a line connection becomes a feed of the terminal changes its filter matches.
#pragma once

#include "api/methods.hpp"
#include "api/types.hpp"

namespace zc::server::methods {

asio::awaitable<Result<api::SubscribeResult>> events_subscribe(api::DispatchContext& ctx, api::SubscribeParams p);

}  // namespace zc::server::methods
