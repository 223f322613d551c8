// `zc server restart` again and again while clients keep sending, waiting, reading, listing and
// starting terminals: some clients are the real `zc` (one process per request), some keep a raw
// JSON-RPC connection open. Every reply must be right for its own request; a request that the
// restart cuts must end with the client's restart error (for `zc`; its lost-core error when the
// connection closed before the request could be written) or a closed connection (raw), and nothing
// may hang. Afterwards every terminal still runs the same program and shows the last text that was
// acknowledged as sent to it, on a line of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "e2e/cli_fixture.hpp"
#include "support/long_form.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Long enough that only a hang reaches it, even under sanitizers on a loaded machine.
constexpr auto kCallDeadline = 90s;

// Each terminal names itself, then answers every line it is given with "got <line>", reporting
// itself working meanwhile so a wait has a turn to see end.
constexpr const char* kEcho =
    "echo \"banner $ZC_TERMINAL_ID.\"\n"
    "while IFS= read -r l; do printf '\\033]7501;state=working\\007'; echo \"got $l\";"
    " printf '\\033]7501;state=idle\\007'; done\n";

const std::string kRestartedError =
    "unavailable|the core restarted while this ran (an update?)|run the command again; terminals kept running";

// What every client saw, shared between their threads.
struct Tally {
  std::mutex m;
  std::vector<std::string> faults;
  std::map<std::string, std::string> last_sent;  // terminal -> the last text acknowledged as sent
  std::set<std::string> started;                 // addresses that terminal.run answered
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> cut{0};

  void fault(const std::string& who, const std::string& what) {
    std::lock_guard l(m);
    faults.push_back(who + ": " + what);
  }
  void sent(const std::string& terminal, const std::string& text) {
    std::lock_guard l(m);
    last_sent[terminal] = text;
  }
  // False when the address was handed out before: two runs were given the same terminal.
  bool fresh_run(const std::string& address) {
    std::lock_guard l(m);
    return started.insert(address).second;
  }
};

// A read of `terminal` is its own text: only its own lines, and something of it at all.
std::string wrong_text(const std::string& terminal, const std::string& text) {
  // Whole names only: a line caught half printed must not read as another terminal's.
  static const std::regex marker(R"(got (t[0-9a-z]+)-|banner (t[0-9a-z]+)\.)");
  bool own = false;
  for (std::sregex_iterator it(text.begin(), text.end(), marker), end; it != end; ++it) {
    const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (name != terminal) return "shows " + (*it)[0].str() + ": " + text;
    own = true;
  }
  return own ? "" : "shows nothing of " + terminal + ": " + text;
}

// A wait's answer names the terminal waited on and ends by its status or a check-in.
std::string wrong_wait(const std::string& terminal, const json::Value& w) {
  const std::string reason = at(w, {"reason"});
  if (at(w, {"terminal"}) != "\"" + terminal + "\"" ||
      (reason != R"("status")" && reason != R"("timeout")" && reason != R"("output")"))
    return "wait answered " + json::write(w);
  return "";
}

// Every terminal of the test in a list answer, live.
std::string wrong_list(const std::vector<std::string>& terminals, const json::Value& list) {
  const json::Value* all = list.find("terminals");
  if (!all || !all->is_array()) return "list answered " + json::write(list);
  const std::string text = json::write(*all);
  for (const std::string& t : terminals)
    if (text.find("\"address\":\"" + t + "\"") == std::string::npos) return "list lacks " + t + ": " + text;
  return "";
}

// A run that reaches a core between the restart's request and its end is refused a holder: the
// core's own answer while it restarts, not a wrong one.
bool refused_while_restarting(const std::string& kind_json, const std::string& message_json) {
  return kind_json == "\"unavailable\"" && message_json.find("the core is stopping or restarting") != std::string::npos;
}

// A `zc` that reached the old core's socket as the core was ending finds the connection closed
// before it could write its request: nothing was asked, as for a raw client whose write fails.
bool closed_before_asking(const CliResult& r) {
  return error_line(r).starts_with("unavailable|lost the core: Broken pipe");
}

// A kept connection that reconnects when the core closes it.
class Connection {
 public:
  explicit Connection(std::string socket) : socket_(std::move(socket)) {}

