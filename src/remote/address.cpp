// The address rules of the mirror: pure functions over JSON values and texts.
#include <array>

#include "remote/mirror.hpp"

namespace zc::remote {

namespace {

constexpr std::array<std::string_view, 5> kAddressKeys{"from", "parent", "address", "removed", "terminal"};

bool address_key(std::string_view key) {
  for (std::string_view k : kAddressKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

// The result points into `s.machines`, so use it only while that list stays alive and unchanged.
std::optional<AddressContext> session_context(const runtime::Runtime& rt, const runtime::RuntimeState& s,
                                              std::string_view machine_id) {
  for (const api::Machine& m : s.machines)
    if (m.id == machine_id) return AddressContext{m.name, api::CoreInfo{rt.core_id, rt.core_name}, {}, &s.machines};
  return std::nullopt;
}

void walk_addresses(json::Value& value, const std::function<std::string(std::string_view)>& rule) {
  if (value.is_array()) {
    for (json::Value& v : value.as_array()) walk_addresses(v, rule);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, v] : value.as_object()) {
    // Only a string under an address key goes through the rule; an object or array there is walked
    // like any other value.
    if (address_key(key) && v.is_string())
      v = json::Value(rule(v.as_string()));
    else
      walk_addresses(v, rule);
  }
}

// With `c.machine` "box", "7" becomes "box/7", while "<our id or name>/7" becomes "7". Our own
// prefixes and aliases are tried before the machine list, so they win a clash. Only the first
// slash splits, and an unknown prefix leaves the text whole.
std::string rewrite_address(std::string_view text, const AddressContext& c) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return c.machine + "/" + std::string(text);
  std::string_view prefix = text.substr(0, slash);
  std::string_view rest = text.substr(slash + 1);
  if (prefix == c.me.id || prefix == c.me.name) return std::string(rest);
  for (const std::string& alias : c.aliases)
    if (prefix == alias) return std::string(rest);
  if (c.machines)
    for (const api::Machine& m : *c.machines)
      if (m.id == prefix) return m.name + "/" + std::string(rest);
  return std::string(text);
}

// The whole prefix must match: renaming "box" to "lab" turns "box/3" into "lab/3" but leaves
// "box2/3" and a bare "3" alone.
std::string rename_address(std::string_view text, std::string_view old_name, std::string_view new_name) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.substr(0, slash) != old_name) return std::string(text);
  return std::string(new_name) + std::string(text.substr(slash));
}

void copy_event_fields(std::initializer_list<std::string_view> keys, const json::Value& data, json::Value& record) {
  for (std::string_view key : keys) {
    // A key missing from `data` is still set, to a default value, so an older value in `record`
    // never survives.
    const json::Value* v = data.is_object() ? data.find(key) : nullptr;
    record.set(std::string(key), v ? *v : json::Value());
  }
}

}  // namespace zc::remote
