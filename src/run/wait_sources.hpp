// What a wait on one terminal listens to, and the sleep between two of its looks, kept apart from
// the engine's rules.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "json/json.hpp"
#include "runtime/sync.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

// What a wait has received and not yet looked at. The short tasks that watch the channels while a
// pass sleeps park what they take here, so a watcher that loses the race loses nothing.
struct Inbox {
  runtime::QueueReceiver<json::Value> events;
  std::optional<runtime::QueueReceiver<std::string>> output;
  std::deque<json::Value> event_items;
  bool events_closed = false;
  std::deque<std::string> chunks;

  // Moves whatever is already queued into view, without waiting.
  void gather();
};

// Sleeps until an event, an output chunk (with an output channel), a change of the core (only with
// a ticket: the caller's message marks) or the deadline.
asio::awaitable<void> sleep_until_any(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Inbox> in,
                                      std::optional<uint64_t> ticket, runtime::Clock::time_point deadline);

}  // namespace zc::run
