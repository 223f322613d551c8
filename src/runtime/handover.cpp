// The restart path: the holders keep the programs and, from the handover on, their output; the
// core leaves a snapshot of every screen behind, so the next core can put each one back exactly
// and add only what was printed since.
#include <set>

#include "platform/files.hpp"
#include "runtime/end.hpp"
#include "runtime/lifecycle.hpp"
#include "vt/relay.hpp"

namespace zc::runtime {

namespace {

// Screens are a few MiB at most each; even a slow disk writes a hundred of them well within this.
constexpr auto kScreenFilesWait = std::chrono::seconds(30);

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
      if (bytes && !bytes->empty()) {
        queue_screen_file(*rt, *s, id, std::move(*bytes));
      } else {
        stale.push_back(id);
      }
    }
  }
  // The screen writer drops a file whose terminal went meanwhile and deletes the older one when a
  // write fails; the stale files go after every queued write, so none of those can bring one back.
  (void)await_screen_files(*rt, Clock::now() + kScreenFilesWait);
  for (uint32_t id : stale) (void)platform::remove_file(screen_snapshot_path(rt->paths.state_dir, id));

  persist_registry(*rt, *rt->lock());
  (void)await_persisted_blocking(*rt);
  // Dropping the links ends their writer threads; the holders were told and keep their programs.
  std::vector<HolderLink> links;
  {
    auto s = rt->lock();
    links.swap(s->holders);
  }
}

}  // namespace zc::runtime
