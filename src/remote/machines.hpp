// The list of other machines and the cores that dialled in: the rules for targets and machine names,
// the files machines.json and peers.json, the lookup of an address's machine part, and the bound
// on messages held for a core that is not connected.
//
// Everything here is pure or writes one file; callers hold the runtime lock and hand in the list,
// the peers and this core's identity.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "runtime/outbox.hpp"
#include "runtime/persistence.hpp"

namespace zc::machines {

// An ssh target with a port ("ops@10.0.0.7:2222") as the URL form ssh needs for one
// ("ssh://ops@10.0.0.7:2222"); every other text as it is.
std::string normalize_target(std::string_view target);

// Whether `target` may be stored and reached: an ssh target (`via` false) that ssh cannot read as
// an option or split, or a via command that is one line. The refusal is invalid_params
// ("bad ssh target …" / "bad command …: one line, run by sh here"). Run again every time a line
// is built, so a hand-edited machines.json never reaches a shell or ssh's options.
Result<void> check_target(std::string_view target, bool via);

// `name` is a valid name and is neither this core's name or id nor a machine's name
// (the first refusal: the name rule's invalid_params, else name_taken).
Result<void> check_name_free(const api::CoreInfo& me, const std::vector<api::Machine>& list, std::string_view name);

// The name of a machine being added: `given` when it is free; else, for an ssh target (already
// normalised), its host's first label (the whole host for an IPv4 address), lower-cased, cut to
// 32 bytes, with "-2", "-3", … until free. A via command needs a given name.
Result<std::string> name_from_target(const std::optional<std::string>& given, bool via, std::string_view target,
                                     const api::CoreInfo& me, const std::vector<api::Machine>& list);

// machine_unknown for `name`, its hint naming every machine in list order.
RpcError unknown_machine_error(const std::vector<api::Machine>& list, std::string_view name);

// machines.json's exact bytes: the pretty form, two-space indent, no final newline; "[]" when empty.
std::string machines_text(const std::vector<api::Machine>& list);

// Writes machines.json in `state_dir` atomically. A failure is logged
// ("core: cannot save machines: …") and nothing else: the list in memory stays as it is.
void save_machines(const std::string& state_dir, const std::vector<api::Machine>& list,
                   const runtime::WriteFn& write = {}, const runtime::LogFn& log = {});

}  // namespace zc::machines

namespace zc::remote {

// What the machine part of an address names.
struct Here {
  friend bool operator==(const Here&, const Here&) = default;
};
struct PeerRef {
  std::string id;    // the peer's core id (its key in the peers map)
  std::string name;  // this core's name for it
  friend bool operator==(const PeerRef&, const PeerRef&) = default;
};
using Found = std::variant<Here, api::Machine, PeerRef>;

// Resolves `text` (the part of an address before "/"): this core by its id or name, else the first
// machine by name or id in list order, else the first peer by core id or name in id order, else
// machine_unknown.
Result<Found> find_machine(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                           const std::map<std::string, api::Peer>& peers, std::string_view text);

// peers.json's exact bytes: compact, keys in core-id order, "{}" with no peers.
std::string peers_text(const std::map<std::string, api::Peer>& peers);

// Writes peers.json in `state_dir` atomically; a failure is logged ("core: cannot save peers: …").
void save_peers(const std::string& state_dir, const std::map<std::string, api::Peer>& peers,
                const runtime::WriteFn& write = {}, const runtime::LogFn& log = {});

// The name this core gives a core that says hello as `core`: its name made valid, or its core id
// when that name is this core's own name, a machine's, or another peer's.
std::string peer_name(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                      const std::map<std::string, api::Peer>& peers, const api::CoreInfo& core);

// Registers a core at its hello: finds or adds its Peer, names it, sets what it calls this core
// (`calls_you`, else this core's name), and takes its outbox out of the record (returned, oldest
// first, to be sent on the new connection). The caller saves peers.json after sending.
std::vector<json::Value> register_peer(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                                       std::map<std::string, api::Peer>& peers, const api::CoreInfo& core,
                                       const std::optional<std::string>& calls_you);

// The outbox bound lives with the runtime, which queues `$/orphaned` for machines itself.
using runtime::kOutboxMaxBytes;
using runtime::kOutboxMaxMessages;
using runtime::push_outbox;

}  // namespace zc::remote
