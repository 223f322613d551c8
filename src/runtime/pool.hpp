#pragma once
// Blocking work (disk waits, decoding screen files, a login shell's environment) leaves the
// run-time thread for the runtime's pool and comes back when done.
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace zc::runtime {

// Runs `work` on the blocking pool, then goes on where the caller was. The completion is bound to
// the pool: a plain post(pool, use_awaitable) runs only an empty step there and resumes the
// coroutine on the caller's executor, so the work would block the run-time thread after all.
template <class Work>
asio::awaitable<void> on_blocking_pool(Runtime& rt, Work work) {
  if (!rt.blocking) {
    work();
    co_return;
  }
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(*rt.blocking, asio::use_awaitable));
  work();
  co_await asio::post(home, asio::use_awaitable);
}

}  // namespace zc::runtime
