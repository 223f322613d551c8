// Resolving a request's target to a terminal of this core, the parent of a children wait and label
// changes; all work on a registry whose lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {

using TerminalMap = std::map<uint32_t, runtime::Terminal>;

// This core's own names and the other cores it knows, for telling local targets from remote ones.
struct Cores {
  std::string name;  // this core's name
  std::string id;    // this core's id
  std::vector<std::pair<std::string, std::string>> machines;  // configured machines: (name, core id)
  std::vector<std::pair<std::string, std::string>> peers;     // cores that dialled in: (name, core id)
};

// The local part of a target: "t7", "name", or "{this core's name or id}/t7".
Result<std::string> strip_own_machine(std::string_view target, std::string_view name, std::string_view id);
// The first live terminal with that name, in id order.
std::optional<uint32_t> find_by_name(const TerminalMap& map, std::string_view name);
// An address names its id only; otherwise the live terminal of that name, else the newest finished
// one that had it (highest id).
Result<uint32_t> resolve_local(const TerminalMap& map, std::string_view text);
Result<uint32_t> resolve_target(const TerminalMap& map, std::string_view target, std::string_view name,
                                std::string_view id);

// "{peer name}/{rest}" when the target names a core that dialled in (by its id, or by its name when
// no configured machine is so named); none otherwise.
std::optional<std::string> find_remote_target(std::string_view text, const Cores& cores);

struct LocalParent {
  uint32_t id;
  std::string address;
  friend bool operator==(const LocalParent&, const LocalParent&) = default;
};
struct RemoteParent {
  std::string target;
  friend bool operator==(const RemoteParent&, const RemoteParent&) = default;
};
using ParentRef = std::variant<LocalParent, RemoteParent>;

// The parent of a children wait: the named terminal, else the caller's terminal.
Result<ParentRef> resolve_parent(const TerminalMap& map, const std::optional<std::string>& terminal,
                                 const std::optional<std::string>& caller, const Cores& cores);

// The most that one terminal's labels may take, keys and values together in UTF-8 bytes: every
// save of the registry writes every label, and every client waits for a save.
inline constexpr uint64_t kLabelBytes = 64 * 1024;

// Refuses labels past kLabelBytes, naming the terminal they are for by `address`.
Result<void> check_label_bytes(std::string_view address, const api::TextMap& labels);

// Keys holding "=" are refused before anything changes; an empty value removes the label. Labels
// that would take more than kLabelBytes after the change are refused with nothing changed.
Result<void> apply_labels(TerminalMap& map, uint32_t id, const api::TextMap& changes);

}  // namespace zc::runtime
