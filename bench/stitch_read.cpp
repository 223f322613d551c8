// Speed of a history read of a full-screen program, which scrolls the program's own view with the
// wheel and stitches the captures. Run by hand on a release build:
//
//   stitch_read [runs]     (default 5)
//
// A real `zc serve` in a private environment runs the full-screen fixture (1000 lines, 3 lines per
// wheel press, redrawn at once) at 80x24; each run pokes the fixture into one redraw, so the cache
// of the previous run no longer answers, and times `terminal.read` with `lines` 1000. Printed: each
// run's time and wheel scrolls, the median, the milliseconds per scroll, and last
// "ratio_vs_deadline: <median / 15000 ms>" (the read's default deadline).
#include <signal.h>

#include <sstream>
#include <thread>

#include "api_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kLines = 1000;
constexpr double kDeadlineMs = 15000.0;

// Wheel scrolls up the fixture logged so far ("UP n" lines: one scroll each).
int scrolls_in(const std::string& log_path) {
  auto text = test::read_file(log_path);
  if (!text) return 0;
  std::istringstream in(*text);
  std::string l;
  int n = 0;
  while (std::getline(in, l))
    if (l.starts_with("UP ")) ++n;
  return n;
}

std::string text_of(const json::Value& r) {
  const json::Value* t = r.find("text");
  return t && t->is_string() ? t->as_string() : "";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  test::Env env;
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  env.unset("ZC_STITCH_MS");
  bench::enter(env);
  const std::string log = (env.root() / "fullscreen.log").string();
  std::printf("stitch_read: %d history lines, 3 per wheel press, 80x24, %d runs\n", kLines, runs);
  std::fflush(stdout);

  std::vector<double> ms;
  std::vector<int> scrolls;
  {
    bench::ServeCore core(env);
    const std::string cmd = "exec python3 " + test::source_dir() + "/tests/fixtures/fullscreen.py --lines " +
                            std::to_string(kLines) + " --step 3 --log " + log;
    json::Value started = core.call("terminal.run", R"({"argv":["sh","-c",)" + json::write(json::Value(cmd)) +
                                                        R"(],"size":{"cols":80,"rows":24}})");
    const json::Value* address = started.find("address");
    if (!address || !address->is_string()) die("terminal.run answered " + json::write(started));
    const std::string t = address->as_string();
    const std::string read_screen = R"({"terminal":")" + t + R"("})";
    const std::string read_all = R"({"terminal":")" + t + R"(","lines":1000})";
    if (!test::eventually([&] { return text_of(core.call("terminal.read", read_screen)).find("line 1000") != std::string::npos; },
                          std::chrono::seconds(60)))
      die("the fixture did not show its last line");
    const json::Value got = core.call("terminal.get", read_screen);
    const json::Value* pid = got.find("pid");
    const int program = pid ? static_cast<int>(pid->get_u64().value_or(0)) : 0;
    if (!program) die("no pid for the fixture: " + json::write(got));

    for (int i = 0; i < runs; ++i) {
      // One redraw: output the cache has not seen. Let it land before the read starts.
      ::kill(program, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int before = scrolls_in(log);
      const auto t0 = Clock::now();
      json::Value r = core.call("terminal.read", read_all);
      const double elapsed = bench::ms_since(t0);
      const json::Value* how = r.find("how");
      if (!how || !how->is_string() || how->as_string() != "stitched") die("the read answered " + json::write(r).substr(0, 300));
      const int n = scrolls_in(log) - before;
      std::printf("run %d: %.1f ms, %d scrolls, %s\n", i + 1, elapsed, n,
                  json::write(*r.find("complete")).c_str());
      std::fflush(stdout);
      ms.push_back(elapsed);
      scrolls.push_back(n);
    }
    (void)core.call("server.stop");
  }
  env.cleanup();

  const double median = bench::quantile(ms, 0.5);
  std::vector<int> sorted = scrolls;
  std::sort(sorted.begin(), sorted.end());
  const int median_scrolls = sorted[sorted.size() / 2];
  std::printf("median: %.1f ms\n", median);
  std::printf("scrolls: %d\n", median_scrolls);
  std::printf("ms_per_scroll: %.2f\n", median_scrolls ? median / median_scrolls : 0.0);
  std::printf("ratio_vs_deadline: %.3f\n", median / kDeadlineMs);
  return 0;
}
