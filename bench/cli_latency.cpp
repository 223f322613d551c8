// How long one command of the command-line client takes, whole process included, with many live
// terminals: `zc ls --json` and `zc read t50` against tmux's `list-panes -a` and `capture-pane -p`.
// Run by hand on a release build:
//
//   cli_latency [terminals] [samples]     (default 100 terminals, 200 samples per command)
//
// "t50" is the 50th terminal: its address is `base::format_address(50)` (t2b), since addresses
// count in a 30-character alphabet and no t50 exists among 100 terminals.
//
// Both systems hold the same number of live terminals of 200x120 in one private environment, each
// having printed 200 lines and then waiting. Samples take turns between the four commands, so a
// busy machine slows every figure alike; each is the wall time from fork to reaped exit. The last
// line is "ratio_vs_tmux: <r>", the larger of the two p50 ratios ours/tmux (below 1: ours is
// faster). Lines before it split our time: the bare process (`zc --version`) and one API request
// on a fresh connection of our own, with no client process around it.
#include "cli_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kCols = 200, kRows = 120, kLines = 200;

// Prints its 200 lines, the last one "line 200 …", then waits without printing anything more.
std::vector<std::string> printer(const std::string& sh) {
  return {sh, "-c",
          "i=1; while [ $i -le " + std::to_string(kLines) +
              " ]; do echo \"line $i of $0: the quick brown fox jumps over the lazy dog\"; i=$((i+1)); done;"
              " exec cat",
          "printer"};
}

