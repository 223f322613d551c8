// Latency of typing into a program and of hearing back from it, through the core's API against
// tmux's control mode. Run by hand on a release build:
//
//   input_latency [rounds]     (default 300, after 30 rounds of warm-up)
//
// One private environment holds a real `zc serve` (ZC_SETTLE_MS=0, ZC_QUIET_MS=0; its two terminals
// seeded as kept ones, whose programs it starts) and a private tmux server, each running the same
// two programs at 80x24:
//  (a) send → output: a fresh token typed into `cat`. Ours: `terminal.send`, seen by a
//      `terminal.wait` with `output` asked for before it; tmux: `send-keys -l` through a control-mode
//      client, seen in its %output. Timed from the request to the sight of the token.
//  (b) wake-up: the fake agent, told by the Esc key, notes the monotonic instant just before it
//      writes its idle report and a line of its own. Ours: a pending `terminal.wait` answers; tmux:
//      the line in %output. Timed from that instant to the answer.
// For reference tmux is also timed by polling `capture-pane` every 10 ms after `send-keys`.
// The last line is "ratio_vs_tmux: <r>", the larger of our p50 over control mode's for (a) and (b).
#include <ctime>
#include <mutex>
#include <thread>

#include "api_bench.hpp"
#include "base/address.hpp"

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

constexpr int kCols = 80, kRows = 24, kWarmup = 30;
// Time the core is given to take up a wait before what it waits for is caused.
constexpr auto kArm = std::chrono::milliseconds(30);

// CLOCK_MONOTONIC in ns, the clock the fake agent stamps with.
int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The instant of the last stamp the fake agent wrote, for `state`.
int64_t last_stamp(const std::string& path, std::string_view state) {
  auto text = test::read_file(path);
  if (!text) die("no stamps in " + path);
  const size_t end = text->find_last_not_of('\n');
  const size_t start = text->rfind('\n', end);
  const std::string line = text->substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1) + 1);
  if (!line.starts_with(std::string(state) + " "))
    die("last stamp is not " + std::string(state) + ": " + line);
  return std::stoll(line.substr(state.size() + 1));
}

std::string token(int round) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "tok%06dz", round);
  return buf;
}

struct Figures {
  std::vector<double> ms;
  void print(const char* what) const {
    std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms\n", what, bench::quantile(ms, 0.5),
                bench::quantile(ms, 0.99));
  }
  double p50() const { return bench::quantile(ms, 0.5); }
};

std::string status_word(const json::Value& terminal) {
  const json::Value* st = terminal.find("status");
  const json::Value* word = st ? st->find("state") : nullptr;
  return word && word->is_string() ? word->as_string() : "";
}

// The instants at which the lines of an events subscription arrive, taken by a thread of its own. The
// thread ends when the core closes the connection.
class Arrivals {
 public:
  explicit Arrivals(bench::LineStream s) : stream_(std::move(s)), thread_([this] { run(); }) {}
  ~Arrivals() { thread_.join(); }

