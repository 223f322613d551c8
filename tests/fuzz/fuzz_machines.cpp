// Any bytes as machines.json and as peers.json: each loader gives its list or "{path}: {error}";
// what it gives is written the way the core saves it and loads back the same; and every name and
// id in it resolves, as addresses name machines, without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/machines.hpp"
#include "runtime/load.hpp"
#include "scratch.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_machines: %s\n", what);
  std::abort();
}

void resolves(const api::CoreInfo& me, const std::vector<api::Machine>& list,
              const std::map<std::string, api::Peer>& peers, std::string_view text) {
  auto found = remote::find_machine(me, list, peers, text);
  if (!found) check(found.error().kind == "machine_unknown", "an unknown machine that is not machine_unknown");
}

}  // namespace

// Each input is written to files (or sent over sockets) and read back: fewer of them in CI.
extern "C" {
int zc_fuzz_runs = 1000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& dir = fuzz::Scratch::get();
  const std::string machines_path = dir.write("machines.json", text);
  const std::string peers_path = dir.write("peers.json", text);

  const api::CoreInfo me{"c0ffee", "desk"};
  auto ms = runtime::load_machines(machines_path);
  if (!ms) {
    check(ms.error().message.starts_with(machines_path + ": "), "a machines fault that does not name the file");
  } else {
    auto back = runtime::load_machines(dir.write("machines2.json", machines::machines_text(*ms)));
    check(back && *back == *ms, "machines do not load back the same");
  }
  auto peers = runtime::load_peers(peers_path);
  if (!peers) {
    check(peers.error().message.starts_with(peers_path + ": "), "a peers fault that does not name the file");
  } else {
    auto back = runtime::load_peers(dir.write("peers2.json", remote::peers_text(*peers)));
    check(back && *back == *peers, "peers do not load back the same");
  }

  const std::vector<api::Machine> list = ms ? *ms : std::vector<api::Machine>{};
  std::map<std::string, api::Peer> known = peers ? *peers : std::map<std::string, api::Peer>{};
  for (const api::Machine& m : list) {
    resolves(me, list, known, m.name);
    resolves(me, list, known, m.id);
    (void)machines::normalize_target(m.target);
    (void)machines::check_target(m.target, m.via);
  }
  for (const auto& [id, p] : known) {
    resolves(me, list, known, id);
    resolves(me, list, known, p.name);
    // The same core saying hello again is named and registered without fault.
    const std::string name = remote::peer_name(me, list, known, api::CoreInfo{id, p.name});
    check(!name.empty(), "a peer named nothing");
  }
  if (!known.empty()) {
    const std::string id = known.begin()->first;
    (void)remote::register_peer(me, list, known, api::CoreInfo{id, "again"}, std::nullopt);
    check(known.contains(id), "a peer lost at its hello");
  }
  return 0;
}
