/*
 * Covers the sending side of a link and the table of machine lines. Messages go out as JSON
 * through `send`, which wraps them in a frame and queues it on `writer`; `send_frame` is the
 * shared last step. The table lives in the runtime state, where `state` creates it on demand and
 * `link_views` turns it into what the machine list shows.
 */
#include "remote/link.hpp"

#include <algorithm>

namespace zc::remote {

// A missing or non-array `features` leaves the list empty, so `has_feature` then answers false for
// every word; items that aren't strings are skipped.
std::shared_ptr<CoreLink> CoreLink::make(runtime::QueueSender<std::string> writer, const json::Value& hello_answer) {
  auto link = std::make_shared<CoreLink>();
  link->writer = std::move(writer);
  if (const json::Value* features = hello_answer.find("features"); features && features->is_array())
    for (const json::Value& f : features->as_array())
      if (f.is_string()) link->features.push_back(f.as_string());
  return link;
}

void CoreLink::send(const json::Value& message) {
  send_frame(0, wire::FrameKind::DATA, json::write(message));
}

void CoreLink::send_frame(uint32_t channel, wire::FrameKind kind, std::string_view payload) {
  (void)writer.send(wire::encode_frame(channel, kind, payload));
}

bool CoreLink::has_feature(std::string_view word) const {
  return std::find(features.begin(), features.end(), word) != features.end();
}

api::LinkState link_view(const LinkState& state) {
  using K = api::LinkKind;
  return std::visit(
      [](const auto& v) -> api::LinkState {
        using T = std::decay_t<decltype(v)>;
        // Each alternative of the variant needs its own branch here, since a type without one
        // would run off the end with no value returned.
        if constexpr (std::is_same_v<T, Connecting>) return {K::Connecting, 0, {}};
        if constexpr (std::is_same_v<T, Connected>) return {K::Connected, 0, {}};
        if constexpr (std::is_same_v<T, NeedsLogin>) return {K::NeedsLogin, v.since_ms, {}};
        if constexpr (std::is_same_v<T, NeedsUpdate>) return {K::NeedsUpdate, v.since_ms, {}};
        if constexpr (std::is_same_v<T, Unreachable>) return {K::Unreachable, v.since_ms, v.why};
      },
      state);
}

// Copies of a handle share one signal, so aborting through a copy reaches the same task.
void TaskHandle::abort() const {
  if (signal) signal->emit(asio::cancellation_type::terminal);
}

runtime::RemoteState& state(runtime::RuntimeState& s) {
  if (!s.remote) s.remote = std::make_shared<runtime::RemoteState>();
  return *s.remote;
}

std::map<std::string, api::LinkState> link_views(const runtime::RuntimeState& s) {
  std::map<std::string, api::LinkState> out;
  // The state is const and can't be created here, so a null `remote` yields an empty map.
  if (s.remote)
    for (const auto& [id, st] : s.remote->links) out.emplace(id, link_view(st));
  return out;
}

json::Value core_identity(const runtime::Runtime& rt) {
  json::Value v = json::Value::object();
  v.set("id", rt.core_id);
  v.set("name", rt.core_name);
  return v;
}

}  // namespace zc::remote
