// Snapshot cost on a 200x120 terminal whose 5 MiB history is full: encode, decode, restore into a
// new emulator, size, and how much faster a restore is than replaying the output that built the
// same terminal. Run by hand on a release build:
//   python3 bench/gen_vt_workload.py /tmp/vt_workload.bin 20
//   build/snap-rel/bench/snapshot /tmp/vt_workload.bin
// The restored terminal is checked against the replayed one before anything is timed.
// Without a workload file it makes a coloured log of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A coloured log: timestamps, levels in colour, paths, numbers, now and then a wide character,
// a progress line redrawn with CR, and a prompt.
std::string log_chunk(std::mt19937_64& rng, int lines) {
  static const char* levels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[1;31mERROR\x1b[0m",
                                 "\x1b[36mDEBUG\x1b[0m"};
  static const char* words[] = {"request", "served", "in", "ms", "cache", "miss", "for", "key", "user",
                                "session", "opened", "closed", "build", "step", "compile", "link", "test",
                                "passed", "failed", "retry", "\xe4\xb8\xad\xe6\x96\x87", "caf\xc3\xa9"};
  std::string o;
  char buf[64];
  for (int i = 0; i < lines; ++i) {
    const auto r = rng();
    std::snprintf(buf, sizeof buf, "\x1b[2m2026-12-16 03:%02u:%02u.%03u\x1b[0m ", static_cast<unsigned>(r % 60),
                  static_cast<unsigned>((r >> 8) % 60), static_cast<unsigned>((r >> 16) % 1000));
    o += buf;
    o += levels[(r >> 24) % 4];
    o += " \x1b[34m/srv/app/module_" + std::to_string((r >> 28) % 97) + ".rs\x1b[0m:";
    const int n = 6 + static_cast<int>((r >> 36) % 24);
    for (int k = 0; k < n; ++k) {
      o += ' ';
      o += words[(rng() >> 7) % (sizeof words / sizeof *words)];
      if (k % 5 == 4) o += " \x1b[1m" + std::to_string(rng() % 100000) + "\x1b[22m";
    }
    if ((r >> 50) % 16 == 0) {
      for (int p = 0; p <= 100; p += 25) o += "\r\x1b[K[" + std::string(static_cast<std::size_t>(p / 5), '#') + "] " + std::to_string(p) + "%";
    }
    o += "\r\n";
  }
  return o;
}

// Median of `runs` timings; what `f` returns is dropped after the clock stops, so tearing down
// the terminal it built is not counted.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    [[maybe_unused]] auto kept = f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether two terminals show and hold the same thing: size, cursor, every screen and history
// row's text, widths, marks and wrap flags, and the styles and links behind the cells.
bool same_terminal(const zc::vt::Emulator& a, const zc::vt::Emulator& b) {
  const zc::vt::ScreenStore& sa = a.screen();
  const zc::vt::ScreenStore& sb = b.screen();
  if (a.cols() != b.cols() || a.rows() != b.rows() || sa.history_size() != sb.history_size()) return false;
  if (sa.cursor().row != sb.cursor().row || sa.cursor().col != sb.cursor().col) return false;
  auto same_row = [&](const zc::vt::Row& ra, const zc::vt::Row& rb) {
    if (ra.wrap != rb.wrap || ra.graphemes != rb.graphemes) return false;
    const std::size_t n = std::max(ra.cells.size(), rb.cells.size());
    for (std::size_t x = 0; x < n; ++x) {
      const zc::vt::Cell ca = x < ra.cells.size() ? ra.cells[x] : zc::vt::Cell{};
      const zc::vt::Cell cb = x < rb.cells.size() ? rb.cells[x] : zc::vt::Cell{};
      if (ca.bits != cb.bits || !(sa.style(ca.style) == sb.style(cb.style)) || (ca.link == 0) != (cb.link == 0)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < sa.history_size(); ++i)
    if (!same_row(sa.history_row(i), sb.history_row(i))) return false;
  for (int y = 0; y < a.rows(); ++y)
    if (!same_row(sa.active().at(y), sb.active().at(y))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zc::vt;
  constexpr std::uint64_t kHistory = 5ull << 20;
  std::string workload;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    workload = ss.str();
    if (workload.empty()) {
      std::fprintf(stderr, "empty workload %s\n", argv[1]);
      return 1;
    }
  }
  std::mt19937_64 rng(42);
  // The output that fills the history: written in 64 KiB chunks until the store holds the
  // limit's worth of rows.
  std::string output;
  Emulator e = Emulator::create(200, 120, kHistory);
  std::size_t at = 0;
  while (e.screen().history_bytes() + 64 * 1024 < kHistory) {
    std::string chunk;
    if (!workload.empty()) {
      if (at >= workload.size()) break;
      chunk = workload.substr(at, 64 * 1024);
      at += chunk.size();
    } else {
      chunk = log_chunk(rng, 64);
    }
    e.write(chunk);
    e.take_effects();
    output += chunk;
  }
  e.write("\x1b]0;bench\x07user@host:~/src$ make \x1b[?2004h\x1b[?");  // a prompt and a cut sequence
  output += "\x1b]0;bench\x07user@host:~/src$ make \x1b[?2004h\x1b[?";
  std::printf("terminal: 200x120, history rows %zu, history bytes %llu, output %.1f MiB\n", e.screen().history_size(),
              static_cast<unsigned long long>(e.screen().history_bytes()), static_cast<double>(output.size()) / (1 << 20));

  std::string bytes;
  const double encode_ms = median_ms(7, [&] {
    bytes = *snapshot::save(e);
    return 0;
  });
  std::size_t history_pages = 0;
  const double decode_ms = median_ms(7, [&] {
    auto s = snapshot::Decoder(bytes).decode();
    history_pages = s->screens[0].history.size();
    return s;
  });

  // Restore and replay build the same terminal from what is in memory (the snapshot's bytes, the
  // output's bytes); each is run once untimed so both start warm, then they take turns, which
  // order going first alternating, so a busy machine weighs on both alike.
  auto restore_once = [&] { return snapshot::restore(bytes, kHistory); };
  auto replay_once = [&] {
    Emulator fresh = Emulator::create(200, 120, kHistory);
    fresh.write(output);
    return fresh;
  };
  {
    auto r = restore_once();
    auto p = replay_once();
    if (!r || !same_terminal(*r, p) || !same_terminal(p, e)) {
      std::fprintf(stderr, "the restored terminal is not the one replaying the output builds\n");
      return 1;
    }
  }
  constexpr int kRounds = 15;
  std::vector<double> restore_t, replay_t;
  auto timed = [](auto& f, std::vector<double>& into) {
    const auto t0 = Clock::now();
    [[maybe_unused]] auto kept = f();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) {
      timed(restore_once, restore_t);
      timed(replay_once, replay_t);
    } else {
      timed(replay_once, replay_t);
      timed(restore_once, restore_t);
    }
  }
  const double restore_ms = median(restore_t), replay_ms = median(replay_t);
  std::printf("snapshot size: %zu bytes (%.2f MiB), history pages %zu\n", bytes.size(),
              static_cast<double>(bytes.size()) / (1 << 20), history_pages);
  std::printf("encode (capture + write), median of 7: %.2f ms\n", encode_ms);
  std::printf("decode (records only), median of 7: %.2f ms\n", decode_ms);
  std::printf("restore (decode into a new emulator), median of %d: %.2f ms (min %.2f)\n", kRounds, restore_ms,
              *std::min_element(restore_t.begin(), restore_t.end()));
  std::printf("replay of the output into a new emulator, median of %d: %.2f ms (min %.2f)\n", kRounds, replay_ms,
              *std::min_element(replay_t.begin(), replay_t.end()));
  std::printf("ratio_restore_vs_replay: %.2f\n", replay_ms / restore_ms);
  return 0;
}
