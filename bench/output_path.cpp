// Output throughput through the whole path: a program's output in a holder's pseudo-terminal, the
// holder's frames, the core's link reader and output path, the relay and the emulator; against the
// same program in a tmux pane of the same size (a private tmux server). Run by hand on a release
// build:
//
//   output_path [MB]      (default 200; the coloured workload of gen_vt_workload.py)
//
// Each side is timed from the program's start until its output is in the emulator (ours: the
// terminal's counted line feeds; tmux: the program's own end, signalled through `wait-for`). The
// last line is "ratio_vs_tmux: <our MB/s ÷ tmux MB/s>".
#include "runtime/lifecycle.hpp"
#include "runtime_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr uint16_t kCols = 200, kRows = 120;
constexpr int kRounds = 3;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

double tmux_run(const std::string& socket, const std::string& workload_path) {
  const std::string tmux = "tmux -S " + quoted(socket) + " -f /dev/null";
  const std::string program = "cat " + quoted(workload_path) + "; " + tmux + " wait-for -S done; exec sleep 100000";
  const auto t0 = Clock::now();
  if (std::system((tmux + " new-session -d -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) + " " +
                   quoted(program))
                      .c_str()) != 0)
    die("cannot start tmux");
  if (std::system((tmux + " wait-for done").c_str()) != 0) die("tmux did not finish");
  const double secs = bench::seconds_since(t0);
  (void)std::system((tmux + " kill-server").c_str());
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const double mb = argc > 1 ? std::atof(argv[1]) : 200;
  const uint64_t bytes = static_cast<uint64_t>(mb * 1e6);

  test::Env env;
  bench::enter(env);
  const std::string workload_path = (env.root() / "workload").string();
  const uint64_t lines = bench::line_feeds(bench::workload(workload_path, bytes));
  const std::string tmux_socket = (env.root() / "tmux.sock").string();

  auto rt = runtime::make_runtime(bench::current_paths(), bench::kCoreId, "bench");
  if (!rt) die("make_runtime: " + rt.error().message);
  std::vector<double> ours, theirs;
  {
    bench::Core core(*rt);
    // The holder starts with the first terminal; neither side's timing includes starting a server.
    (void)core.launch({"true"}, kCols, kRows);
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      const uint32_t id = core.launch({"sh", "-c", "cat " + quoted(workload_path) + "; exec sleep 100000"}, kCols, kRows);
      core.wait_printed({id}, lines, std::chrono::seconds(900));
      ours.push_back(bench::seconds_since(t0));
      theirs.push_back(tmux_run(tmux_socket, workload_path));
      std::printf("round %d: through the core %.1f MB/s, tmux %.1f MB/s\n", round + 1, mb / ours.back(),
                  mb / theirs.back());
    }
    runtime::stop_holders(core.rt, true);
  }
  rt->reset();

  const double our_rate = mb / bench::median(ours), tmux_rate = mb / bench::median(theirs);
  std::printf("output: %.0f MB of the coloured workload per run, %ux%u, median of %d runs\n", mb, kCols, kRows, kRounds);
  std::printf("core_mb_per_s: %.1f\n", our_rate);
  std::printf("tmux_mb_per_s: %.1f\n", tmux_rate);
  std::printf("ratio_vs_tmux: %.3f\n", our_rate / tmux_rate);
  return 0;
}
