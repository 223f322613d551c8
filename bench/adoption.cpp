// A core restart with many live terminals: how long the next core takes to adopt them all exactly
// from the handover's snapshots, against rebuilding every screen by replaying the holder's tail
// after the previous core died. Run by hand on a release build:
//
//   adoption [TERMINALS]      (default 100; each 200x120, each having printed 1 MiB)
//
// A first core in a child process starts the programs and is killed with SIGKILL; a new runtime
// adopts them by replay (timed); it hands over, and new runtimes adopt them exactly (timed, three
// times). The last line is "ratio_exact_vs_replay: <replay seconds ÷ exact seconds>".
#include <poll.h>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/load.hpp"
#include "runtime_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr uint64_t kPrinted = 1u << 20;
constexpr uint16_t kCols = 200, kRows = 120;
constexpr const char* kReady = "first-core-ready";

// The child: starts the programs, lets them print, saves, says so and waits to be killed.
int first_core(const std::string& workload_path, int terminals, uint64_t lines) {
  bench::enter_current();
  auto rt = runtime::make_runtime(bench::current_paths(), bench::kCoreId, "bench");
  if (!rt) die("make_runtime: " + rt.error().message);
  bench::Core core(*rt);
  std::vector<uint32_t> ids;
  for (int i = 0; i < terminals; ++i)
    ids.push_back(core.launch({"sh", "-c", "cat '" + workload_path + "'; exec sleep 100000"}, kCols, kRows));
  core.wait_printed(ids, lines, std::chrono::seconds(600));
  if (!runtime::await_persisted_blocking(*core.rt)) die("cannot save the registry");
  std::printf("%s\n", kReady);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 1;
}

bool wait_for_line(int fd, const std::string& line, std::chrono::seconds limit) {
  std::string seen;
  const auto deadline = Clock::now() + limit;
  while (seen.find(line) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct Adopted {
  std::shared_ptr<runtime::Runtime> rt;
  double seconds = 0;
  size_t exact = 0, inexact = 0;
};

Adopted next_core(const settings::paths::Paths& paths) {
  Adopted a;
  const auto t0 = Clock::now();
  auto rt = runtime::load(paths, bench::kCoreId, "bench");
  a.seconds = bench::seconds_since(t0);
  if (!rt) die("load: " + rt.error().message);
  a.rt = *rt;
  auto s = a.rt->lock();
  for (const auto& [id, t] : s->registry.terminals) {
    if (!t.live() || !runtime::emulator_of(*s, id)) continue;
    (t.screen == runtime::Screen::Exact ? a.exact : a.inexact)++;
  }
  return a;
}

std::map<uint32_t, std::string> texts(runtime::Runtime& rt) {
  std::map<uint32_t, std::string> out;
  auto s = rt.lock();
  for (const auto& [id, t] : s->registry.terminals)
    if (vt::Emulator* e = runtime::emulator_of(*s, id)) out[id] = e->plain_text();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string(argv[1]) == "--first-core")
    return first_core(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  const int terminals = argc > 1 ? std::atoi(argv[1]) : 100;

  test::Env env;
  bench::enter(env);
  const std::string workload_path = (env.root() / "workload").string();
  const uint64_t lines = bench::line_feeds(bench::workload(workload_path, kPrinted));

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';
  test::Child first = env.spawn({self, "--first-core", workload_path, std::to_string(terminals), std::to_string(lines)});
  if (!wait_for_line(first.out, kReady, std::chrono::seconds(900))) die("the first core did not get its programs going");
  ::kill(first.pid, SIGKILL);
  env.wait(first.pid);

  const settings::paths::Paths paths = bench::current_paths();
  Adopted replayed = next_core(paths);
  if (replayed.inexact != static_cast<size_t>(terminals)) {
    die("after the crash " + std::to_string(replayed.inexact) + " of " + std::to_string(terminals) +
        " terminals were rebuilt from their tails");
  }
  std::printf("after a crash: %zu terminals rebuilt from their tails in %.3f s\n", replayed.inexact, replayed.seconds);

  std::vector<double> exact_runs;
  std::shared_ptr<runtime::Runtime> current = std::move(replayed.rt);
  for (int round = 0; round < 3; ++round) {
    const auto before = texts(*current);
    const auto t0 = Clock::now();
    runtime::hand_over(current);
    const double handover = bench::seconds_since(t0);
    current.reset();
    Adopted exact = next_core(paths);
    if (exact.exact != static_cast<size_t>(terminals)) {
      die("after the handover " + std::to_string(exact.exact) + " of " + std::to_string(terminals) +
          " terminals came back exactly");
    }
    if (texts(*exact.rt) != before) die("a screen came back different after the handover");
    std::printf("round %d: handover %.3f s, %zu terminals adopted exactly in %.3f s\n", round + 1, handover, exact.exact,
                exact.seconds);
    exact_runs.push_back(exact.seconds);
    current = std::move(exact.rt);
  }
  runtime::stop_holders(current, true);
  current.reset();

  const double exact = bench::median(exact_runs);
  std::printf("terminals: %d (%ux%u, %llu bytes printed each)\n", terminals, kCols, kRows,
              static_cast<unsigned long long>(kPrinted));
  std::printf("replay_s: %.3f\n", replayed.seconds);
  std::printf("exact_s: %.3f\n", exact);
  std::printf("ratio_exact_vs_replay: %.2f\n", replayed.seconds / exact);
  return 0;
}