  // The arrival of the first line from index `from` on that came after `after` and holds `needle`
  // (waiting up to 5 s); `from` moves past it.
  std::optional<int64_t> find(size_t& from, int64_t after, std::string_view needle) {
    const auto by = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < by) {
      {
        std::lock_guard lock(mu_);
        for (; from < lines_.size(); ++from) {
          if (lines_[from].first > after && lines_[from].second.find(needle) != std::string::npos)
            return lines_[from++].first;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

 private:
  void run() {
    while (auto l = stream_.line()) {
      const int64_t at = monotonic_ns();
      std::lock_guard lock(mu_);
      lines_.emplace_back(at, std::move(*l));
    }
  }

  bench::LineStream stream_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> lines_;
  std::thread thread_;
};

// ---- ours --------------------------------------------------------------------------------------

struct Ours {
  bench::ServeCore& core;
  bench::LineStream waits;  // the connection the waits are asked on
  bench::LineStream calls;  // every other request
  std::string cat, agent, stamps;
  uint64_t id = 100;
  Arrivals* events = nullptr;  // the agent's events, for where the wake-up's time goes
  size_t seen_events = 0;
  std::vector<double> event_ms;

  std::string ask(std::string_view method, const std::string& params) {
    if (!calls.write(bench::request_line(++id, method, params))) die("the core went away");
    auto l = calls.line();
    if (!l || l->find("\"result\"") == std::string::npos)
      die(std::string(method) + ": " + l.value_or("no reply"));
    return *l;
  }

  // Asks for a wait and gives the core time to take it up; false when it answered already.
  bool arm(const std::string& params) {
    if (!waits.write(bench::request_line(++id, "terminal.wait", params))) die("the core went away");
    std::this_thread::sleep_for(kArm);
    if (!waits.readable(0)) return true;
    (void)waits.line();
    return false;
  }

  std::string wait_reply() {
    auto l = waits.line();
    if (!l || l->find("\"result\"") == std::string::npos) die("terminal.wait: " + l.value_or("no reply"));
    return *l;
  }

  // (a): ms from the send to the wait's answer; nothing when the round has to be done again.
  std::optional<double> send_round(int round) {
    const std::string tok = token(round);
    if (!arm(R"({"terminal":")" + cat + R"(","output":")" + tok + R"(","timeout":10})")) return std::nullopt;
    const auto t0 = Clock::now();
    if (!calls.write(bench::request_line(++id, "terminal.send",
                                         R"({"terminal":")" + cat + R"(","text":")" + tok + "\"}")))
      die("the core went away");
    const std::string reply = wait_reply();
    const double ms = bench::ms_since(t0);
    auto sent = calls.line();
    if (!sent || sent->find("\"result\"") == std::string::npos)
      die("terminal.send: " + sent.value_or("no reply"));
    if (reply.find(R"("reason":"output")") == std::string::npos) return std::nullopt;
    return ms;
  }

  // (b): ms from the agent's stamp to the wait's answer.
  std::optional<double> wake_round() {
    ask("terminal.keys", R"({"terminal":")" + agent + R"(","keys":["enter"]})");
    const auto by = Clock::now() + std::chrono::seconds(10);
    while (status_word(get(agent)) != "working") {
      if (Clock::now() > by) die("the agent never went working");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!arm(R"({"terminal":")" + agent + R"(","timeout":10})")) return std::nullopt;
    if (!calls.write(
            bench::request_line(++id, "terminal.keys", R"({"terminal":")" + agent + R"(","keys":["esc"]})")))
      die("the core went away");
    const std::string reply = wait_reply();
    const int64_t seen = monotonic_ns();
    auto keyed = calls.line();
    if (!keyed || keyed->find("\"result\"") == std::string::npos)
      die("terminal.keys: " + keyed.value_or("no reply"));
    if (reply.find(R"("reason":"status")") == std::string::npos ||
        reply.find(R"("status":"idle")") == std::string::npos)
      return std::nullopt;
    const int64_t stamp = last_stamp(stamps, "idle");
    if (auto at = events->find(seen_events, stamp, R"("state":"idle")"))
      event_ms.push_back(static_cast<double>(*at - stamp) / 1e6);
    return static_cast<double>(seen - stamp) / 1e6;
  }

  json::Value get(const std::string& terminal) {
    auto v = json::parse(ask("terminal.get", R"({"terminal":")" + terminal + "\"}"));
    const json::Value* r = v ? v->find("result") : nullptr;
    return r ? *r : json::Value();
  }
};

// ---- tmux --------------------------------------------------------------------------------------

struct TmuxSide {
  bench::TmuxControl& ctl;
  std::string cat, agent, stamps;

  // Reads until a %output of `pane` shows `needle`; false when the stream ends first.
  bool see_output(const std::string& pane, const std::string& needle) {
    const std::string prefix = "%output " + pane + " ";
    std::string seen;
    for (;;) {
      auto l = ctl.line();
      if (!l) return false;
      if (!l->starts_with(prefix)) continue;
      seen += bench::unescape_output(std::string_view(*l).substr(prefix.size()));
      if (seen.find(needle) != std::string::npos) return true;
    }
  }

  double send_round(int round) {
    const std::string tok = token(round);
    const auto t0 = Clock::now();
    ctl.send("send-keys -t " + cat + " -l " + tok);
    if (!see_output(cat, tok)) die("tmux never showed " + tok);
    return bench::ms_since(t0);
  }

  double wake_round(int round) {
    ctl.send("send-keys -t " + agent + " Escape");
    // The agent numbers its reports: its first was at start, then one per round.
    if (!see_output(agent, "idle " + std::to_string(round + 2) + "\r\n")) die("tmux never showed the report");
    const int64_t seen = monotonic_ns();
    return static_cast<double>(seen - last_stamp(stamps, "idle")) / 1e6;
  }

