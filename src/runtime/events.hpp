// The event bus: every fact change of a terminal gets the next sequence number and goes to the
// subscribers whose filters match. It lives in the runtime state and runs under the state lock,
// in whichever thread made the change, so sequence order is delivery order for everyone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/types.hpp"
#include "json/json.hpp"
#include "runtime/sync.hpp"

namespace zc::wire {
struct ConnectionOutput;
}  // namespace zc::wire

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
struct Terminal;
}  // namespace zc::runtime

namespace zc::runtime::events {

// ZC_HEARTBEAT_MS, read anew on each call; 15 s when unset, unreadable or 0.
std::chrono::milliseconds heartbeat_interval();


struct Filter {
  std::optional<std::string> terminal;
  std::optional<std::string> children_of;
  api::TextMap labels;
  bool local_only = false;
  bool empty() const { return !terminal && !children_of && labels.empty(); }
};

inline constexpr size_t kLineQueueCapacity = 1024;

// A line-mode connection turned notification stream: its bounded queue of event lines, and the
// flag it reads to learn that lines were dropped.
struct LineQueue {
  QueueSender<std::string> lines;
  std::shared_ptr<std::atomic<bool>> missed;
};
// An in-process consumer (a single-terminal wait): the events themselves, unbounded.
struct InProcess {
  QueueSender<json::Value> events;
};
// A framed connection's event channel: lines are appended to the channel's pending bytes.
struct FramedChannel {
  std::shared_ptr<wire::ConnectionOutput> output;
  uint32_t channel = 0;
};

using Sink = std::variant<LineQueue, InProcess, FramedChannel>;

struct Subscriber {
  Filter filter;
  Sink sink;
};

struct Bus {
  std::vector<Subscriber> subscribers;
  uint64_t event_seq = 0;
};

// The public view of a copy of the record: what filters look at.
json::Value event_record(const Terminal& t);
// {"jsonrpc":"2.0","method":…,"params":…} and "\n".
std::string notification_line(std::string_view method, const json::Value& params);
bool filter_matches(const Filter& f, const json::Value& view);
// {seq, terminals}: the public views of the matching terminals, this core's first, by id.
json::Value snapshot(const RuntimeState& s, const Filter& f);

// Numbers and delivers one event object ({type, terminal?, data, machine?}; `seq` is added here),
// then notifies the runtime's `changed`. State locked.
void publish(Runtime& rt, RuntimeState& s, json::Value event, const json::Value& current,
             const json::Value* previous);
void publish_terminal_event(Runtime& rt, RuntimeState& s, std::string_view type, std::string_view address,
                            json::Value data, const json::Value& current, const json::Value* previous);
// A "doc" event (with `machine` when another machine's core published it).
void build_event(Runtime& rt, RuntimeState& s, json::Value data, std::optional<std::string> machine);

}  // namespace zc::runtime::events
