// The core's permanent identity, kept in core.json in the state folder together with the machine
// it was written on: a state folder that turns up on another machine (a copied disk, a cloned
// virtual machine) gets a new identity and its terminals are put aside.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace zc::server {

// What other cores and clients know this core by.
struct CoreInfo {
  std::string id;
  std::string name;
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};

// The stderr line of a start on another machine.
inline constexpr std::string_view kAnotherMachineLine =
    "core: this disk came from another machine: a new identity, its terminals forgotten\n";

// The machine identity as the identity compares it: an early-boot placeholder is none.
std::optional<std::string> usable_machine_id(std::optional<std::string> raw);

// core.json's exact text: one key per line, `machine_id` left out when none, no final newline.
std::string identity_text(const CoreInfo& info, const std::optional<std::string>& machine_id);

// Reads (or makes) the identity of the core of `state_dir` on the machine `machine_id`. On a
// changed machine the per-machine entries are moved into forgotten-<ms since the epoch>/ (never
// deleted) before a new identity is written; `now_ms` names that folder.
Result<CoreInfo> load_identity(const std::string& state_dir, const std::optional<std::string>& machine_id,
                               uint64_t now_ms);

}  // namespace zc::server
