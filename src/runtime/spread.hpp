// Work on many terminals at once that needs no lock of its own (encoding or decoding their
// screens): a few threads, each taking the next item until none is left.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/proc.hpp"

namespace zc::runtime {

// Calls `work(i)` once for every i below `count`, on the calling thread and on up to one thread
// per usable processor besides, one per `per_thread` items at most (below that, a thread costs
// more than it saves). When the system gives no more threads, those it gave do the rest. `work`
// must not throw.
template <class F>
void spread(size_t count, size_t per_thread, F&& work) {
  const size_t threads = std::clamp<size_t>(count / std::max<size_t>(per_thread, 1), 1, platform::usable_cpus());
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(loop);
    } catch (const std::system_error&) {
      break;
    }
  }
  loop();
  for (std::thread& t : pool) t.join();
}

}  // namespace zc::runtime