  enum class Outcome { reply, closed, hung };

  // Sends one request line and reads one reply line.
  Outcome ask(const std::string& line, std::string& reply) {
    if (!s_.valid() && !reconnect()) return Outcome::hung;
    if (!platform::pipe_write_all(s_, line + "\n")) return drop();
    const auto deadline = std::chrono::steady_clock::now() + kCallDeadline;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Outcome::reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Outcome::hung;
      pollfd p{s_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
      char chunk[65536];
      auto n = platform::pipe_read(s_, chunk, sizeof chunk);
      if (!n || *n == 0) return drop();
      buf_.append(chunk, *n);
    }
  }

 private:
  Outcome drop() {
    s_ = platform::Socket();
    buf_.clear();
    return Outcome::closed;
  }
  // The next core opens the socket within the restart; until then nothing answers.
  bool reconnect() {
    return eventually(
        [&] {
          auto s = platform::open_pipe(socket_);
          if (s) s_ = std::move(*s);
          return s.has_value();
        },
        kCallDeadline);
  }

  std::string socket_;
  platform::Socket s_;
  std::string buf_;
};

struct RestartUnderLoad : CliWithCore {
  Tally tally;
  std::vector<std::string> terminals;  // one per client, each sent to by its client alone
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> progress;  // answered requests per client

  void prepare() override {
    // Holders wait for the test's cores; none of them starts one of its own.
    env.set("ZC_HOLDER_GRACE_MS", "600000");
    // A loaded machine may take longer than a person would wait for a core to come (back); the
    // outcome of each call must not depend on that.
    env.set("ZC_CORE_START_MS", "60000");
    env.set("ZC_CORE_BACK_MS", "60000");
  }

  json::Value call(std::string_view method, const std::string& params) { return core->call(method, params); }

  std::string read_text(const std::string& t) {
    return at(call("terminal.read", R"({"terminal":")" + t + R"(","lines":2000})"), {"result", "text"});
  }

