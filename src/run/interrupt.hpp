// `terminal.interrupt`: the terminal's stop key pressed once, then a short watch for its effect.
// Never a second key, a signal or a kill: it stops a turn, not the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

struct Interrupted {
  api::Outcome outcome = api::Outcome::Unknown;
  std::string key;  // the key name pressed
};

// Presses the terminal's `stop` key (else esc for a program that reports status, else ctrl+c)
// through the shared input path, without the settle gate or the person-quiet rule, and watches
// `watch` long: a reporting program until it is no longer working, any other until it exits or a
// shell has the terminal's foreground back.
asio::awaitable<Result<Interrupted>> interrupt(std::shared_ptr<runtime::Runtime> rt, uint32_t id,
                                               std::chrono::nanoseconds watch);

// The whole of `terminal.interrupt`: the timeout (checked before the target, 10 s when absent),
// the target, the interrupt, the persistence wait.
asio::awaitable<Result<api::InterruptResult>> terminal_interrupt(std::shared_ptr<runtime::Runtime> rt,
                                                                 api::InterruptParams p);

}  // namespace zc::run
