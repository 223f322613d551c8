// A line connection's event subscription and the slot it lends to each request: `events.subscribe`
// puts the subscription in, and the connection takes it out after the reply, then serves it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/events.hpp"
#include "runtime/sync.hpp"

namespace zc::runtime {

struct Subscription {
  events::Filter filter;
  QueueReceiver<std::string> lines;
  std::shared_ptr<std::atomic<bool>> missed;
};

struct SubscriptionSlot {
  std::mutex mu;
  std::optional<Subscription> subscription;

  void put(Subscription s) {
    std::lock_guard lk(mu);
    subscription = std::move(s);
  }
  std::optional<Subscription> take() {
    std::lock_guard lk(mu);
    std::optional<Subscription> out = std::move(subscription);
    subscription.reset();
    return out;
  }
};

}  // namespace zc::runtime
