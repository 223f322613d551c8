// Waiting for the first of several coroutines, compiled once for the whole program. Asio's
// operators for it cost each unit that instantiates them a great deal of compile time, once per
// combination of result types; here they are instantiated for coroutines that give nothing back,
// in one unit, and a racer hands its result to its caller through the caller's own variables.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "runtime/sync.hpp"

namespace zc::runtime {

// Runs the racers together until one of them returns; the others are cancelled and waited for.
// The answer is the index of the one that returned first. A racer that throws does not win: the
// race goes on with the others, and when all of them throw, the first exception is rethrown.
asio::awaitable<size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b);
asio::awaitable<size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c);

// Runs both to their ends; when one throws, the other is cancelled and the exception rethrown.
asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b);

// Returns at `when`, or at once when cancelled: the usual other side of a race.
asio::awaitable<void> sleep_until(Clock::time_point when);

}  // namespace zc::runtime
