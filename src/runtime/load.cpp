/*
 * Builds the one Runtime in a fixed order: state files are read into locals, the Runtime is made
 * and filled under its lock, candidate holders are linked with that lock released, and the lock is
 * taken again to settle the terminals nobody adopted. Linking feeds that last step with the ids
 * adopted and the socket paths that failed. A live terminal outside the adopted ids either waits
 * for a holder or is recorded as ended. Retention and the save come last, so that both see the
 * ended terminals.
 */
#include "runtime/load.hpp"

#include <set>
#include <utility>

#include "json/codec.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "platform/socket.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/persistence.hpp"
#include "runtime/retention.hpp"
#include "runtime/saved_screen.hpp"
#include "runtime/startup.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {
namespace {

// A state file whose absence means its empty value.
template <class T>
Result<T> load_state_file(const std::string& path) {
  auto content = platform::read_own_file(path);
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return T{};
    return fail(RpcError::internal(path + ": " + platform::os_error_text(content.error())));
  }
  auto v = json::read_text_of<T>(*content);
  if (!v) return fail(RpcError::internal(path + ": " + v.error().text()));
  return std::move(*v);
}

std::string in_state(const std::string& state_dir, const char* name) { return state_dir + "/" + name; }

// The holder a terminal names, else the registry's.
const std::string* holder_of(const Registry& r, const Terminal& t) {
  // The pointer aims into `t` or `r`, so it is good only while the state stays locked and neither
  // holder field changes. Null means neither names one, and load then ends the terminal rather
  // than let it wait.
  if (t.holder) return &*t.holder;
  return r.holder ? &*r.holder : nullptr;
}

}  // namespace

Result<std::vector<api::Machine>> load_machines(const std::string& path) {
  return load_state_file<std::vector<api::Machine>>(path);
}

Result<std::map<std::string, api::Peer>> load_peers(const std::string& path) {
  return load_state_file<std::map<std::string, api::Peer>>(path);
}

CandidateLink link_candidate(const std::shared_ptr<Runtime>& rt, const std::string& path) {
  auto pipe = platform::open_pipe(path);
  // The default outcome is Unreachable, which load passes over without a log line or a retry
  // entry; only a handshake that fails after the open counts as Failed.
  if (!pipe) return {};
  auto adopted = holder_handshake(rt, std::move(*pipe), false, path, std::nullopt);
  if (!adopted) return {CandidateLink::Outcome::Failed, {}, std::move(adopted.error().message)};
  return {CandidateLink::Outcome::Linked, std::move(*adopted), {}};
}

Result<std::shared_ptr<Runtime>> load(settings::paths::Paths paths, std::string core_id, std::string core_name,
                                      Hooks hooks, LinkCandidate link) {
  const std::string dir = paths.state_dir;
  auto registry = load_registry(in_state(dir, "terminals.json"));
  if (!registry) return fail(std::move(registry.error()));
  // Loading documents can rename a bad docs.json, so a broken terminals.json has to return before
  // this to leave that file in place.
  DocStore docs = load_docs(in_state(dir, "docs.json"));
  if (auto made = ensure_screens_dir(dir); !made) return fail(std::move(made.error()));
  auto machines = load_machines(in_state(dir, "machines.json"));
  if (!machines) return fail(std::move(machines.error()));
  auto peers = load_peers(in_state(dir, "peers.json"));
  if (!peers) return fail(std::move(peers.error()));

  // Copied now, as `paths` is moved from on the next line.
  const std::string holder_socket = paths.holder_socket;
  auto made = make_runtime(std::move(paths), std::move(core_id), std::move(core_name), std::move(hooks));
  if (!made) return fail(std::move(made.error()));
  std::shared_ptr<Runtime> rt = std::move(*made);
  {
    auto s = rt->lock();
    s->registry = std::move(*registry);
    s->docs = std::move(docs);
    s->machines = std::move(*machines);
    s->peers = std::move(*peers);
  }

  // Each linked holder's reader thread works on the state from here on.
  std::set<uint32_t> held;
  std::vector<std::string> failed;
  for (const std::string& path : holder_pipe_candidates(holder_socket)) {
    CandidateLink r = link ? link(rt, path) : link_candidate(rt, path);
    switch (r.outcome) {
      case CandidateLink::Outcome::Unreachable: break;
      case CandidateLink::Outcome::Linked: held.insert(r.adopted.begin(), r.adopted.end()); break;
      case CandidateLink::Outcome::Failed:
        platform::log_line("core: cannot link holder " + path + ": " + r.error);
        failed.push_back(path);
        break;
    }
  }

  auto s = rt->lock();
  std::set<std::string> linked;
  for (const HolderLink& l : s->holders) linked.insert(l.instance);
  // A holder that answered without linking may run some of these: the terminals of a holder
  // that is not linked wait for it rather than end.
  std::set<std::string> waiting;
  std::vector<uint32_t> ending;
  for (uint32_t id : unheld_live_terminals(s->registry.terminals, held)) {
    const std::string* h = holder_of(s->registry, s->registry.terminals.at(id));
    // With one failed socket and only h1 linked, a terminal naming h2 waits, while one naming h1
    // ends, since h1 linked and did not adopt it. A terminal with no holder name ends as well.
    if (!failed.empty() && h && !linked.contains(*h)) waiting.insert(*h);
    else ending.push_back(id);
  }
  // One failed socket p1 with h2 and h3 waiting maps both names to p1. Failed sockets p1 and p2
  // map each path to itself, whatever is waiting.
  if (failed.size() == 1 && !waiting.empty()) {
    for (const std::string& h : waiting) s->unlinked_holders.insert_or_assign(h, failed.front());
  } else {
    // Which holder runs what is unknown without its welcome: the retries go by socket.
    for (const std::string& path : failed) s->unlinked_holders.insert_or_assign(path, path);
  }
  for (uint32_t id : ending) record_program_end(*rt, *s, id, holder::proto::Exit{}, EndReason::StoppedByRestart);
  sweep_execs_dir(dir);
  sweep_finished(*rt, *s);
  persist_registry(*rt, *s);
  s.unlock();
  return rt;
}

}  // namespace zc::runtime
