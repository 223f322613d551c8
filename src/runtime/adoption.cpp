// Taking over the terminals a freshly linked holder still runs. Each screen comes back exactly from
// the snapshot a handover saved plus the output produced since, when the holder kept all of that
// (after a crash too); otherwise it is rebuilt from the holder's retained tail and marked inexact,
// and the program is made to repaint by a brief size change.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "settings/config.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "runtime/adoption.hpp"
#include "runtime/live.hpp"
#include "runtime/news.hpp"
#include "runtime/saved_screen.hpp"
#include "runtime/spread.hpp"
#include "runtime/viewer_facts.hpp"
#include "vt/relay.hpp"

namespace zc::runtime {

namespace {

namespace proto = holder::proto;

constexpr std::string_view kHandover = "handover";
// A snapshot holds at most the history limit's rows plus the screens; anything far beyond is not
// one of ours.
constexpr uint64_t kMaxSnapshotFile = uint64_t{1} << 30;
// Below this many terminals the threads cost more than they save.
constexpr size_t kTerminalsPerThread = 4;
constexpr auto kNudgeGap = std::chrono::milliseconds(50);

// How a saved screen with `mark` (none: the file carries none) takes up a held terminal's tail: the
// part to skip and whether it is fresh; none when it does not fit.
struct Fit {
  size_t skip = 0;
  bool fresh = true;
};
std::optional<Fit> fit(const proto::Welcome& welcome, const proto::HeldTerminal& h, size_t tail_size,
                       const std::optional<ScreenMark>& mark) {
  const bool handover = welcome.previous == kHandover;
  if (!h.tail_at && !handover) return std::nullopt;
  Fit f;
  if (h.tail_at) {
    // The screen must be of this very program, at a place the tail reaches back to.
    if (!mark || mark->holder != welcome.instance || mark->pid != h.pid) return std::nullopt;
    if (mark->at < *h.tail_at || mark->at - *h.tail_at > tail_size) return std::nullopt;
    f.skip = static_cast<size_t>(mark->at - *h.tail_at);
    f.fresh = handover && h.handover_at == mark->at;
  }
  return f;
}

std::optional<HeldScreen> read_snapshot(const std::string& state_dir, const proto::Welcome& welcome,
                                        const proto::HeldTerminal& h, size_t tail_size, uint64_t history_bytes) {
  if (!h.tail_at && welcome.previous != kHandover) return std::nullopt;
  if (!screens_dir_ours(state_dir)) return std::nullopt;
  auto bytes = platform::read_own_file(screen_snapshot_path(state_dir, h.id), kMaxSnapshotFile);
  if (!bytes) return std::nullopt;
  const auto f = fit(welcome, h, tail_size, h.tail_at ? screen_mark(*bytes) : std::nullopt);
  if (!f) return std::nullopt;
  auto emu = vt::Emulator::from_snapshot(snapshot_part(*bytes), history_bytes);
  if (!emu) return std::nullopt;
  return HeldScreen{std::move(*emu), f->skip, f->fresh};
}

size_t size_of_tail(const std::map<uint32_t, std::string>& tails, uint32_t id) {
  auto it = tails.find(id);
  return it == tails.end() ? 0 : it->second.size();
}

std::optional<std::string> root_word(const Terminal& t) {
  if (!t.status) return std::nullopt;
  return t.status->state;
}

bool own_terminal(const RuntimeState& s, const proto::HeldTerminal& h, const std::string& instance,
                  const std::optional<std::string>& registry_holder) {
  auto it = s.registry.terminals.find(h.id);
  if (it == s.registry.terminals.end() || !it->second.live()) return false;
  const std::optional<std::string>& holder = it->second.holder ? it->second.holder : registry_holder;
  return holder && *holder == instance;
}

// The reports a replayed tail held, applied as one: the turn ends at most once (when the tail
// took the root word from "working" to something else), the status time moves only when the
// word did, and no status or turn event is published for what is history by now.
void apply_replayed_reports(Runtime& rt, RuntimeState& s, uint32_t id, const std::vector<vt::StatusReport>& reports) {
  Terminal& t = s.registry.terminals.at(id);
  const auto word_before = root_word(t);
  const uint64_t turn_before = t.turn;
  const auto status_ms_before = t.status_ms;
  const uint64_t now = rt.now_ms();
  for (const vt::StatusReport& r : reports) vt::status::apply_report(vt::status_fields(t), r, now);
  const auto word_now = root_word(t);
  t.turn = turn_before + (word_before == "working" && word_now != "working" ? 1 : 0);
  if (word_now == word_before) t.status_ms = status_ms_before;
  vt::ReportEffect effect;
  effect.root_changed = t.turn != turn_before || word_now != word_before;
  status_report(rt, s, id, effect);
}

}  // namespace

EarlyScreens read_marked_screens(Runtime& rt, Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  EarlyScreens out;
  out.history_bytes = settings::config::history_bytes(rt.paths.config_file);
  const std::string& dir = rt.paths.state_dir;
  if (!screens_dir_ours(dir)) return out;
  std::vector<uint32_t> ids;
  {
    auto s = rt.lock();
    for (const auto& [id, t] : s->registry.terminals)
      if (t.live() && !emulator_of(*s, id)) ids.push_back(id);
  }
  std::mutex mu;
  spread(ids.size(), kTerminalsPerThread, [&](size_t i) {
    if (Clock::now() > deadline) return;
    auto bytes = platform::read_own_file(screen_snapshot_path(dir, ids[i]), kMaxSnapshotFile);
    if (!bytes) return;
    auto mark = screen_mark(*bytes);
    if (!mark) return;
    auto emu = vt::Emulator::from_snapshot(snapshot_part(*bytes), out.history_bytes);
    if (!emu) return;
    std::lock_guard lk(mu);
    out.screens.insert_or_assign(ids[i], MarkedScreen{std::move(*mark), std::move(*emu)});
  });
  return out;
}

std::vector<proto::TailStart> tail_starts(const EarlyScreens& early) {
  std::vector<proto::TailStart> out;
  for (const auto& [id, m] : early.screens) out.push_back({id, m.mark.holder, m.mark.pid, m.mark.at});
  return out;
}

AdoptionScreens read_adoption_screens(const Runtime& rt, const proto::Welcome& welcome,
                                      const std::map<uint32_t, std::string>& tails, EarlyScreens early) {
  AdoptionScreens out;
  out.read = true;
  out.history_bytes = settings::config::history_bytes(rt.paths.config_file);
  const auto& held = welcome.terminals;
  const bool any = welcome.previous == kHandover ||
                   std::ranges::any_of(held, [](const proto::HeldTerminal& h) { return h.tail_at.has_value(); });
  if (!any) return out;

  // A screen read early was decoded under the same limit unless the settings changed meanwhile.
  if (early.history_bytes != out.history_bytes) early.screens.clear();
  std::mutex mu;
  spread(held.size(), kTerminalsPerThread, [&](size_t i) {
    const size_t tail_size = size_of_tail(tails, held[i].id);
    std::optional<HeldScreen> e;
    if (auto it = early.screens.find(held[i].id); it != early.screens.end()) {
      if (auto f = fit(welcome, held[i], tail_size, it->second.mark))
        e = HeldScreen{std::move(it->second.emu), f->skip, f->fresh};
    } else {
      e = read_snapshot(rt.paths.state_dir, welcome, held[i], tail_size, out.history_bytes);
    }
    if (!e) return;
    std::lock_guard lk(mu);
    out.screens.insert_or_assign(held[i].id, std::move(*e));
  });
  return out;
}

Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails) {
  return reconcile_holder_welcome(rt, s, std::move(welcome), std::move(tails), AdoptionScreens{});
}

Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails, AdoptionScreens screens) {
  const std::optional<std::string> registry_holder = s.registry.holder;
  const std::string& instance = welcome.instance;
  const uint64_t history_bytes =
      screens.read ? screens.history_bytes : settings::config::history_bytes(rt.paths.config_file);
  Adoption result;
  std::vector<std::pair<uint32_t, proto::Exit>> ended;

  for (const proto::HeldTerminal& h : welcome.terminals) {
    HolderLink* link = find_link(s, instance);
    if (!own_terminal(s, h, instance, registry_holder)) {
      if (link) {
        link->frames.send(proto::encode_signal(h.id, 9));
        link->frames.send(proto::encode_frame(proto::HolderFrameKind::Close, h.id));
      }
      continue;
    }
    result.adopted.push_back(h.id);
    s.registry.terminals.at(h.id).holder = instance;

    std::string tail;
    if (auto node = tails.extract(h.id)) tail = std::move(node.mapped());

    std::optional<HeldScreen> saved;
    if (screens.read) {
      if (auto node = screens.screens.extract(h.id)) saved = std::move(node.mapped());
    } else {
      saved = read_snapshot(rt.paths.state_dir, welcome, h, tail.size(), history_bytes);
    }
    const bool exact = saved.has_value();
    const bool fresh = exact && saved->fresh;
    std::optional<vt::Emulator> emu;
    std::string_view replayed = tail;
    if (exact) {
      emu = std::move(saved->emu);
      replayed.remove_prefix(saved->skip);
    } else {
      emu = vt::Emulator::create(h.cols, h.rows, history_bytes);
    }

    // The tail as one chunk through a relay of its own, then whatever it still holds back, so the
    // parser stands exactly where the program's output stands.
    vt::RelayState replay;
    (void)vt::relay::feed_output(replay, *emu, replayed);
    (void)vt::relay::flush_pending(replay, *emu);
    vt::Effects fx = emu->take_effects();
    // Answers to queries in the tail are owed only when the screen they were asked on is the one
    // restored and no core saw them yet; after a rebuild from a partial tail they could answer a
    // question long gone, and a core that went down may have answered them already.
    if (fresh && link) send_answers(*link, h.id, fx.replies);

    Terminal& t = s.registry.terminals.at(h.id);
    emu->set_identity(t.identity);
    t.title = emu->title();
    if (replay.win32_change) t.win32_input = *replay.win32_change;
    Live& live = s.lives[h.id];
    live.emulator = std::move(*emu);
    if (h.tail_at)
      live.output_at = *h.tail_at + tail.size();
    else
      live.output_at.reset();
    live.relay.reset();
    live.unsent_answers.clear();
    t.pid = h.pid;
    t.cols = h.cols;
    t.rows = h.rows;
    t.screen = exact ? Screen::Exact : Screen::Inexact;
    const bool spawn_pending = t.reason.has_value() || live.pending_spawn.has_value();

    if (fresh) {
      for (const vt::StatusReport& r : fx.reports) {
        const vt::ReportEffect effect =
            vt::status::apply_report(vt::status_fields(s.registry.terminals.at(h.id)), r, rt.now_ms());
        status_report(rt, s, h.id, effect);
      }
    } else {
      apply_replayed_reports(rt, s, h.id, fx.reports);
    }

    if (spawn_pending) settle_spawn(rt, s, instance, h.id, h.pid);
    if (h.exit) {
      ended.emplace_back(h.id, *h.exit);
    } else if (!exact) {
      result.nudges.push_back(Nudge{h.id, h.cols, h.rows});
    }
  }

  for (const auto& [id, exit] : ended) end_program(rt, s, id, exit);
  return result;
}

void send_size_to_holder(Runtime& rt, uint32_t id, uint16_t cols, uint16_t rows) {
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  if (it == s->registry.terminals.end() || !it->second.holder) return;
  if (HolderLink* link = find_link(*s, *it->second.holder)) link->frames.send(proto::encode_size(id, cols, rows));
}

void nudge_sizes(std::vector<Nudge> nudges, std::shared_ptr<Runtime> rt) {
  for (const Nudge& n : nudges) {
    send_size_to_holder(*rt, n.id, n.cols, static_cast<uint16_t>(std::max(n.rows, uint16_t{2}) - 1));
  }
  std::this_thread::sleep_for(kNudgeGap);
  for (const Nudge& n : nudges) send_size_to_holder(*rt, n.id, n.cols, n.rows);
}

}  // namespace zc::runtime
