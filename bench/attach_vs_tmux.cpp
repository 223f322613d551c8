// A person's terminal attached to a terminal: `zc attach` against `tmux attach` (status line off).
// Run by hand on a release build:
//
//   attach_vs_tmux [megabytes] [repaints]     (default 50 MB, 20 repaints)
//
// Each client runs in one outer pty of 120x40 that this program drains, answering the device
// attributes, the colour queries (OSC 10/11/12) and the cell-size query (CSI 16 t) as a terminal
// would. (a) Repaint latency: from starting the client to the last row of a full coloured screen
// shown, median of the repaints. (b) Throughput: attached, the program writes the workload of
// bench/gen_vt_workload.py and then a marker; MB/s from the start signal to the marker shown. The
// last line is "ratio_vs_tmux: <r>", the lower of zc/tmux throughput and tmux/zc latency.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <functional>

#include "api_bench.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kCols = 120, kRows = 40;
constexpr std::string_view kDone = "ZCBENCH_THE_END_MARK";

// Says READY, waits for the GO file, writes the workload, then the marker, and stays.
std::string stream_script(const std::string& go, const std::string& workload) {
  return "printf 'READY\\r\\n'; while [ ! -e " + go + " ]; do sleep 0.005; done; cat " + workload +
         "; printf '\\r\\n%s\\r\\n' " + std::string(kDone) + "; exec sleep 600";
}

// The person's terminal: a pty whose other end the client under test runs on.
class OuterTerminal {
 public:
  OuterTerminal() {
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) die("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~OuterTerminal() {
    ::close(master_);
    ::close(slave_);
  }

