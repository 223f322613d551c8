// The restart path: the holders keep the programs and, from the handover on, their output; the
// core leaves a snapshot of every screen behind, so the next core can put each one back exactly
// and add only what was printed since.
#include <cstdio>
#include <set>

#include "base/address.hpp"
#include "platform/files.hpp"
#include "runtime/lifecycle.hpp"
#include "vt/relay.hpp"

namespace zc::runtime {

namespace {

void log_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

std::set<std::string> linked_instances(RuntimeState& s) {
  std::set<std::string> out;
  for (const HolderLink& l : s.holders) out.insert(l.instance);
  return out;
}

}  // namespace

void hand_over(const std::shared_ptr<Runtime>& rt) {
  const std::set<std::string> linked = linked_instances(*rt->lock());
  stop_holders(rt, false);

  // A holder acknowledges the handover after every output frame it sent before, and its link
  // leaves `holders` with that acknowledgement: a terminal whose holder's link went is complete in
  // its emulator. A link still there had its time without acknowledging, so output may be in
  // flight that a snapshot would miss; such a screen must not come back as exact.
  std::vector<std::pair<uint32_t, std::string>> snapshots;
  std::vector<uint32_t> stale;
  {
    auto s = rt->lock();
    const std::set<std::string> remaining = linked_instances(*s);
    for (auto& [id, emu] : s->emulators) {
      if (auto r = s->relays.find(id); r != s->relays.end()) (void)vt::relay::flush_pending(r->second, emu);
      auto t = s->registry.terminals.find(id);
      std::optional<std::string> holder;
      if (t != s->registry.terminals.end()) holder = t->second.holder ? t->second.holder : s->registry.holder;
      const bool acknowledged = holder && linked.contains(*holder) && !remaining.contains(*holder);
      std::optional<std::string> bytes;
      if (acknowledged) bytes = emu.snapshot();
      if (bytes) {
        snapshots.emplace_back(id, std::move(*bytes));
      } else {
        stale.push_back(id);
      }
    }
  }

  // The files are written without the lock; a terminal removed meanwhile loses its file again
  // below, so a write can never bring back the screen of a terminal that is gone.
  const std::string& state_dir = rt->paths.state_dir;
  const std::string screens = state_dir + "/screens";
  const platform::SysResult<void> folder = platform::create_dir_all(screens);
  for (auto& [id, bytes] : snapshots) {
    const platform::SysResult<void> written =
        folder ? platform::write_atomic(screen_snapshot_path(state_dir, id), bytes) : folder;
    if (!written) {
      log_line("core: cannot save screen of " + base::format_address(id) + ": " +
               platform::os_error_text(written.error()));
      stale.push_back(id);
    }
    bytes.clear();
    bytes.shrink_to_fit();
  }
  for (uint32_t id : stale) (void)platform::remove_file(screen_snapshot_path(state_dir, id));

  {
    auto s = rt->lock();
    for (const auto& [id, bytes] : snapshots) {
      if (!s->registry.terminals.contains(id)) (void)platform::remove_file(screen_snapshot_path(state_dir, id));
    }
    persist_registry(*rt, *s);
  }
  (void)await_persisted_blocking(*rt);
  // Dropping the links ends their writer threads; the holders were told and keep their programs.
  std::vector<HolderLink> links;
  {
    auto s = rt->lock();
    links.swap(s->holders);
  }
}

}  // namespace zc::runtime
