// The mirror of other machines' terminals and the address rules that put another core's JSON into
// this core's terms ("t7" from kestrel is "kestrel/t7" here).
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "wire/output.hpp"

namespace zc::remote {

// What a session (or a forwarded call) knows to rewrite an address.
struct AddressContext {
  std::string machine;               // the machine's name here
  api::CoreInfo me;                  // this core
  std::vector<std::string> aliases;  // extra names of this core (a peer's `calls_me`)
  const std::vector<api::Machine>* machines = nullptr;  // the machine list, for third machines' ids
};

// The session rule's context for the machine `machine_id` as the list holds it now (its current
// name), or none when it was removed. The runtime lock is held by the caller; the context points
// into the list.
std::optional<AddressContext> session_context(const runtime::Runtime& rt, const runtime::RuntimeState& s,
                                              std::string_view machine_id);

// Every string under "from", "parent", "address", "removed" or "terminal", at any depth, replaced
// by `rule` of it; every other value walked in turn.
void walk_addresses(json::Value& value, const std::function<std::string(std::string_view)>& rule);

// The session rule: "t7" → "<machine>/t7"; "<me or alias>/t7" → "t7"; "<a machine's id>/t7" →
// "<its name>/t7"; anything else kept.
std::string rewrite_address(std::string_view text, const AddressContext& c);

// "<old>/rest" → "<new>/rest"; anything else kept.
std::string rename_address(std::string_view text, std::string_view old_name, std::string_view new_name);

// For each key in order, the record's member becomes a copy of data's (null when absent or when
// data is not an object).
void copy_event_fields(std::initializer_list<std::string_view> keys, const json::Value& data, json::Value& record);

// Replaces the mirror of `machine_id` with `list` (walked with the session rule) and publishes the
// difference: "removed" for addresses gone, then "created" for records new or changed. Takes the
// runtime lock itself; a machine no longer in the list drops the list.
void merge_session_list(runtime::Runtime& rt, const std::string& machine_id, std::vector<json::Value> list);

// Rebuilds the mirror of `machine_id` under the machine's new name, publishing "removed" for every
// old address and then "created" for every new one. The runtime lock is held by the caller.
void rename_mirror(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id,
                   std::string_view old_name, std::string_view new_name);

// Takes the mirror of `machine_id` out, publishing "removed" for each address in ascending order
// (the machine is being removed). The runtime lock is held by the caller.
void drop_mirror(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id);

// A control record (a RESIZE's 4 payload bytes) queued on a local channel after the output already
// queued there; nothing when the channel is gone. The connection's output lock is held by the
// caller, who wakes the writer.
void queue_channel_record(wire::OutputState& out, uint32_t channel, std::string_view payload);

}  // namespace zc::remote
