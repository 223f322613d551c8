// What the core types into terminals, and what it asks their holders about them.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace zc::run {

// The process the terminal's holder reports running in front (the program's process group while
// it runs), or -1: also when the terminal or its holder link is missing or no answer comes in 1 s.
asio::awaitable<int32_t> holder_request(std::shared_ptr<runtime::Runtime> rt, uint32_t id);

}  // namespace zc::run
