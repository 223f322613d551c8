/*
 * Turns the text of a request into a terminal id or a peer's address, and changes labels within a
 * byte limit. A local target loses its machine part first, then is read as an address, and only if
 * it is not one as a name. A parent is first compared with the other cores, and what none of them
 * claims takes the local path. The functions take no lock and work directly on the map they are
 * given.
 */
#include "runtime/targets.hpp"

#include <algorithm>

#include "base/address.hpp"

namespace zc::runtime {

namespace {
RpcError bad_address(std::string_view target) {
  return RpcError::invalid(kInvalidParamsCode, "invalid_params", "bad terminal address " + base::debug_quote(target));
}
// The id in the record's address wins; the map key stands in when that address does not parse.
uint32_t id_of(const runtime::Terminal& t, uint32_t key) {
  auto id = base::parse_address(t.address);
  return id ? *id : key;
}
uint64_t label_bytes(const api::TextMap& labels) {
  uint64_t bytes = 0;
  for (const auto& [k, v] : labels) bytes += k.size() + v.size();
  return bytes;
}

RpcError too_many_label_bytes(std::string_view address) {
  return RpcError::invalid_params("labels of " + std::string(address) + " would take more than 64 KiB");
}

}  // namespace

Result<std::string> strip_own_machine(std::string_view target, std::string_view name, std::string_view id) {
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) {
    if (target.empty()) return fail(bad_address(target));
    return std::string(target);
  }
  std::string_view machine = target.substr(0, slash);
  std::string_view local = target.substr(slash + 1);
  // One slash with text on both sides is required: "/t7", "box/" and "box/a/b" are bad addresses,
  // while "box/t7" goes on to the machine check.
  if (machine.empty() || local.empty() || local.find('/') != std::string_view::npos) return fail(bad_address(target));
  if (machine != name && machine != id)
    return fail(RpcError::app("machine_unknown", "unknown machine " + base::debug_quote(machine),
                              "this core only runs local terminals; use an address like t7"));
  return std::string(local);
}

std::optional<uint32_t> find_by_name(const TerminalMap& map, std::string_view name) {
  for (const auto& [key, t] : map)
    if (t.live() && t.name && *t.name == name) return id_of(t, key);
  return std::nullopt;
}

Result<uint32_t> resolve_local(const TerminalMap& map, std::string_view text) {
  // Text that parses as an address is not tried as a name: without a terminal 7, "t7" is not found
  // even if some terminal bears that name.
  if (auto id = base::parse_address(text)) {
    if (auto it = map.find(*id); it != map.end()) return id_of(it->second, it->first);
  } else {
    if (auto id2 = find_by_name(map, text)) return *id2;
    // A name used again after its terminal finished means the latest run under it.
    for (auto it = map.rbegin(); it != map.rend(); ++it)
      if (it->second.name && *it->second.name == text) return id_of(it->second, it->first);
  }
  return fail(RpcError::app("not_found", "no terminal " + base::debug_quote(text), "see `zc ls --all`"));
}

Result<uint32_t> resolve_target(const TerminalMap& map, std::string_view target, std::string_view name,
                                std::string_view id) {
  auto local = strip_own_machine(target, name, id);
  if (!local) return fail(std::move(local.error()));
  return resolve_local(map, *local);
}

std::optional<std::string> find_remote_target(std::string_view text, const Cores& cores) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view machine = text.substr(0, slash);
  std::string_view rest = text.substr(slash + 1);
  if (machine == cores.name || machine == cores.id) return std::nullopt;
  // A configured machine's name takes precedence over a peer's. With machine ("box", "id1") and
  // peer ("box", "id2"), "box/t3" gives none, while "id2/t3" gives "box/t3".
  bool names_machine = false;
  for (const auto& [n, i] : cores.machines) names_machine = names_machine || machine == n || machine == i;
  // A core that dialled in and is also configured here names its own terminals by its core id (a
  // children wait it forwards does): that id is the peer's, or its children here are never found.
  for (const auto& [n, i] : cores.peers)
    if (machine == i || (!names_machine && machine == n)) return n + "/" + std::string(rest);
  return std::nullopt;
}

Result<ParentRef> resolve_parent(const TerminalMap& map, const std::optional<std::string>& terminal,
                                 const std::optional<std::string>& caller, const Cores& cores) {
  if (!terminal) {
    if (!caller) return fail(RpcError::app("needs_target", "whose children?", "name the parent"));
    // The caller's address is only parsed, not looked up, so this id may have no terminal in the
    // map; a parent named by the request must have one.
    auto id = base::parse_address(*caller);
    if (!id) return fail(RpcError::app("needs_target", "whose children?", "run it inside a terminal, or name the parent"));
    return LocalParent{*id, base::format_address(*id)};
  }
  // A machine that is configured but has not dialled in gives none here, and resolve_target then
  // refuses it as machine_unknown.
  if (auto remote = find_remote_target(*terminal, cores)) return RemoteParent{*remote};
  auto id = resolve_target(map, *terminal, cores.name, cores.id);
  if (!id) return fail(std::move(id.error()));
  return LocalParent{*id, base::format_address(*id)};
}

Result<void> apply_labels(TerminalMap& map, uint32_t id, const api::TextMap& changes) {
  for (const auto& [k, v] : changes)
    if (k.find('=') != std::string::npos)
      return fail(RpcError::invalid(kInvalidParamsCode, "invalid_params", "bad label key " + base::debug_quote(k)));
  auto it = map.find(id);
  // An unknown id counts as success with nothing changed, though bad keys have been refused by
  // then.
  if (it == map.end()) return {};
  api::TextMap& labels = it->second.labels;
  // What the labels would take after the change, counted without copying them (this runs locked).
  uint64_t bytes = label_bytes(labels);
  for (const auto& [k, v] : changes) {
    // Each change takes the old entry out of the sum and puts the new one in: with a=xx (3 bytes),
    // setting a to yyyy gives 3 - 3 + 5 = 5, and setting it to empty gives 0.
    if (auto old = labels.find(k); old != labels.end()) bytes -= k.size() + old->second.size();
    if (!v.empty()) bytes += k.size() + v.size();
  }
  // Exactly 65536 bytes still pass. The check comes before the loop that writes, so a refusal
  // leaves the labels as they were.
  if (bytes > kLabelBytes) return fail(too_many_label_bytes(base::format_address(id)));
  for (const auto& [k, v] : changes) {
    if (v.empty()) labels.erase(k);
    else labels.insert_or_assign(k, v);
  }
  return {};
}

Result<void> check_label_bytes(std::string_view address, const api::TextMap& labels) {
  if (label_bytes(labels) > kLabelBytes) return fail(too_many_label_bytes(address));
  return {};
}

}  // namespace zc::runtime
