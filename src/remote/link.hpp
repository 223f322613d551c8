// A framed JSON-RPC link to another core, and what this core keeps about the links: the line state
// of each machine, its supervisor task, the viewers relayed over a link and the cores that dialled
// in right now.
//
// A CoreLink is shared: the session (or the connection a core dialled in on) owns the reading side,
// everything else sends through `writer` and finds its answer in `pending`. Its three maps have
// mutexes of their own, taken briefly and never together with the runtime lock held across them:
// lock order is `streams`, then the runtime lock, then a connection's output lock.
#pragma once

#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/types.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "wire/frame.hpp"
#include "wire/output.hpp"

namespace zc::remote {

// A local viewer's channel on a client connection: where a relayed stream goes.
struct RelayTarget {
  std::shared_ptr<wire::ConnectionOutput> connection;
  uint32_t channel = 0;
};

// One request in flight on a link. The reply slot gets the whole reply object; it closes unsent
// when the entry is dropped (the line ended). An attach entry also names the local viewer its
// answer's stream goes to.
struct PendingEntry {
  enum class Kind : uint8_t { Plain, Attach, AttachNeedsResize };
  runtime::OneshotSender<json::Value> reply;
  Kind kind = Kind::Plain;
  RelayTarget target;  // Attach kinds only
};

// The session's event subscription on the other core.
struct Subscription {
  uint64_t request_id = 0;
  std::optional<uint32_t> channel;
  std::string buffer;  // bytes after the last newline seen on the event channel
};

struct CoreLink {
  std::vector<std::string> features;
  runtime::QueueSender<std::string> writer;  // whole encoded frames, drained in order

  std::mutex pending_mu;
  std::map<uint64_t, PendingEntry> pending;

  std::mutex streams_mu;
  std::map<uint32_t, RelayTarget> streams;  // remote channel → local viewer

  std::atomic<uint64_t> next_id{2};  // the hello used 1

  std::mutex subscription_mu;
  Subscription subscription;

  // A link writing into `writer`, with the `features` strings of `hello_answer` (the hello's
  // `result`, or the hello params of a core that dialled in).
  static std::shared_ptr<CoreLink> make(runtime::QueueSender<std::string> writer, const json::Value& hello_answer);

  // `message` as compact JSON, one DATA frame on channel 0. Never waits or fails: a link whose
  // writer has gone drops it.
  void send(const json::Value& message);
  // One frame of any kind on any channel, the same way.
  void send_frame(uint32_t channel, wire::FrameKind kind, std::string_view payload);
  bool has_feature(std::string_view word) const;
  uint64_t take_id() { return next_id.fetch_add(1); }
};

// A machine's line now. No entry counts as Connecting.
struct Connecting {};
struct Connected {
  std::shared_ptr<CoreLink> link;
};
struct NeedsLogin {
  uint64_t since_ms = 0;
};
struct NeedsUpdate {
  uint64_t since_ms = 0;
};
struct Unreachable {
  std::string why;
  uint64_t since_ms = 0;
};
using LinkState = std::variant<Connecting, Connected, NeedsLogin, NeedsUpdate, Unreachable>;

// The view the machine list shows of a state.
api::LinkState link_view(const LinkState& state);

// Ends a spawned task at its current wait: `abort()` emits terminal cancellation on the run-time
// thread; the task unwinds and drops what it holds (a line's process with it).
struct TaskHandle {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  void abort() const;
};

// A local viewer of a terminal on another machine.
struct RemoteViewer {
  std::string machine_id;
  json::Value params;  // terminal.attach params as forwarded; RESIZE and FACTS keep them current
  std::shared_ptr<CoreLink> link;
  std::shared_ptr<wire::ConnectionOutput> connection;
  uint32_t remote_channel = 0;
  bool automatic_input = false;
};
using ViewerKey = std::pair<const wire::ConnectionOutput*, uint32_t>;  // connection, local channel

// A core connected to this one right now, on a client connection of this core.
struct LivePeer {
  std::shared_ptr<wire::ConnectionOutput> connection;
  std::shared_ptr<CoreLink> link;
};

}  // namespace zc::remote

namespace zc::runtime {

// The remote half of RuntimeState (behind the runtime lock like the rest of it).
struct RemoteState {
  std::map<std::string, remote::LinkState> links;   // machine id → its line
  std::map<std::string, remote::TaskHandle> tasks;  // machine id → its supervisor
  std::map<remote::ViewerKey, remote::RemoteViewer> viewers;
  std::map<std::string, remote::LivePeer> live_peers;  // core id → the connection it is on
};

}  // namespace zc::runtime

namespace zc::remote {

// The remote state of `s`, made on first use.
runtime::RemoteState& state(runtime::RuntimeState& s);

// The link-state table as the machine list reads it.
std::map<std::string, api::LinkState> link_views(const runtime::RuntimeState& s);

// {"id": this core's id, "name": its name}: how this core names itself to another.
json::Value core_identity(const runtime::Runtime& rt);

}  // namespace zc::remote
