// Request rate of the core's API against tmux's control mode, with many live terminals. Run by hand
// on a release build:
//
//   api_vs_tmux [terminals] [requests]     (default 100 terminals, 2000 requests per figure)
//
// Both sides hold the same number of terminals (tmux: panes, one window each) of 200x120 whose
// screens a program filled, in one private environment. Requests are sequential, each waiting for
// its answer: the core on one kept connection, tmux through one `tmux -C` client. Listing:
// `terminal.list` against `list-panes -a`; reading a screen: `terminal.read` with `lines` 0 against
// `capture-pane -p`, going round the terminals. The core is also timed with a fresh connection per
// request, as a command-line client talks to it. The last line is "ratio_vs_tmux: <r>", the lower
// of the two ratios of our requests per second to tmux's.
#include "api_bench.hpp"
#include "base/address.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kCols = 200, kRows = 120;

template <class F>
double rate(int requests, F&& one) {
  const auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) one(i);
  return requests / (bench::ms_since(t0) / 1000.0);
}

// Latencies in ms of `requests` calls of `one`.
template <class F>
std::vector<double> latencies(int requests, F&& one) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    one(i);
    out.push_back(bench::ms_since(t0));
  }
  return out;
}

std::string read_params(int terminal) {
  return R"({"terminal":")" + base::format_address(static_cast<uint32_t>(terminal)) + R"(","lines":0})";
}

