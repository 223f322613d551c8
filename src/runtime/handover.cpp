// The restart path: the holders keep the programs and their output; the core leaves a snapshot of
// every screen behind, marked with where it stands in the program's output, so the next core can
// put each one back exactly and add only what was printed since.
#include <cstdlib>
#include <set>
#include <thread>

#include "base/address.hpp"
#include "base/knob.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "runtime/end.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/persistence.hpp"
#include "runtime/saved_screen.hpp"
#include "runtime/spread.hpp"
#include "vt/relay.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {

namespace {

// Screens are a few MiB at most each; even a slow disk writes a hundred of them well within this.
constexpr auto kScreenFilesWait = std::chrono::seconds(30);
// A screen of a long history takes milliseconds to encode: worth a thread for a couple of them.
constexpr size_t kScreensPerThread = 2;

std::set<std::string> linked_instances(RuntimeState& s) {
  std::set<std::string> out;
  for (const HolderLink& l : s.holders) out.insert(l.instance);
  return out;
}

struct SavedScreen {
  uint32_t id = 0;
  const vt::Emulator* emu = nullptr;
  std::string path;
  // Where in the program's output the screen stands, when known: a crash of the next core can then
  // still bring it back from the holder's tail.
  std::optional<ScreenMark> mark;
  bool empty = false;
  platform::SysResult<void> done;
};

}  // namespace

void hand_over(const std::shared_ptr<Runtime>& rt) {
  const std::set<std::string> linked = linked_instances(*rt->lock());
  stop_holders(rt, false);
  // Screen files queued before (programs that ended) land first, so none of them can be renamed
  // over a screen saved below.
  (void)await_screen_files(*rt, Clock::now() + kScreenFilesWait);
  // For tests that end the core in the middle of a handover: a pause between the holders' taking
  // over and the screens' saving, where a crash hurts most.
  if (auto pause = base::parse_ms_knob(std::getenv("ZC_HANDOVER_PAUSE_MS")); pause && *pause > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(*pause));

  // A holder acknowledges the handover after every output frame it sent before, and its link
  // leaves `holders` with that acknowledgement: a terminal whose holder's link went is complete in
  // its emulator. A link still there had its time without acknowledging, so output may be in
  // flight that a snapshot would miss; such a screen must not come back as exact.
  std::vector<uint32_t> stale;
  std::vector<SavedScreen> saved;
  const std::string dir = platform::parent_dir(screen_snapshot_path(rt->paths.state_dir, 0));
  platform::SysResult<void> made = platform::ensure_own_dir(dir);
  if (!made) made = std::unexpected(platform::naming_refusal(dir, std::move(made.error())));
  {
    auto s = rt->lock();
    const std::set<std::string> remaining = linked_instances(*s);
    for (auto& [id, live] : s->lives) {
      if (!live->emulator) continue;
      vt::Emulator& emu = *live->emulator;
      if (live->relay) (void)vt::relay::flush_pending(*live->relay, emu);
      auto t = s->registry.terminals.find(id);
      std::optional<std::string> holder;
      if (t != s->registry.terminals.end()) holder = t->second.holder ? t->second.holder : s->registry.holder;
      const bool acknowledged = holder && linked.contains(*holder) && !remaining.contains(*holder);
      if (acknowledged) {
        std::optional<ScreenMark> mark;
        if (live->output_at && t->second.pid) mark = ScreenMark{*holder, *t->second.pid, *live->output_at};
        saved.push_back({id, &emu, screen_snapshot_path(rt->paths.state_dir, id), std::move(mark)});
      } else {
        stale.push_back(id);
      }
    }
    // Encoded side by side while this thread holds the lock, so the emulators stay as they are;
    // each one goes to its temporary file as soon as it is encoded, so the writing overlaps the
    // encoding and only a few snapshots are in memory at a time.
    spread(saved.size(), kScreensPerThread, [&](size_t i) {
      SavedScreen& sc = saved[i];
      if (!made) {
        sc.done = made;
        return;
      }
      std::optional<std::string> bytes = sc.emu->snapshot();
      if (!bytes || bytes->empty()) {
        sc.empty = true;
        return;
      }
      sc.done = platform::stage_file(sc.path, sc.mark ? marked_snapshot(std::move(*bytes), *sc.mark) : *bytes);
    });
  }
  std::vector<std::string> failures;
  {
    // The renames that make the files visible run under the lock after checking the terminal is
    // still there, so a removal (which deletes the file under that lock) is never undone. A
    // failed file takes the older one with it: a stale screen must never come back as exact.
    auto s = rt->lock();
    for (SavedScreen& sc : saved) {
      if (sc.empty) {
        stale.push_back(sc.id);
        continue;
      }
      if (!s->registry.terminals.contains(sc.id)) {
        if (made) platform::discard_staged(sc.path, false);
        continue;
      }
      if (sc.done) sc.done = platform::commit_staged(sc.path);
      if (sc.done) continue;
      // Nothing goes through what stands in the folder's place, not even a clean-up.
      if (made) platform::discard_staged(sc.path, true);
      failures.push_back("core: cannot save screen of " + base::format_address(sc.id) + ": " + sc.done.error().message());
    }
  }
  for (const std::string& line : failures) platform::log_line(line);
  // The stale files go after every write queued meanwhile, so none of those can bring one back.
  (void)await_screen_files(*rt, Clock::now() + kScreenFilesWait);
  if (screens_dir_ours(rt->paths.state_dir))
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