  // Starts `argv` with this terminal as its controlling terminal and standard streams.
  pid_t start(const test::Env& env, std::vector<std::string> argv) {
    std::vector<std::string> envs = env.env();
    envs.push_back("TERM=xterm-256color");
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string cwd = env.root().string();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) dup2(slave_, fd);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      signal(SIGPIPE, SIG_DFL);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    return pid;
  }

  // From now on `marker` is looked for in what is drawn.
  void expect(std::string_view marker) {
    marker_ = marker;
    marker_from_ = seen_;
    found_ = false;
  }

  // Drains what the client drew within `wait_ms`, answering its queries; whether the marker has
  // been drawn since expect().
  bool pump(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      char buf[65536];
      for (;;) {
        const ssize_t k = ::read(master_, buf, sizeof buf);
        if (k <= 0) break;
        take(std::string_view(buf, static_cast<size_t>(k)));
      }
    }
    return found_;
  }

  // Pumps until the marker shows; false at the deadline.
  bool wait_marker(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pump(20)) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

  void type(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

  // Pumps until `pid` has ended.
  void wait_exit(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        die("a client did not end");
      }
      pump(10);
    }
  }

 private:
  struct Answer {
    std::string_view query;
    std::string_view reply;
  };
  static constexpr Answer kAnswers[] = {
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[>0c", "\x1b[>1;10;0c"},
      {"\x1b]10;?", "\x1b]10;rgb:d0d0/d0d0/d0d0\x1b\\"},
      {"\x1b]11;?", "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\"},
      {"\x1b]12;?", "\x1b]12;rgb:ffff/ffff/ffff\x1b\\"},
      {"\x1b[16t", "\x1b[6;16;8t"},
  };
  static constexpr size_t kLongestQuery = 6;

  void take(std::string_view bytes) {
    // Only the end of what came before is kept: a query or the marker may straddle two reads.
    const size_t keep = std::max(kLongestQuery, marker_.size());
    if (win_.size() > keep) {
      win_start_ += win_.size() - keep;
      win_.erase(0, win_.size() - keep);
    }
    win_.append(bytes);
    seen_ += bytes.size();
    size_t from = answered_ > win_start_ ? answered_ - win_start_ : 0;
    for (;;) {
      size_t best = std::string::npos;
      const Answer* which = nullptr;
      for (const Answer& a : kAnswers) {
        const size_t at = win_.find(a.query, from);
        if (at < best) {
          best = at;
          which = &a;
        }
      }
      if (!which) break;
      type(which->reply);
      from = best + which->query.size();
      answered_ = win_start_ + from;
    }
    if (!found_ && !marker_.empty()) {
      const size_t start = marker_from_ > win_start_ ? marker_from_ - win_start_ : 0;
      if (win_.find(marker_, start) != std::string::npos) found_ = true;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string win_;
  size_t win_start_ = 0;  // the offset of win_'s first byte in everything drawn
  size_t seen_ = 0;
  size_t answered_ = 0;
  std::string_view marker_;
  size_t marker_from_ = 0;
  bool found_ = false;
};

struct Client {
  std::vector<std::string> argv;
  std::function<void(OuterTerminal&)> detach;
};

// Milliseconds from starting the client to the marker "END" of the last row, per repaint.
std::vector<double> repaints(const test::Env& env, const Client& client, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    OuterTerminal outer;
    outer.expect("END");
    const auto t0 = Clock::now();
    const pid_t pid = outer.start(env, client.argv);
    if (!outer.wait_marker(std::chrono::seconds(60))) die(client.argv[0] + ": the screen never showed");
    out.push_back(bench::ms_since(t0));
    client.detach(outer);
    outer.wait_exit(pid);
  }
  return out;
}

// MB/s of the workload through an attached client.
double throughput(const test::Env& env, const Client& client, const std::string& go, size_t bytes) {
  OuterTerminal outer;
  outer.expect("READY");
  const pid_t pid = outer.start(env, client.argv);
  if (!outer.wait_marker(std::chrono::seconds(60))) die(client.argv[0] + ": never attached");
  // Let the client settle on its first screen before the clock runs.
  for (int i = 0; i < 10; ++i) outer.pump(20);
  outer.expect(kDone);
  const auto t0 = Clock::now();
  std::ofstream(go).put('1');
  if (!outer.wait_marker(std::chrono::seconds(600))) die(client.argv[0] + ": the marker never showed");
  const double ms = bench::ms_since(t0);
  client.detach(outer);
  outer.wait_exit(pid);
  std::filesystem::remove(go);
  return static_cast<double>(bytes) / 1e6 / (ms / 1000.0);
}

// Waits until `done` holds, polling; the end of the program after `what` never happened.
template <class F>
void settle(F&& done, const std::string& what) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) die(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 50;
  const int n = argc > 2 ? std::atoi(argv[2]) : 20;

  test::Env env;
  bench::enter(env);
  const std::string fill = (env.root() / "fill.py").string();
  std::ofstream(fill) << bench::kFillScreen;
  const std::string workload = (env.root() / "workload.bin").string();
  const std::string gen = std::string(ZC_SOURCE_DIR) + "/bench/gen_vt_workload.py";
  if (std::system(
          ("python3 " + bench::quoted(gen) + " " + bench::quoted(workload) + " " + std::to_string(megabytes))
              .c_str()) != 0)
    die("gen_vt_workload.py failed");
  const size_t bytes = std::filesystem::file_size(workload);
  const std::string go = (env.root() / "GO").string();
  const std::string size = "{\"cols\":" + std::to_string(kCols) + ",\"rows\":" + std::to_string(kRows) + "}";
  std::printf("attach_vs_tmux: outer terminal %dx%d, %d repaints, %.1f MB of output\n", kCols, kRows, n,
              static_cast<double>(bytes) / 1e6);

  std::vector<double> zc_repaint, tmux_repaint;
  double zc_mbps = 0, tmux_mbps = 0;
  {
    bench::ServeCore core(env);
    json::Value screen =
        core.call("terminal.run", R"({"argv":["python3",")" + fill + "\",\"" + std::to_string(kCols) +
                                      "\",\"" + std::to_string(kRows) + "\"],\"size\":" + size + "}");
    const std::string t_screen = screen.find("address")->as_string();
    settle(
        [&] {
          json::Value r = core.call("terminal.read", R"({"terminal":")" + t_screen + R"(","lines":0})");
          const json::Value* text = r.find("text");
          return text && text->is_string() && text->as_string().find("END") != std::string::npos;
        },
        "the zc terminal never filled its screen");
    json::Value stream = core.call("terminal.run", R"({"argv":["sh","-c",)" +
                                                       json::write(json::Value(stream_script(go, workload))) +
                                                       "],\"size\":" + size + "}");
    const std::string t_stream = stream.find("address")->as_string();

    const std::string zc = test::zc_binary();
    const auto chord = [](OuterTerminal& outer) { outer.type("\x1c"); };
    zc_repaint = repaints(env, Client{{zc, "attach", t_screen}, chord}, n);
    zc_mbps = throughput(env, Client{{zc, "attach", t_stream}, chord}, go, bytes);
    std::printf("zc   attach: repaint p50 %.2f ms (p90 %.2f), throughput %.1f MB/s\n",
                bench::quantile(zc_repaint, 0.5), bench::quantile(zc_repaint, 0.9), zc_mbps);
    std::fflush(stdout);
    (void)core.call("server.stop");
    env.wait(core.pid(), std::chrono::seconds(60));
  }

  {
    bench::Tmux tmux((env.root() / "tmux.sock").string());
    const std::string dims = " -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) + " ";
    tmux.run(
        "new-session -d -s a" + dims +
        bench::quoted("exec python3 " + fill + " " + std::to_string(kCols) + " " + std::to_string(kRows)));
    tmux.run("new-session -d -s b" + dims + bench::quoted(stream_script(go, workload)));
    tmux.run("set-option -g status off");
    tmux.run("set-option -g default-size " + std::to_string(kCols) + "x" + std::to_string(kRows));
    settle(
        [&] {
          FILE* p = ::popen((tmux.prefix() + " capture-pane -p -t a").c_str(), "r");
          if (!p) return false;
          std::string text;
          char buf[4096];
          while (size_t k = std::fread(buf, 1, sizeof buf, p)) text.append(buf, k);
          ::pclose(p);
          return text.find("END") != std::string::npos;
        },
        "the tmux pane never filled its screen");

    const std::vector<std::string> attach{tmux.binary(), "-S",     tmux.socket(), "-f",
                                          "/dev/null",   "attach", "-t"};
    auto with = [&](const char* session) {
      std::vector<std::string> a = attach;
      a.emplace_back(session);
      return a;
    };
    auto detach = [&](const char* session) {
      return [&tmux, session](OuterTerminal&) { tmux.run(std::string("detach-client -s ") + session); };
    };
    tmux_repaint = repaints(env, Client{with("a"), detach("a")}, n);
    tmux_mbps = throughput(env, Client{with("b"), detach("b")}, go, bytes);
    std::printf("tmux attach: repaint p50 %.2f ms (p90 %.2f), throughput %.1f MB/s\n",
                bench::quantile(tmux_repaint, 0.5), bench::quantile(tmux_repaint, 0.9), tmux_mbps);
  }
  env.cleanup();

  const double latency_ratio = bench::quantile(tmux_repaint, 0.5) / bench::quantile(zc_repaint, 0.5);
  const double throughput_ratio = zc_mbps / tmux_mbps;
  std::printf("repaint ratio (tmux/zc latency): %.3f\n", latency_ratio);
  std::printf("throughput ratio (zc/tmux): %.3f\n", throughput_ratio);
  std::printf("ratio_vs_tmux: %.3f\n", std::min(latency_ratio, throughput_ratio));
  return 0;
}