  // The raw client: the five methods in turn on one kept connection.
  void raw_client(size_t me) {
    const std::string who = "raw client " + std::to_string(me);
    const std::string& mine = terminals[me];
    Connection c(core_socket(env));
    uint64_t id = me * 1'000'000;
    for (uint64_t round = 0; !stop; ++round) {
      const std::string text = mine + "-r" + std::to_string(round);
      struct Step {
        const char* method;
        std::string params;
      };
      std::vector<Step> steps = {
          {"terminal.send", R"({"terminal":")" + mine + R"(","text":")" + text + R"("})"},
          {"terminal.wait", R"({"terminal":")" + mine + R"(","timeout":2})"},
          {"terminal.read", R"({"terminal":")" + mine + R"(","lines":2000})"},
          {"terminal.list", "{}"},
      };
      if (round % 4 == 0) steps.push_back({"terminal.run", R"({"argv":["true"]})"});
      for (const Step& step : steps) {
        if (stop) return;
        const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                                 step.method + R"(","params":)" + step.params + "}";
        std::string reply;
        switch (c.ask(line, reply)) {
          case Connection::Outcome::hung:
            tally.fault(who, std::string(step.method) + " hung: no reply and no close within the deadline");
            return;
          case Connection::Outcome::closed:
            ++tally.cut;
            continue;
          case Connection::Outcome::reply:
            break;
        }
        const std::string problem = judge_raw(step.method, mine, id, text, reply);
        if (!problem.empty()) tally.fault(who, problem);
        ++tally.answered;
        ++*progress[me];
      }
    }
  }

  std::string judge_raw(const std::string& method, const std::string& mine, uint64_t id, const std::string& text,
                        const std::string& reply) {
    auto v = json::parse(reply);
    if (!v) return method + " answered a line that is not JSON: " + reply;
    if (at(*v, {"id"}) != std::to_string(id)) return method + " #" + std::to_string(id) + " answered " + reply;
    const json::Value* r = v->find("result");
    if (!r && method == "terminal.run" && refused_while_restarting(at(*v, {"error", "data", "kind"}),
                                                                  at(*v, {"error", "message"})))
      return "";
    if (!r) return method + " failed: " + reply;
    return judge(method, mine, text, *r);
  }

  // The result of `method` on `mine` (`text` the one sent) as it should be; empty when it is.
  std::string judge(const std::string& method, const std::string& mine, const std::string& text, const json::Value& r) {
    if (method == "terminal.send") {
      if (at(r, {"turn"}) == "<absent>") return "send answered " + json::write(r);
      tally.sent(mine, text);
      return "";
    }
    if (method == "terminal.wait") return wrong_wait(mine, r);
    if (method == "terminal.read") {
      const json::Value* t = r.find("text");
      if (!t || !t->is_string()) return "read answered " + json::write(r);
      return wrong_text(mine, t->as_string());
    }
    if (method == "terminal.list") return wrong_list(terminals, r);
    const json::Value* address = r.find("address");
    if (!address || !address->is_string() || !std::regex_match(address->as_string(), std::regex(R"(t[0-9a-z]+)")))
      return "run answered " + json::write(r);
    if (!tally.fresh_run(address->as_string())) return "run handed out " + address->as_string() + " twice";
    return "";
  }

  // The `zc` client: one process per request, the same five in turn.
  void cli_client(size_t me) {
    const std::string who = "zc client " + std::to_string(me);
    const std::string& mine = terminals[me];
    for (uint64_t round = 0; !stop; ++round) {
      const std::string text = mine + "-c" + std::to_string(round);
      std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
          {"terminal.send", {"send", mine, text}},
          {"terminal.wait", {"wait", mine, "--timeout", "2"}},
          {"terminal.read", {"read", "--json", mine, "--lines", "2000"}},
          {"terminal.list", {"ls"}},
      };
      if (round % 4 == 0) steps.push_back({"terminal.run", {"run", "--bg", "true"}});
      for (const auto& [method, args] : steps) {
        if (stop) return;
        CliResult r = run_zc(env, args, {.deadline = kCallDeadline});
        std::string problem;
        if (r.timed_out) {
          tally.fault(who, "zc " + args[0] + " hung: " + testing::PrintToString(r));
          return;
        }
        if (r.code == 5 && json::parse(r.err) &&
            (error_line(r) == kRestartedError || closed_before_asking(r) ||
             (method == "terminal.run" && refused_while_restarting("\"unavailable\"", "\"" + error_line(r, "\"") + "\"")))) {
          ++tally.cut;
          continue;
        }
        auto out = json::parse(r.out);
        if (r.code != 0 || !out)
          problem = "zc " + args[0] + " ended " + testing::PrintToString(r);
        else
          problem = judge(method, mine, text, *out);
        if (!problem.empty()) tally.fault(who, problem);
        ++tally.answered;
        ++*progress[me];
      }
    }
  }

  // Waits until every client has had an answer since `before`; false when one never does.
  bool all_answered_since(const std::vector<uint64_t>& before) {
    return eventually(
        [&] {
          for (size_t i = 0; i < progress.size(); ++i)
            if (*progress[i] <= before[i]) return false;
          return true;
        },
        120s);
  }
  std::vector<uint64_t> progress_now() {
    std::vector<uint64_t> v;
    for (auto& p : progress) v.push_back(*p);
    return v;
  }
};

