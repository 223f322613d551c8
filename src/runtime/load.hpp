// Building the core's one runtime from its state folder at start-up: the files read, the holders
// that still run terminals linked again, the terminals nothing runs any more ended, one save.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "settings/paths.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

// machines.json: the machines in file order; a missing file is none. A file that cannot be read
// or parsed is the internal error "{path}: {error}" and stays as it is.
Result<std::vector<api::Machine>> load_machines(const std::string& path);
// peers.json: peers by core id (a repeated id: the later entry); otherwise as load_machines.
Result<std::map<std::string, api::Peer>> load_peers(const std::string& path);

// What became of one candidate holder socket.
struct CandidateLink {
  enum class Outcome : uint8_t {
    Unreachable,  // it could not be opened: no holder serves it
    Linked,       // `adopted` are the ids its holder took over
    Failed,       // the holder answered but did not link: `error`
  };
  Outcome outcome = Outcome::Unreachable;
  std::vector<uint32_t> adopted;
  std::string error;
};
using LinkCandidate = std::function<CandidateLink(const std::shared_ptr<Runtime>& rt, const std::string& path)>;
// Opens the socket and runs the handshake on it.
CandidateLink link_candidate(const std::shared_ptr<Runtime>& rt, const std::string& path);

// The runtime of this core, from paths.state_dir: terminals.json, docs.json, machines.json and
// peers.json read (a bad docs.json is moved aside; any other bad file fails "{path}: {error}" and
// is left as it is), screens/ made, every candidate holder linked in ascending order, the live
// terminals no holder took over ended with stopped_by_restart (kept ones wait for a new shell),
// execs/ swept on a thread of its own, retention applied and the registry saved once.
//
// A holder that answers but does not link is logged and left for the later retries: the
// terminals that may be its own stay live meanwhile. `link` replaces the linking of candidates
// (tests).
Result<std::shared_ptr<Runtime>> load(settings::paths::Paths paths, std::string core_id, std::string core_name,
                                      Hooks hooks = {}, LinkCandidate link = link_candidate);

}  // namespace zc::runtime
