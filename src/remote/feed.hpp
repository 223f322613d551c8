// The other core's events kept in the mirror: the subscription answer, the event channel's lines,
// and the resync of local subscribers after a full list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "json/json.hpp"
#include "remote/link.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

namespace zc::remote {

// The reply to the session's events.subscribe (a result or an error).
void subscription_answer(runtime::Runtime& rt, const api::Machine& machine, CoreLink& link,
                         const json::Value& reply);

// The longest event line the feed holds; a longer one ends the session like a read error.
inline constexpr size_t kMaxEventLine = size_t{16} << 20;

// One DATA frame on the subscription's channel: its complete lines applied, credit returned.
// Nothing (and no credit) before the subscription answer named the channel. False when a line
// grew past kMaxEventLine: the session must end.
bool event_frame(runtime::Runtime& rt, const api::Machine& machine, CoreLink& link, std::string_view payload);

// Applies one `event` notification's params (under the runtime lock, taken here).
void apply_event(runtime::Runtime& rt, const std::string& machine_id, const json::Value& params);

// Tells every unfiltered local subscriber to resync ("missed" with a fresh snapshot); removes those
// whose queue closed. The runtime lock is held by the caller.
void resync_subscribers(runtime::Runtime& rt, runtime::RuntimeState& s);

// Tells one subscriber to resync; false when it is gone (its queue closed). A filtered subscriber,
// or one that sees no mirrored terminals, is left alone. The runtime lock is held by the caller.
bool resync_subscriber(runtime::RuntimeState& s, runtime::events::Subscriber& sub);

}  // namespace zc::remote
