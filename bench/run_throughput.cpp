// How fast a program's output goes through a terminal when a command waits for it: `zc run cat` of
// the terminal-output workload against tmux running the same `cat` in a new detached session. Run
// by hand on a release build:
//
//   run_throughput [runs] [megabytes]     (default 5 runs of the 50 MB workload)
//
// Both sides use terminals of 200x120 in one private environment, and take turns run by run so a
// busy machine slows both alike. Ours: the wall time of the `zc run cat <file>` process, which
// returns once cat has exited and prints the terminal's text; its last line must be there. tmux:
// from `new-session -d -x 200 -y 120 cat <file>` (panes stay after their program, remain-on-exit)
// through polling `#{pane_dead}` with `display-message` every 5 ms, then `capture-pane -p` until it
// shows the last line; a session whose pane died without it (tmux often drops what it had not
// read from the pty when the program ends) is run again and counted apart. Each side's figure is the median of
// its runs; the last line is "ratio_vs_tmux: <tmux seconds / ours seconds>" (above 1: ours is
// faster).
#include "cli_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kCols = 200, kRows = 120;
// Ends the workload, so either side can tell the whole of it went through.
constexpr std::string_view kLastLine = "run_throughput: the last line of the workload";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string megabytes = argc > 2 ? argv[2] : "50";

  test::Env env;
  bench::prepare(env);
  const std::string workload = (env.root() / "workload.vt").string();
  (void)bench::checked(env, {bench::on_path("python3"), test::source_dir() + "/bench/gen_vt_workload.py",
                             workload, megabytes});
  std::ofstream(workload, std::ios::app) << "\r\n" << kLastLine << "\r\n";
  const auto bytes = std::filesystem::file_size(workload);

  // Terminals of 200x120 (also the built-in size), and a wait that never checks in first.
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml")
      << "headless = \"" << kCols << "x" << kRows << "\"\nwait_timeout = 3600\n";
  (void)bench::checked(env, {"zc", "server", "start"});

  bench::TmuxCli tmux(env);
  // A session that stays, so the server outlives the measured ones; their panes stay when cat ends.
  tmux.run({"new-session", "-d", "-s", "base", "-x", std::to_string(kCols), "-y", std::to_string(kRows), "cat"});
  tmux.run({"set-window-option", "-g", "remain-on-exit", "on"});

  std::printf("run_throughput: cat of %.1f MB at %dx%d, %d runs each, taking turns\n", bytes / 1e6, kCols,
              kRows, runs);
  std::fflush(stdout);
  // One tmux run: its seconds, or nothing when the pane died without the workload's end, which
  // happens often: the server drops what it had not read from the pty yet.
  int sessions = 0, lost = 0;
  auto tmux_once = [&]() -> std::optional<double> {
    const std::string session = "r" + std::to_string(sessions++);
    const auto t0 = Clock::now();
    tmux.run({"new-session", "-d", "-s", session, "-x", std::to_string(kCols), "-y", std::to_string(kRows), "cat",
              workload});
    while (tmux.run({"display-message", "-p", "-t", session, "#{pane_dead}"}) != "1\n") {
      if (bench::ms_since(t0) > 600'000) die("tmux's cat never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // leave the server the CPU
    }
    // A dead pane may still have output in its pty that the server has not shown yet.
    const auto dead = Clock::now();
    std::optional<double> seconds;
    while (!seconds && bench::ms_since(dead) < 3000) {
      if (tmux.run({"capture-pane", "-p", "-t", session}).find(kLastLine) != std::string::npos)
        seconds = bench::ms_since(t0) / 1000;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string size = tmux.run({"display-message", "-p", "-t", session, "#{pane_width}x#{pane_height}"});
    if (size != std::to_string(kCols) + "x" + std::to_string(kRows) + "\n") die("a tmux pane is " + size);
    tmux.run({"kill-session", "-t", session});
    return seconds;
  };

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    bench::Timed zc = bench::timed_run(env, {"zc", "run", "cat", workload});
    if (zc.result.code != 0) die("zc run cat exited " + std::to_string(zc.result.code) + ": " + zc.result.err);
    if (zc.result.out.find(kLastLine) == std::string::npos)
      die("zc run cat returned without the workload's last line (" + std::to_string(zc.result.out.size()) +
          " bytes of text)");
    ours.push_back(zc.ms / 1000);

    std::optional<double> tmux_s;
    while (!(tmux_s = tmux_once())) {
      if (++lost > 3 * runs) die("tmux lost the end of the output in every run");
    }
    theirs.push_back(*tmux_s);

    std::printf("run %d: zc %7.3f s (%zu bytes of text)   tmux %7.3f s\n", i + 1, ours.back(),
                zc.result.out.size(), *tmux_s);
    std::fflush(stdout);
  }
  if (lost > 0)
    std::printf("tmux lost the end of cat's output in %d of %d sessions (not counted; run again)\n", lost,
                sessions);

  (void)env.run({"zc", "server", "stop"}, {}, std::chrono::seconds(60));
  env.cleanup();

  const double ours_s = bench::quantile(ours, 0.5), tmux_s = bench::quantile(theirs, 0.5);
  std::printf("zc   run cat (median):      %7.3f s   %7.1f MB/s\n", ours_s, bytes / 1e6 / ours_s);
  std::printf("tmux new-session (median):  %7.3f s   %7.1f MB/s\n", tmux_s, bytes / 1e6 / tmux_s);
  std::printf("ratio_vs_tmux: %.3f\n", tmux_s / ours_s);
  return 0;
}