// A reply line of the core that is not an error (the timed loops do not parse replies).
void check_reply(const std::optional<std::string>& line, const char* what) {
  if (!line || line->find("\"result\"") == std::string::npos)
    die(std::string(what) + ": " + line.value_or("no reply"));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;

  test::Env env;
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  bench::enter(env);
  const std::string fill_path = (env.root() / "fill.py").string();
  std::ofstream(fill_path) << bench::kFillScreen;
  bench::seed_kept_terminals(env, n, kCols, kRows,
                             "[\"python3\", \"" + fill_path + "\", \"" + std::to_string(kCols) + "\", \"" +
                                 std::to_string(kRows) + "\"]");

  std::printf("api_vs_tmux: %d terminals of %dx%d with full screens, %d sequential requests per figure\n", n,
              kCols, kRows, requests);
  double ours_list = 0, ours_read = 0, tmux_list = 0, tmux_read = 0;
  std::vector<double> fresh_list, fresh_read;
  {
    bench::ServeCore core(env);
    bench::LineStream conn = core.connect();
    // Every kept terminal got its program and painted its screen.
    const auto ready_by = Clock::now() + std::chrono::seconds(120);
    for (int i = 1; i <= n; ++i) {
      for (;;) {
        json::Value r = core.call(conn, "terminal.read", read_params(i));
        const json::Value* text = r.find("text");
        if (text && text->is_string() && text->as_string().find("END") != std::string::npos) break;
        if (Clock::now() > ready_by)
          die("terminal " + base::format_address(static_cast<uint32_t>(i)) + " never filled its screen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    json::Value list = core.call(conn, "terminal.list");
    const json::Value* terms = list.find("terminals");
    const size_t listed = terms && terms->is_array() ? terms->as_array().size()
                          : list.is_array()          ? list.as_array().size()
                                                     : 0;
    if (listed != static_cast<size_t>(n)) die("terminal.list shows " + std::to_string(listed) + " terminals");

    uint64_t id = 1000;
    auto ask = [&](std::string_view method, const std::string& params, const char* what) {
      if (!conn.write(bench::request_line(++id, method, params))) die("the core went away");
      check_reply(conn.line(), what);
    };
    for (int i = 0; i < 200; ++i) ask("terminal.list", "{}", "warm-up");
    ours_list = rate(requests, [&](int) { ask("terminal.list", "{}", "terminal.list"); });
    for (int i = 0; i < 200; ++i) ask("terminal.read", read_params(1 + i % n), "warm-up");
    ours_read = rate(requests, [&](int i) { ask("terminal.read", read_params(1 + i % n), "terminal.read"); });

    const int fresh = std::max(100, requests / 2);
    fresh_list = latencies(fresh, [&](int) {
      bench::LineStream c = core.connect();
      c.write(bench::request_line(1, "terminal.list", "{}"));
      check_reply(c.line(), "terminal.list (fresh)");
    });
    fresh_read = latencies(fresh, [&](int i) {
      bench::LineStream c = core.connect();
      c.write(bench::request_line(1, "terminal.read", read_params(1 + i % n)));
      check_reply(c.line(), "terminal.read (fresh)");
    });

    std::printf("zc   terminal.list  (one connection): %8.0f req/s\n", ours_list);
    std::printf("zc   terminal.read  (one connection): %8.0f req/s\n", ours_read);
    std::printf("zc   terminal.list  (fresh connection): p50 %.3f ms, p99 %.3f ms\n",
                bench::quantile(fresh_list, 0.5), bench::quantile(fresh_list, 0.99));
    std::printf("zc   terminal.read  (fresh connection): p50 %.3f ms, p99 %.3f ms\n",
                bench::quantile(fresh_read, 0.5), bench::quantile(fresh_read, 0.99));
    std::fflush(stdout);

    // The core's programs end with it; tmux gets the machine to itself.
    (void)core.call(conn, "server.stop");
    env.wait(core.pid(), std::chrono::seconds(60));
  }

  {
    bench::Tmux tmux((env.root() / "tmux.sock").string());
    const std::string program = bench::quoted("exec python3 " + fill_path + " " + std::to_string(kCols) +
                                              " " + std::to_string(kRows));
    tmux.run("new-session -d -s b -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) + " " +
             program);
    tmux.run("set-option -g default-size " + std::to_string(kCols) + "x" + std::to_string(kRows));
    for (int i = 1; i < n; ++i) tmux.run("new-window -d -t b: " + program);
    bench::TmuxControl ctl(env, tmux, "b");

    auto panes = ctl.command("list-panes -a -F '#{pane_id} #{pane_width}x#{pane_height}'");
    if (!panes || panes->size() != static_cast<size_t>(n)) die("tmux has not every pane");
    std::vector<std::string> ids;
    for (const std::string& p : *panes) {
      const std::string size = p.substr(p.find(' ') + 1);
      if (size != std::to_string(kCols) + "x" + std::to_string(kRows)) die("a tmux pane is " + size);
      ids.push_back(p.substr(0, p.find(' ')));
    }
    const auto ready_by = Clock::now() + std::chrono::seconds(120);
    for (const std::string& pane : ids) {
      for (;;) {
        auto screen = ctl.command("capture-pane -p -t " + pane);
        if (screen && !screen->empty() && screen->back().find("END") != std::string::npos) break;
        if (Clock::now() > ready_by) die("pane " + pane + " never filled its screen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }

    auto run = [&](const std::string& cmd) {
      if (!ctl.command(cmd)) die("tmux: " + cmd + " failed");
    };
    for (int i = 0; i < 200; ++i) run("list-panes -a");
    tmux_list = rate(requests, [&](int) { run("list-panes -a"); });
    for (int i = 0; i < 200; ++i) run("capture-pane -p -t " + ids[static_cast<size_t>(i % n)]);
    tmux_read = rate(requests, [&](int i) { run("capture-pane -p -t " + ids[static_cast<size_t>(i % n)]); });
    std::printf("tmux list-panes -a   (control mode):   %8.0f req/s\n", tmux_list);
    std::printf("tmux capture-pane -p (control mode):   %8.0f req/s\n", tmux_read);
  }
  env.cleanup();

  const double list_ratio = ours_list / tmux_list, read_ratio = ours_read / tmux_read;
  std::printf("list ratio (zc/tmux): %.3f\n", list_ratio);
  std::printf("read ratio (zc/tmux): %.3f\n", read_ratio);
  std::printf("ratio_vs_tmux: %.3f\n", std::min(list_ratio, read_ratio));
  return 0;
}
