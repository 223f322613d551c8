// Waiting in tests without assuming how long anything takes: poll until true or a generous deadline.
#pragma once

#include <chrono>
#include <thread>

namespace zc::test {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zc::test