TEST_F(RestartUnderLoad, NoRequestIsAnsweredWronglyAndNoneHangs) {
  const size_t clients = sized<size_t>(4, 16);
  const int restarts = sized(3, 20);

  std::map<std::string, std::string> pids;
  for (size_t i = 0; i < clients; ++i) {
    json::Value r = call("terminal.run", R"({"argv":["sh","-c",)" + json::write(json::Value(std::string(kEcho))) + "]}");
    const json::Value* address = r.find("result") ? r.find("result")->find("address") : nullptr;
    ASSERT_TRUE(address && address->is_string()) << json::write(r);
    terminals.push_back(address->as_string());
    progress.push_back(std::make_unique<std::atomic<uint64_t>>(0));
  }
  for (const std::string& t : terminals) {
    ASSERT_TRUE(eventually([&] { return read_text(t).find("banner " + t + ".") != std::string::npos; }, 30s))
        << t << " shows " << read_text(t);
    pids[t] = at(call("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "pid"});
  }

  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i)
    threads.emplace_back([this, i] { i % 2 == 0 ? raw_client(i) : cli_client(i); });
  // However the test leaves, the clients stop first.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, threads};

  std::string core_pid = at(call("server.status", "{}"), {"result", "pid"});
  for (int n = 0; n < restarts; ++n) {
    // Each restart lands while every client is busy.
    ASSERT_TRUE(all_answered_since(progress_now())) << "a client made no progress before restart " << n;
    CliResult r = run_zc(env, {"server", "restart"}, {.deadline = kCallDeadline});
    // A failed restart ends the loop, but what the clients saw is still reported below.
    EXPECT_FALSE(r.timed_out) << "server restart hung: " << r;
    EXPECT_EQ(r.code, 0) << "restart " << n << ": " << r;
    if (r.code != 0) break;
    const std::string now = at(json_line(r.out), {"pid"});
    EXPECT_NE(now, core_pid) << "restart " << n << " left the same core";
    core_pid = now;
  }
  ASSERT_TRUE(all_answered_since(progress_now())) << "a client made no progress after the last restart";
  stop = true;
  for (auto& t : threads) t.join();

  {
    std::lock_guard l(tally.m);
    for (const std::string& f : tally.faults) ADD_FAILURE() << f;
  }
  // The clients were busy across the restarts, so some requests were answered; cuts are allowed,
  // not required.
  EXPECT_GT(tally.answered.load(), clients);
  RecordProperty("answered", static_cast<int>(tally.answered));
  RecordProperty("cut", static_cast<int>(tally.cut));
  std::printf("%d restarts under %zu clients: %llu answered, %llu cut\n", restarts, clients,
              static_cast<unsigned long long>(tally.answered), static_cast<unsigned long long>(tally.cut));

  // Every program lived through every restart, and what was acknowledged as sent reached it.
  for (const std::string& t : terminals) {
    json::Value got = call("terminal.get", R"({"terminal":")" + t + R"("})");
    EXPECT_EQ(at(got, {"result", "pid"}), pids[t]) << t;
    EXPECT_EQ(at(got, {"result", "state"}), R"("live")") << t;
    auto sent = tally.last_sent.find(t);
    if (sent == tally.last_sent.end()) continue;
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          text = read_text(t);
          return text.find("got " + sent->second) != std::string::npos;
        },
        30s))
        << t << " never showed " << sent->second << ": " << text;
  }
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// A text whose submit key is still to come when the restart is asked for is submitted whole before
// the programs are handed over, and a text sent after the ask is not typed at all: the call is cut.
// Either way the next text the program reads is a line of its own, not glued to a cut one.
TEST_F(RestartUnderLoad, ATextBeingTypedWhenTheRestartComesIsSubmittedWhole) {
  // A long pause between a text and its submit key, so that the restart lands inside it.
  std::filesystem::create_directories(env.config_dir() / "templates");
  std::ofstream(env.config_dir() / "templates" / "slow.md", std::ios::binary)
      << "---\ncommand: echo ready; while IFS= read -r l; do echo \"got [$l]\"; done\npaste_gap_ms: 2000\n---\n";
  json::Value run = call("terminal.run", R"({"argv":["slow"]})");
  ASSERT_TRUE(run.find("result")) << json::write(run);
  const std::string t = json_line(at(run, {"result", "address"})).as_string();
  ASSERT_TRUE(eventually([&] { return read_text(t).find("ready") != std::string::npos; }, 30s)) << read_text(t);

  auto send_line = [&](const std::string& text) {
    return R"({"jsonrpc":"2.0","id":7,"method":"terminal.send","params":{"terminal":")" + t + R"(","text":")" +
           text + "\"}}\n";
  };
  // Opened first: the core takes no new connection once the restart is asked for.
  platform::Socket typing = core->connect(), late = core->connect(), restart = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(typing, send_line("first")));
  // The terminal echoes the text as it goes in; its submit key is two seconds away.
  ASSERT_TRUE(eventually([&] { return read_text(t).find("first") != std::string::npos; }, 30s)) << read_text(t);
  const std::string asked = ask_line(restart, R"({"jsonrpc":"2.0","id":1,"method":"server.restart","params":{}})");
  ASSERT_NE(asked.find(R"("stopped":true)"), std::string::npos) << asked;

  ASSERT_TRUE(platform::pipe_write_all(late, send_line("late")));
  pollfd p{late.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kCallDeadline).count())), 1) << "the late send hung";
  char c;
  auto n = platform::pipe_read(late, &c, 1);
  EXPECT_TRUE(!n || *n == 0) << "the late send got an answer starting " << c;

  CliResult started = run_zc(env, {"server", "start"}, {.deadline = kCallDeadline});
  ASSERT_EQ(started.code, 0) << started;
  json::Value second = call("terminal.send", R"({"terminal":")" + t + R"(","text":"second"})");
  ASSERT_TRUE(second.find("result")) << json::write(second);
  // The program's answer to the second line, whatever that line turned out to be.
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = read_text(t);
        return text.find("second]") != std::string::npos;
      },
      30s))
      << text;
  EXPECT_NE(text.find("got [first]"), std::string::npos) << text;
  EXPECT_NE(text.find("got [second]"), std::string::npos) << text;
  EXPECT_EQ(text.find("late"), std::string::npos) << text;
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// Calls that are still waiting when the restart comes: each is cut, and says so the way its
// client must. The restart comes once the core has taken every call's connection.
TEST_F(RestartUnderLoad, ACallWaitingThroughTheRestartEndsWithTheRestartError) {
  // Everything before the count goes over one kept connection: a connection just closed by the
  // client may still be open in the core when the count is taken, and would never be given back.
  platform::Socket control = core->connect();
  auto ask = [&](const std::string& method, const std::string& params) {
    return json_line(ask_line(control, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
  };
  // A program that says it works and never stops working: every wait on it waits.
  json::Value busy = ask("terminal.run", R"({"argv":["sh","-c","printf '\\033]7501;state=working\\007'; exec sleep 600"]})");
  ASSERT_TRUE(busy.find("result")) << json::write(busy);
  const std::string t = json_line(at(busy, {"result", "address"})).as_string();
  ASSERT_TRUE(eventually([&] {
    return at(ask("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "status", "state"}) == R"("working")";
  }, 30s));

  const pid_t core_pid = static_cast<pid_t>(std::stol(at(ask("server.status", "{}"), {"result", "pid"})));
  auto fds = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(core_pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  // The core opens files for a moment now and then (a registry save): the least of a few looks.
  size_t before = fds();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    before = std::min(before, fds());
  }

  const std::vector<std::vector<std::string>> commands = {
      {"wait", t, "--timeout", "600"},
      {"send", "--wait", t, "more", "--timeout", "600"},
      {"run", "sh", "-c", "exec sleep 600"},
  };
  std::vector<std::future<CliResult>> cli;
  for (const auto& args : commands)
    cli.push_back(std::async(std::launch::async, [&, args] { return run_zc(env, args, {.deadline = kCallDeadline}); }));
  platform::Socket raw = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(
      raw, R"({"jsonrpc":"2.0","id":5,"method":"terminal.wait","params":{"terminal":")" + t + R"(","timeout":600}})" "\n"));
  ASSERT_TRUE(eventually([&] { return fds() >= before + commands.size() + 1; }, 60s)) << fds() << " fds, " << before << " before";

  CliResult restarted = run_zc(env, {"server", "restart"}, {.deadline = kCallDeadline});
  ASSERT_EQ(restarted.code, 0) << restarted;
  for (size_t i = 0; i < commands.size(); ++i) {
    CliResult r = cli[i].get();
    EXPECT_FALSE(r.timed_out) << "zc " << commands[i][0] << " hung";
    EXPECT_EQ(r.code, 5) << "zc " << commands[i][0] << ": " << r;
    EXPECT_EQ(json::parse(r.err) ? error_line(r) : r.err, kRestartedError) << "zc " << commands[i][0];
  }
  // The raw connection is closed unanswered.
  pollfd p{raw.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kCallDeadline).count())), 1) << "the wait hung";
  char c;
  auto n = platform::pipe_read(raw, &c, 1);
  EXPECT_TRUE(!n || *n == 0) << "the cut wait got an answer starting " << c;
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

}  // namespace
}  // namespace zc::test
