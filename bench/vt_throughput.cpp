// Output throughput of the emulator with scrollback, next to libvterm's own screen layer with a
// scrollback kept from its sb_pushline callbacks, on the workload of gen_vt_workload.py.
//
//   python3 bench/gen_vt_workload.py /tmp/vt_workload.bin
//   build/vt-rel/bench/vt_throughput /tmp/vt_workload.bin
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <vterm.h>

#include "vt/emulator.hpp"
#include "vt/relay.hpp"
#include "vt/screen_store.hpp"

namespace {

constexpr std::size_t kChunk = 4096;  // what one pty read typically brings
// 5 * 2^20 = 5,242,880 bytes. The emulator gets it as its history limit and push enforces it on
// the libvterm side, so both keep a scrollback under the same figure.
constexpr std::uint64_t kHistory = 5ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// libvterm's screen layer with a byte-bounded scrollback of copied cells, as a terminal built on
// it would keep.
struct VTermScreenTerminal {
  VTerm* vt;
  VTermScreen* screen;
  std::deque<std::vector<VTermScreenCell>> history;
  // Sum of cols * sizeof(VTermScreenCell) over the rows in history. push and pop must change it
  // together with the deque, and the overhead of the vectors and the deque is not counted.
  std::size_t bytes = 0;

  // Called by libvterm for a row that leaves the top of the screen. The cells belong to libvterm,
  // so they are copied; user is the pointer given to vterm_screen_set_callbacks.
  static int push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VTermScreenTerminal*>(user);
    self->history.emplace_back(cells, cells + cols);
    self->bytes += static_cast<std::size_t>(cols) * sizeof(VTermScreenCell);
    // The new row is added first and the oldest rows go afterwards, so the total can pass the
    // limit by one row until this loop ends.
    while (self->bytes > kHistory && !self->history.empty()) {
      self->bytes -= self->history.front().size() * sizeof(VTermScreenCell);
      self->history.pop_front();
    }
    return 1;
  }
  // Hands the newest row back to libvterm. Returning 0 says there is none; a stored row shorter
  // than cols is filled up with zeroed cells, and a longer one is cut.
  static int pop(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VTermScreenTerminal*>(user);
    if (self->history.empty()) return 0;
    auto& row = self->history.back();
    for (int i = 0; i < cols; ++i) cells[i] = i < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(i)] : VTermScreenCell{};
    self->bytes -= row.size() * sizeof(VTermScreenCell);
    self->history.pop_back();
    return 1;
  }

  VTermScreenTerminal(int cols, int rows) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    // The table is static because libvterm keeps the pointer, not a copy. Its entries go by
    // position: the first six callbacks are unused, then come sb_pushline and sb_popline.
    static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &push, &pop};
    // libvterm now holds this, so the object has to stay at its address for as long as vt lives.
    vterm_screen_set_callbacks(screen, &cb, this);
    vterm_screen_reset(screen, 1);
  }
  // Frees the screen layer too, which vt owns.
  ~VTermScreenTerminal() { vterm_free(vt); }
  void write(std::string_view s) { vterm_input_write(vt, s.data(), s.size()); }
};

// Times one pass over data in kChunk pieces. substr clamps the last one: 10,000 bytes go in as
// 4096, 4096 and 1808.
template <class F>
double run(const std::string& data, F&& write) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += kChunk) write(std::string_view(data).substr(at, kChunk));
  return seconds_since(t0);
}

// Large blocks that malloc maps separately are counted in hblkhd and not in uordblks, so both are
// needed for the total.
std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKLOAD (made by bench/gen_vt_workload.py)\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string data = ss.str();
  if (data.empty()) {
    std::fprintf(stderr, "empty workload %s\n", argv[1]);
    return 2;
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("workload: %.1f MB, %zu-byte chunks, 80x24, history %llu bytes\n", mb, kChunk,
              static_cast<unsigned long long>(kHistory));

  double best_emu = 1e9, best_relay = 1e9, best_vterm = 1e9;
  std::size_t relayed = 0;
  // Each contender gets a new terminal per round, made before the clock starts. The fastest of the
  // three rounds counts, which keeps a round slowed by other load out of the result.
  for (int round = 0; round < 3; ++round) {
    {
      auto emu = zc::vt::Emulator::create(80, 24, kHistory);
      best_emu = std::min(best_emu, run(data, [&](std::string_view c) {
                            emu.write(c);
                            // Taken after every chunk here and in the relay run, so both timings
                            // include this cost.
                            emu.take_effects();
                          }));
    }
    {
      auto emu = zc::vt::Emulator::create(80, 24, kHistory);
      zc::vt::RelayState rs;
      // Reset per round, so the printed count is that of one pass and not the sum of three.
      relayed = 0;
      best_relay = std::min(best_relay, run(data, [&](std::string_view c) {
                              relayed += zc::vt::relay::feed_output(rs, emu, c).size();
                              emu.take_effects();
                            }));
    }
    {
      VTermScreenTerminal t(80, 24);
      best_vterm = std::min(best_vterm, run(data, [&](std::string_view c) { t.write(c); }));
    }
  }
  // Megabytes of 10^6 bytes per second: 50 MB in 0.25 s gives 200.
  const double a = mb / best_relay, a_emu = mb / best_emu, b = mb / best_vterm;
  std::printf("emulator alone:            %8.1f MB/s\n", a_emu);
  std::printf("relay + emulator (a):      %8.1f MB/s  (%zu bytes to viewers)\n", a, relayed);
  std::printf("libvterm VTermScreen (b):  %8.1f MB/s\n", b);

  // Memory held by one terminal whose history is full.
  {
    const std::size_t before = heap_in_use();
    auto* emu = new zc::vt::Emulator(zc::vt::Emulator::create(80, 24, kHistory));
    // substr stops at the end of a shorter workload. Its temporary copy is freed when this
    // statement ends, before the second heap reading, so it is not counted as held by the
    // terminal.
    emu->write(data.substr(0, 20'000'000));
    const std::size_t after = heap_in_use();
    std::printf("one terminal with a full history: %zu bytes held, history %llu of %llu bytes in %zu rows\n",
                after - before, static_cast<unsigned long long>(emu->screen().history_bytes()),
                static_cast<unsigned long long>(kHistory), emu->screen().history_size());
    delete emu;
  }
  // Above 1, the relay and emulator together are faster than libvterm's screen layer.
  std::printf("ratio_vs_vtermscreen: %.2f\n", a / b);
  return 0;
}
