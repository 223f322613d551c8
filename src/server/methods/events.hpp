// events.subscribe: a line connection becomes a feed of the terminal changes its filter matches.
#pragma once

#include <span>

#include "api/methods.hpp"
#include "api/types.hpp"

namespace zc::server::methods {

asio::awaitable<Result<api::SubscribeResult>> events_subscribe(api::DispatchContext& ctx, api::SubscribeParams p);

// events.subscribe's row.
std::span<const api::Method> event_rows();

}  // namespace zc::server::methods