  // Polls the screen every 10 ms until it shows `needle`.
  void poll_screen(const std::string& pane, const std::string& needle) {
    for (int i = 0; i < 1000; ++i) {
      auto screen = ctl.command("capture-pane -p -t " + pane);
      if (!screen) die("capture-pane failed");
      for (const std::string& row : *screen)
        if (row.find(needle) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the screen never showed " + needle);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;

  test::Env env;
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  env.set("ZC_SETTLE_MS", "0");
  env.set("ZC_QUIET_MS", "0");
  bench::enter(env);
  const std::string agent_path = test::source_dir() + "/tests/fixtures/fa.py";
  const std::string our_stamps = (env.root() / "ours.stamps").string();
  const std::string tmux_stamps = (env.root() / "tmux.stamps").string();

  // Two kept terminals whose programs the core starts: cat in the first, the fake agent in the second.
  bench::seed_kept_terminals(env, 2, kCols, kRows,
                             "[\"sh\", \"-c\", \"if [ \\\"$ZC_TERMINAL_ID\\\" = " + base::format_address(1) +
                                 " ]; then exec cat; else exec python3 " + agent_path +
                                 " --work 3600 --stamp " + our_stamps + "; fi\"]");

  std::printf("input_latency: %d rounds after %d of warm-up, %dx%d, ZC_SETTLE_MS=0 ZC_QUIET_MS=0\n", rounds,
              kWarmup, kCols, kRows);
  Figures ours_send, ours_wake, our_event, tmux_send, tmux_wake, poll_send, poll_wake;
  int retried = 0;
  {
    bench::ServeCore core(env);
    Ours ours{core, core.connect(), core.connect(), {}, {}, our_stamps};
    ours.cat = base::format_address(1);
    ours.agent = base::format_address(2);
    const auto by = Clock::now() + std::chrono::seconds(30);
    auto started = [&](const std::string& t) {
      const json::Value* pid = ours.get(t).find("pid");
      return pid && pid->is_integer();
    };
    while (!started(ours.cat) || status_word(ours.get(ours.agent)) != "idle") {
      if (Clock::now() > by) die("the agent never reported");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    for (int r = 0; r < kWarmup + rounds; ++r) {
      std::optional<double> ms;
      while (!(ms = ours.send_round(r))) ++retried;
      if (r >= kWarmup) ours_send.ms.push_back(*ms);
    }
    bench::LineStream subscription = core.connect();
    if (!subscription.write(
            bench::request_line(1, "events.subscribe", R"({"terminal":")" + ours.agent + "\"}")))
      die("the core went away");
    if (auto l = subscription.line(); !l || l->find("\"result\"") == std::string::npos)
      die("events.subscribe: " + l.value_or("no reply"));
    Arrivals events(std::move(subscription));
    ours.events = &events;
    for (int r = 0; r < kWarmup + rounds; ++r) {
      std::optional<double> ms;
      while (!(ms = ours.wake_round())) ++retried;
      if (r >= kWarmup) ours_wake.ms.push_back(*ms);
    }
    our_event.ms.assign(ours.event_ms.begin() + std::min<size_t>(kWarmup, ours.event_ms.size()),
                        ours.event_ms.end());
    (void)ours.ask("server.stop", "{}");
    env.wait(core.pid(), std::chrono::seconds(60));
  }

  {
    bench::Tmux tmux((env.root() / "tmux.sock").string());
    const std::string dims = " -x " + std::to_string(kCols) + " -y " + std::to_string(kRows);
    tmux.run("new-session -d -s b" + dims + " cat");
    tmux.run("new-window -d -t b: " +
             bench::quoted("exec python3 " + agent_path + " --work 3600 --stamp " + tmux_stamps));
    bench::TmuxControl ctl(env, tmux, "b");
    auto panes = ctl.command("list-panes -s -t b -F '#{pane_id}'");
    if (!panes || panes->size() != 2) die("tmux has not both panes");
    TmuxSide side{ctl, (*panes)[0], (*panes)[1], tmux_stamps};
    // The agent is up once its first report is stamped.
    if (!test::eventually(
            [&] { return test::read_file(tmux_stamps).value_or("").find("idle") != std::string::npos; },
            std::chrono::seconds(30)))
      die("the agent in tmux never reported");

    int wakes = 0;
    for (int r = 0; r < kWarmup + rounds; ++r) {
      const double ms = side.send_round(r);
      if (r >= kWarmup) tmux_send.ms.push_back(ms);
    }
    for (int r = 0; r < kWarmup + rounds; ++r) {
      const double ms = side.wake_round(wakes++);
      if (r >= kWarmup) tmux_wake.ms.push_back(ms);
    }
    // Reference: the same through polling the screen.
    for (int r = 0; r < kWarmup + rounds; ++r) {
      const std::string tok = token(100000 + r);
      const auto t0 = Clock::now();
      if (!ctl.command("send-keys -t " + side.cat + " -l " + tok)) die("send-keys failed");
      side.poll_screen(side.cat, tok);
      if (r >= kWarmup) poll_send.ms.push_back(bench::ms_since(t0));
    }
    for (int r = 0; r < kWarmup + rounds; ++r) {
      if (!ctl.command("send-keys -t " + side.agent + " Escape")) die("send-keys failed");
      side.poll_screen(side.agent, "idle " + std::to_string(wakes++ + 2));
      const int64_t seen = monotonic_ns();
      if (r >= kWarmup)
        poll_wake.ms.push_back(static_cast<double>(seen - last_stamp(tmux_stamps, "idle")) / 1e6);
    }
  }
  env.cleanup();

  ours_send.print("(a) send -> output, zc send + wait");
  tmux_send.print("(a) send -> output, tmux control mode");
  poll_send.print("(a) send -> output, tmux capture-pane 10 ms");
  ours_wake.print("(b) wake-up, zc wait");
  our_event.print("(b) wake-up, zc status event (reference)");
  tmux_wake.print("(b) wake-up, tmux control mode");
  poll_wake.print("(b) wake-up, tmux capture-pane 10 ms");
  if (retried) std::printf("rounds done again (a wait answered before its cause): %d\n", retried);
  const double ra = ours_send.p50() / tmux_send.p50(), rb = ours_wake.p50() / tmux_wake.p50();
  std::printf("ratio (a) zc/tmux p50: %.3f\n", ra);
  std::printf("ratio (b) zc/tmux p50: %.3f\n", rb);
  std::printf("ratio_vs_tmux: %.3f\n", std::max(ra, rb));
  return 0;
}
