// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once co_spawn is inlined
// here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/wait_sources.hpp"

#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

namespace {

using runtime::Clock;
using runtime::Got;

// Holds the Inbox by shared_ptr, so it outlives the suspension. A receive that gives neither a
// value nor a close leaves the Inbox untouched.
asio::awaitable<void> watch_events(std::shared_ptr<Inbox> in, Clock::time_point deadline) {
  auto [got, v] = co_await in->events.receive(deadline);
  if (got == Got::Value) in->event_items.push_back(std::move(*v));
  else if (got == Got::Closed) in->events_closed = true;
}

// Needs in->output to be set, since it is dereferenced unchecked; sleep_until_any starts this only
// after testing it.
asio::awaitable<void> watch_output(std::shared_ptr<Inbox> in, Clock::time_point deadline) {
  auto [got, v] = co_await in->output->receive(deadline);
  if (got == Got::Value) in->chunks.push_back(std::move(*v));
}

asio::awaitable<void> watch_changed(std::shared_ptr<runtime::Runtime> rt, uint64_t ticket,
                                    Clock::time_point deadline) {
  co_await rt->changed.wait(ticket, deadline);
}

}  // namespace

// Takes at most one item per channel, and only when nothing from that channel is parked: with one
// event in event_items, the queue is left alone until that event is consumed.
void Inbox::gather() {
  if (event_items.empty() && !events_closed)
    if (auto v = events.try_receive()) event_items.push_back(std::move(*v));
  if (output && chunks.empty())
    if (auto c = output->try_receive()) chunks.push_back(std::move(*c));
}

// Returns no cause: the caller finds what arrived in the Inbox. Events are watched in all four
// cases, and every watcher gets the same deadline, so the sleep ends by then even if nothing
// happens.
asio::awaitable<void> sleep_until_any(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Inbox> in,
                                      std::optional<uint64_t> ticket, Clock::time_point deadline) {
  const bool output = in->output.has_value();
  if (output && ticket)
    co_await runtime::first_of(watch_events(in, deadline), watch_output(in, deadline),
                               watch_changed(rt, *ticket, deadline));
  else if (output)
    co_await runtime::first_of(watch_events(in, deadline), watch_output(in, deadline));
  else if (ticket)
    co_await runtime::first_of(watch_events(in, deadline), watch_changed(rt, *ticket, deadline));
  else
    co_await watch_events(in, deadline);
}

}  // namespace zc::run
