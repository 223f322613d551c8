// Runs one coroutine to its end on an io_context of its own and hands back its result.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace zc::test {

template <class T>
T run_awaitable(asio::awaitable<T> a) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace zc::test