bool shows_last_line(const std::string& screen) {
  return screen.find("line " + std::to_string(kLines) + " of") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int n = argc > 1 ? std::max(50, std::atoi(argv[1])) : 100;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const std::string sh = bench::on_path("sh");

  test::Env env;
  bench::prepare(env);
  std::filesystem::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "config.toml") << "headless = \"" << kCols << "x" << kRows << "\"\n";

  std::printf("cli_latency: %d live terminals of %dx%d with %d printed lines each, %d samples per command\n", n,
              kCols, kRows, kLines, samples);
  std::fflush(stdout);

  // Ours: t1 … tN, all started in the background from outside any terminal.
  for (int i = 1; i <= n; ++i) {
    std::vector<std::string> run = {"zc", "run", "--bg"};
    for (std::string& w : printer(sh)) run.push_back(std::move(w));
    (void)bench::checked(env, run);
  }
  const std::string t50 = base::format_address(50);
  for (int i = 1; i <= n; ++i) {
    const std::string t = base::format_address(static_cast<uint32_t>(i));
    if (!test::eventually([&] { return shows_last_line(bench::checked(env, {"zc", "read", t})); },
                          std::chrono::seconds(120)))
      die(t + " never showed its last line");
  }
  const std::string listed = bench::checked(env, {"zc", "ls", "--json"});
  const auto parsed = json::parse(listed);
  const json::Value* terminals = parsed ? parsed->find("terminals") : nullptr;
  if (!terminals || !terminals->is_array() || terminals->as_array().size() != static_cast<size_t>(n))
    die("zc ls --json does not list " + std::to_string(n) + " terminals: " + listed.substr(0, 300));

  // tmux: one session of N windows, the same program in each; the 50th pane is read.
  bench::TmuxCli tmux(env);
  std::vector<std::string> first = {"new-session", "-d", "-s", "b", "-x", std::to_string(kCols), "-y",
                                    std::to_string(kRows)};
  for (std::string& w : printer(sh)) first.push_back(std::move(w));
  tmux.run(first);
  tmux.run({"set-option", "-g", "default-size", std::to_string(kCols) + "x" + std::to_string(kRows)});
  for (int i = 1; i < n; ++i) {
    std::vector<std::string> more = {"new-window", "-d", "-t", "b:"};
    for (std::string& w : printer(sh)) more.push_back(std::move(w));
    tmux.run(more);
  }
  const std::string panes = tmux.run({"list-panes", "-a", "-F", "#{pane_id} #{pane_width}x#{pane_height}"});
  std::vector<std::string> ids;
  for (size_t at = 0; at < panes.size();) {
    const size_t nl = panes.find('\n', at);
    const std::string line = panes.substr(at, nl - at);
    at = nl == std::string::npos ? panes.size() : nl + 1;
    const size_t blank = line.find(' ');
    if (line.substr(blank + 1) != std::to_string(kCols) + "x" + std::to_string(kRows))
      die("a tmux pane is " + line.substr(blank + 1));
    ids.push_back(line.substr(0, blank));
  }
  if (ids.size() != static_cast<size_t>(n)) die("tmux has " + std::to_string(ids.size()) + " panes");
  for (const std::string& pane : ids) {
    if (!test::eventually([&] { return shows_last_line(tmux.run({"capture-pane", "-p", "-t", pane})); },
                          std::chrono::seconds(120)))
      die("pane " + pane + " never showed its last line");
  }
  const std::string pane50 = ids[49];

  // Where our time goes: a process that only starts and ends, and the bare request per command.
  bench::ServeCore core(env);  // the running core: this only connects to it
  auto api_ms = [&](std::string_view method, const std::string& params) {
    const auto t0 = Clock::now();
    bench::LineStream c = core.connect();
    c.write(bench::request_line(1, method, params));
    auto line = c.line();
    if (!line || line->find("\"result\"") == std::string::npos) die(std::string(method) + ": " + line.value_or(""));
    return bench::ms_since(t0);
  };
  const std::string read_params = R"({"terminal":")" + t50 + R"(","lines":0})";

  std::vector<double> zc_ls, zc_read, tmux_list, tmux_capture, zc_bare, api_list, api_read;
  auto sample = [&](std::vector<double>* into, bench::Timed t, const char* what, bool (*ok)(const std::string&)) {
    if (t.result.code != 0 || !ok(t.result.out))
      die(std::string(what) + " failed: exit " + std::to_string(t.result.code) + " " + t.result.err.substr(0, 500));
    if (into) into->push_back(t.ms);
  };
  auto any = [](const std::string&) { return true; };
  for (int i = -10; i < samples; ++i) {  // the first ten warm the page cache and are not kept
    const bool keep = i >= 0;
    sample(keep ? &zc_ls : nullptr, bench::timed_run(env, {"zc", "ls", "--json"}), "zc ls --json",
           [](const std::string& out) { return out.starts_with("{\"hidden_finished\""); });
    sample(keep ? &tmux_list : nullptr, tmux.timed({"list-panes", "-a"}), "tmux list-panes -a", any);
    sample(keep ? &zc_read : nullptr, bench::timed_run(env, {"zc", "read", t50}), "zc read t50", shows_last_line);
    sample(keep ? &tmux_capture : nullptr, tmux.timed({"capture-pane", "-p", "-t", pane50}), "tmux capture-pane -p",
           shows_last_line);
    sample(keep ? &zc_bare : nullptr, bench::timed_run(env, {"zc", "--version"}), "zc --version", any);
    const double l = api_ms("terminal.list", "{}"), r = api_ms("terminal.read", read_params);
    if (keep) {
      api_list.push_back(l);
      api_read.push_back(r);
    }
  }

  bench::print_quantiles("zc ls --json", zc_ls);
  bench::print_quantiles("tmux list-panes -a", tmux_list);
  bench::print_quantiles(("zc read " + t50 + " (the 50th)").c_str(), zc_read);
  bench::print_quantiles("tmux capture-pane -p", tmux_capture);
  bench::print_quantiles("split: zc --version (process alone)", zc_bare);
  bench::print_quantiles("split: terminal.list (fresh connection)", api_list);
  bench::print_quantiles(("split: terminal.read " + t50 + " (fresh connection)").c_str(), api_read);

  (void)env.run({"zc", "server", "stop"}, {}, std::chrono::seconds(60));
  env.cleanup();

  const double ls_ratio = bench::quantile(zc_ls, 0.5) / bench::quantile(tmux_list, 0.5);
  const double read_ratio = bench::quantile(zc_read, 0.5) / bench::quantile(tmux_capture, 0.5);
  std::printf("ls ratio (zc/tmux):   %.3f\n", ls_ratio);
  std::printf("read ratio (zc/tmux): %.3f\n", read_ratio);
  std::printf("ratio_vs_tmux: %.3f\n", std::max(ls_ratio, read_ratio));
  return 0;
}
