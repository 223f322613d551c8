// The mirror of other machines' terminals: full lists merged in, the machine renamed or dropped.
// Every change is published while the runtime lock is held, removals first, so a subscriber never
// sees an address twice or a record that is not there any more.
#include "remote/mirror.hpp"

#include <utility>

#include "runtime/events.hpp"

namespace zc::remote {

namespace {

using Mirror = std::map<std::string, json::Value>;

// A record without a string address gets the empty key, so several such records in one list
// collapse into one entry.
std::string address_key(const json::Value& record) {
  const json::Value* a = record.find("address");
  return a && a->is_string() ? a->as_string() : std::string();
}

// Moves the map out and erases its entry, so the old records stay alive for publishing while the
// state no longer holds them. An unknown machine gives an empty map, and callers then publish no
// removals.
Mirror take_mirror(runtime::RuntimeState& s, const std::string& machine_id) {
  auto it = s.remote_terminals.find(machine_id);
  if (it == s.remote_terminals.end()) return {};
  Mirror old = std::move(it->second);
  s.remote_terminals.erase(it);
  return old;
}

// The record that goes is what the subscribers' filters look at.
void publish_removed(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& address,
                     const json::Value& record) {
  runtime::events::publish_terminal_event(rt, s, "removed", address, json::Value::object(), record, &record);
}

void publish_created(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& address,
                     const json::Value& record) {
  // Nothing is leaving, so the last argument is null. Changed records are announced this way too.
  runtime::events::publish_terminal_event(rt, s, "created", address, record, record, nullptr);
}

}  // namespace

void merge_session_list(runtime::Runtime& rt, const std::string& machine_id, std::vector<json::Value> list) {
  auto s = rt.lock();
  // The context points into the machine list, so the lock taken above must be held for as long as
  // ctx is used.
  std::optional<AddressContext> found = session_context(rt, *s, machine_id);
  if (!found) return;
  const AddressContext& ctx = *found;
  Mirror fresh;
  for (json::Value& record : list) {
    // Addresses are rewritten before the key is read, so the map is keyed by "kestrel/t7" and not
    // the sender's "t7".
    walk_addresses(record, [&](std::string_view text) { return rewrite_address(text, ctx); });
    // The key is copied out before the record is moved from. If an address repeats, the later
    // record wins.
    std::string key = address_key(record);
    fresh.insert_or_assign(std::move(key), std::move(record));
  }

  Mirror old = take_mirror(*s, machine_id);
  for (const auto& [address, record] : old)
    if (!fresh.contains(address)) publish_removed(rt, *s, address, record);
  for (const auto& [address, record] : fresh) {
    auto before = old.find(address);
    // Unchanged records stay silent. If t7 is the same, t8 changed and t9 is gone, subscribers see
    // t9 removed and then t8 created.
    if (before != old.end() && before->second == record) continue;
    publish_created(rt, *s, address, record);
  }
  s->remote_terminals[machine_id] = std::move(fresh);
}

void rename_mirror(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id,
                   std::string_view old_name, std::string_view new_name) {
  auto it = s.remote_terminals.find(machine_id);
  if (it == s.remote_terminals.end()) return;
  const Mirror old = std::move(it->second);
  Mirror renamed;
  for (const auto& [address, record] : old) {
    json::Value copy = record;
    walk_addresses(copy, [&](std::string_view text) { return rename_address(text, old_name, new_name); });
    std::string key = address_key(copy);
    renamed.insert_or_assign(std::move(key), std::move(copy));
  }
  // A copy, because renamed is still walked below. The new mirror is in place before the first
  // event goes out, unlike in merge_session_list, which stores its map last.
  it->second = renamed;
  for (const auto& [address, record] : old) publish_removed(rt, s, address, record);
  for (const auto& [address, record] : renamed) publish_created(rt, s, address, record);
}

void drop_mirror(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id) {
  const Mirror old = take_mirror(s, machine_id);
  for (const auto& [address, record] : old) publish_removed(rt, s, address, record);
}

void queue_channel_record(wire::OutputState& out, uint32_t channel, std::string_view payload) {
  auto it = out.channels.find(channel);
  if (it == out.channels.end()) return;
  wire::ChannelState& ch = it->second;
  // The current size of pending marks where the record belongs: with 120 bytes queued it is stored
  // at 120, ahead of output added later. The payload is copied because the view may not outlive
  // the call.
  ch.resizes.push_back({ch.pending.size(), std::string(payload)});
}

}  // namespace zc::remote
