// `zc server restart` again and again while clients keep sending, waiting, reading, listing and
// starting terminals: some clients are the real `zc` (one process per request), some keep a raw
// JSON-RPC connection open. Every reply must be right for its own request; a request that the
// restart cuts must end with the client's restart error (for `zc`; its lost-core error when the
// connection closed before the request could be written) or a closed connection (raw), a `zc wait`
// carries on with the next core instead, and nothing may hang. Afterwards every terminal still runs the same program and shows the last text that was
// acknowledged as sent to it, on a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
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

// A run that reaches a core between the restart's request and its end is refused a holder, and a
// text is refused before it is typed: the core's own answer while it restarts, not a wrong one.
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
    if (!r && (method == "terminal.run" || method == "terminal.send") &&
        refused_while_restarting(at(*v, {"error", "data", "kind"}), at(*v, {"error", "message"})))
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
        // A wait is carried on with the next core, never cut by a restart.
        if (r.code == 5 && json::parse(r.err) &&
            ((error_line(r) == kRestartedError && method != "terminal.wait") || closed_before_asking(r) ||
             ((method == "terminal.run" || method == "terminal.send") &&
              refused_while_restarting("\"unavailable\"", "\"" + error_line(r, "\"") + "\"")))) {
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
// the programs are handed over, and a text sent after the ask is not typed at all: it is refused.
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

  // Refused, not cut: its caller learns that nothing went in.
  ASSERT_TRUE(platform::pipe_write_all(late, send_line("late")));
  std::optional<std::string> refused = next_line(late, kCallDeadline);
  ASSERT_TRUE(refused) << "the late send hung or was cut";
  EXPECT_EQ(error_of(json_line(*refused)),
            R"(-32000 "unavailable" "the core is stopping or restarting" "nothing went in; try again once the next )"
            R"(core answers")");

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

// Programs that report themselves working until the test lets them go (a file appears), so that
// every wait on them outlasts a restart; and a waited run's program that counts its starts.
struct WaitedCalls {
  Env& env;
  std::filesystem::path go = env.root() / "go";
  std::filesystem::path runs = env.root() / "runs";

  std::string until_go() const { return "until [ -e " + go.string() + " ]; do sleep 0.1; done; "; }
  // Working from the start until let go, then idle.
  std::string busy() const {
    return "printf '\\033]7501;state=working\\007'; " + until_go() + "printf '\\033]7501;state=idle\\007'; exec sleep 600";
  }
  // Answers each line with "got <line>", working until let go.
  std::string echo() const {
    return "echo ready; while IFS= read -r l; do printf '\\033]7501;state=working\\007'; echo \"got $l\"; " +
           until_go() + "printf '\\033]7501;state=idle\\007'; done";
  }
  // The waited run's program: notes its start, prints, and ends with 6 once let go.
  std::vector<std::string> run_args() const {
    return {"run", "sh", "-c", "echo ran >> " + runs.string() + "; echo run-output; " + until_go() + "exit 6"};
  }
  void let_go() const { std::ofstream(go) << "go"; }
  std::string started() const { return read_file(runs).value_or(""); }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The open descriptors of a process (the least of a few looks: the core opens files for a moment
// now and then, a registry save).
size_t open_fds(pid_t pid) {
  auto once = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  size_t least = once();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    least = std::min(least, once());
  }
  return least;
}

struct CallsAcrossARestart : RestartUnderLoad {
  WaitedCalls calls{env};
  std::string waited;  // works until let go
  std::string typed;   // answers lines

  // Everything before a count of the core's descriptors goes over one kept connection: a connection
  // just closed by the client may still be open in the core when the count is taken.
  platform::Socket control;
  json::Value ask(const std::string& method, const std::string& params) {
    return json_line(ask_line(control, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
  }

  std::string start(const std::string& script) {
    json::Value r = ask("terminal.run", R"({"argv":["sh","-c",)" + json::write(json::Value(script)) + "]}");
    const json::Value* address = r.find("result") ? r.find("result")->find("address") : nullptr;
    if (!address || !address->is_string()) throw std::runtime_error("run answered " + json::write(r));
    return address->as_string();
  }

  void SetUp() override {
    RestartUnderLoad::SetUp();
    control = core->connect();
    waited = start(calls.busy());
    typed = start(calls.echo());
    ASSERT_TRUE(eventually([&] {
      return at(ask("terminal.get", R"({"terminal":")" + waited + R"("})"), {"result", "status", "state"}) ==
             R"("working")";
    }, 30s));
    ASSERT_TRUE(eventually([&] {
      return at(ask("terminal.read", R"({"terminal":")" + typed + R"("})"), {"result", "text"}).find("ready") !=
             std::string::npos;
    }, 30s));
  }

  // The three waited calls of `zc`, started side by side; each has begun its wait once this
  // returns: the core holds their connections, the run's program has started and the text is in.
  std::vector<std::future<CliResult>> begin_calls(size_t fds_before, const CliOptions& options) {
    const std::vector<std::vector<std::string>> commands = {
        {"wait", waited, "--timeout", "600"},
        {"send", "--wait", typed, "more", "--timeout", "600"},
        calls.run_args(),
    };
    std::vector<std::future<CliResult>> out;
    for (const auto& args : commands)
      out.push_back(std::async(std::launch::async, [this, args, options] { return run_zc(env, args, options); }));
    const pid_t pid = core->pid();
    EXPECT_TRUE(eventually([&] { return open_fds(pid) >= fds_before + commands.size(); }, 60s));
    EXPECT_TRUE(eventually([&] { return calls.started() == "ran\n"; }, 60s)) << calls.started();
    EXPECT_TRUE(eventually([&] { return read_text(typed).find("got more") != std::string::npos; }, 60s));
    return out;
  }
};

// Calls still waiting when the restart comes carry on with the next core: the wait answers as it
// would have, the text was typed once, the run's program ran once and its text and exit status come
// through. A raw connection, which has no one to resume it, is closed unanswered.
TEST_F(CallsAcrossARestart, EachWaitedCallCarriesOnWithTheNextCore) {
  const std::string old_pid = at(call("server.status", "{}"), {"result", "pid"});
  const size_t before = open_fds(core->pid());
  std::vector<std::future<CliResult>> cli = begin_calls(before, {.deadline = kCallDeadline});
  platform::Socket raw = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(
      raw, R"({"jsonrpc":"2.0","id":5,"method":"terminal.wait","params":{"terminal":")" + waited +
               R"(","timeout":600}})" "\n"));
  ASSERT_TRUE(eventually([&] { return open_fds(core->pid()) >= before + 4; }, 60s));

  CliResult restarted = run_zc(env, {"server", "restart"}, {.deadline = kCallDeadline});
  ASSERT_EQ(restarted.code, 0) << restarted;
  EXPECT_NE(at(json_line(restarted.out), {"pid"}), old_pid);
  calls.let_go();

  CliResult wait = cli[0].get(), send = cli[1].get(), run = cli[2].get();
  ASSERT_EQ(wait.code, 0) << wait;
  json::Value w = json_line(wait.out);
  EXPECT_EQ(at(w, {"terminal"}), "\"" + waited + "\"") << wait;
  EXPECT_EQ(at(w, {"reason"}), R"("status")") << wait;
  EXPECT_EQ(at(w, {"status"}), R"("idle")") << wait;

  ASSERT_EQ(send.code, 0) << send;
  json::Value sent = json_line(send.out);
  EXPECT_EQ(at(sent, {"wait", "terminal"}), "\"" + typed + "\"") << send;
  EXPECT_EQ(at(sent, {"wait", "status"}), R"("idle")") << send;
  // The program had reported nothing when the text went in: no status, and no start to tell.
  EXPECT_EQ(at(sent, {"started"}), "null") << send;
  EXPECT_EQ(count_of(read_text(typed), "got more"), 1u) << read_text(typed);

  // The program's own text and status, as without the restart.
  EXPECT_EQ(run.code, 6) << run;
  EXPECT_NE(run.out.find("run-output"), std::string::npos) << run;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\[zc\] t[0-9a-z]+ exited \(exit 6\)\n$)"))) << run;
  EXPECT_EQ(run.err, "") << run;
  EXPECT_EQ(calls.started(), "ran\n");

  pollfd p{raw.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kCallDeadline).count())), 1) << "the wait hung";
  char c;
  auto n = platform::pipe_read(raw, &c, 1);
  EXPECT_TRUE(!n || *n == 0) << "the cut wait got an answer starting " << c;
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// The connections a process holds open, by their socket inode.
std::set<std::string> open_sockets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    const std::string link = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone && link.starts_with("socket:")) out.insert(link);
  }
  return out;
}

// A program that reports itself idle, then for each line waits for `next`, works until `go` is
// there, and is idle again; the typing of a send to it ends once it works.
struct ASendCutInItsWait : RestartUnderLoad {
  std::filesystem::path next = env.root() / "next", go = env.root() / "go";
  std::string t;

  void prepare() override {
    RestartUnderLoad::prepare();
    // The typing's answer waits for the program to start on the text, however long it takes.
    env.set("ZC_STARTED_MS", "600000");
  }
  static std::string until(const std::filesystem::path& p) {
    return "until [ -e " + p.string() + " ]; do sleep 0.05; done; ";
  }
  void SetUp() override {
    RestartUnderLoad::SetUp();
    const std::string report = "printf '\\033]7501;state=%s\\007' ";
    const std::string script = report + "idle; echo ready; while IFS= read -r l; do " + until(next) + report +
                               "working; echo \"got $l\"; " + until(go) + report + "idle; done";
    json::Value run = call("terminal.run", R"({"argv":["sh","-c",)" + json::write(json::Value(script)) + "]}");
    ASSERT_TRUE(run.find("result")) << json::write(run);
    t = json_line(at(run, {"result", "address"})).as_string();
    ASSERT_TRUE(eventually([&] {
      return at(call("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "status", "state"}) == R"("idle")";
    }, 30s));
  }
  static std::vector<std::string> keys(const json::Value* v) {
    std::vector<std::string> out;
    if (v && v->is_object())
      for (const auto& [k, _] : v->as_object()) out.push_back(k);
    return out;
  }
};

// A waited send cut by a restart while it waits answers as the uncut send does: the status, turn
// and start the typing answered, beside the wait that the next core finished.
TEST_F(ASendCutInItsWait, AnswersWhatTheUncutSendWould) {
  std::ofstream(next) << "";
  std::ofstream(go) << "";
  CliResult uncut = run_zc(env, {"send", "--wait", t, "one", "--timeout", "600"}, {.deadline = kCallDeadline});
  ASSERT_EQ(uncut.code, 0) << uncut;
  const json::Value whole = json_line(uncut.out);
  EXPECT_EQ(at(whole, {"status"}), R"("idle")") << uncut;
  EXPECT_EQ(at(whole, {"turn"}), "0") << uncut;
  EXPECT_EQ(at(whole, {"started"}), "true") << uncut;
  EXPECT_EQ(at(whole, {"wait", "turn"}), "1") << uncut;

  std::filesystem::remove(next);
  std::filesystem::remove(go);
  const pid_t pid = core->pid();
  const std::set<std::string> before = open_sockets(pid);
  std::future<CliResult> send = std::async(std::launch::async, [&] {
    return run_zc(env, {"send", "--wait", t, "two", "--timeout", "600"}, {.deadline = kCallDeadline});
  });
  // The text is in, and its typing cannot be answered before the program starts on it: the
  // typing's connection is among those opened since, and once all of them have closed, the client
  // holds the typing's answer.
  ASSERT_TRUE(eventually([&] { return read_text(t).find("two") != std::string::npos; }, 60s)) << read_text(t);
  std::set<std::string> typing;
  for (const std::string& s : open_sockets(pid))
    if (!before.contains(s)) typing.insert(s);
  ASSERT_FALSE(typing.empty());
  std::ofstream(next) << "";
  ASSERT_TRUE(eventually([&] {
    const std::set<std::string> now = open_sockets(pid);
    return std::none_of(typing.begin(), typing.end(), [&](const std::string& s) { return now.contains(s); });
  }, 60s)) << "the typing was not answered";

  CliResult restarted = run_zc(env, {"server", "restart"}, {.deadline = kCallDeadline});
  ASSERT_EQ(restarted.code, 0) << restarted;
  std::ofstream(go) << "";
  CliResult r = send.get();
  ASSERT_EQ(r.code, 0) << r;
  const json::Value resumed = json_line(r.out);
  EXPECT_EQ(keys(&resumed), keys(&whole)) << r;
  EXPECT_EQ(keys(resumed.find("wait")), keys(whole.find("wait"))) << r;
  EXPECT_EQ(at(resumed, {"status"}), R"("idle")") << r;
  EXPECT_EQ(at(resumed, {"turn"}), "1") << r;
  EXPECT_EQ(at(resumed, {"started"}), "true") << r;
  EXPECT_EQ(at(resumed, {"wait", "reason"}), R"("status")") << r;
  EXPECT_EQ(at(resumed, {"wait", "status"}), R"("idle")") << r;
  EXPECT_EQ(at(resumed, {"wait", "turn"}), "2") << r;
  EXPECT_EQ(count_of(read_text(t), "got two"), 1u) << read_text(t);
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// With no core back within the client's window, each call ends with the restart error, and says
// where its work went: the run names its terminal (by the label that finds it), the send warns that
// its text may be in. The label then finds the run's one program.
TEST_F(CallsAcrossARestart, ACallWhoseCoreDoesNotComeBackSaysWhereItsWorkWent) {
  platform::Socket restart = core->connect();
  const size_t before = open_fds(core->pid());
  std::vector<std::future<CliResult>> cli =
      begin_calls(before, {.deadline = kCallDeadline, .env = {{"ZC_CORE_BACK_MS", "1000"}}});
  // Asked, and no next core started: the holders keep the programs for one that comes later.
  const std::string asked = ask_line(restart, R"({"jsonrpc":"2.0","id":1,"method":"server.restart","params":{}})");
  ASSERT_NE(asked.find(R"("stopped":true)"), std::string::npos) << asked;

  CliResult wait = cli[0].get(), send = cli[1].get(), run = cli[2].get();
  for (const CliResult* r : {&wait, &send, &run}) ASSERT_EQ(r->code, 5) << *r;
  EXPECT_EQ(error_line(wait), kRestartedError);
  EXPECT_EQ(error_line(send), "unavailable|the core restarted while this ran (an update?)|the text may have gone in: "
                              "look with 'zc read " + typed + "' before sending it again");
  std::smatch m;
  const std::string line = error_line(run);
  ASSERT_TRUE(std::regex_match(line, m, std::regex(
      R"(unavailable\|the core restarted while this ran \(an update\?\); its program may have started in the )"
      R"(terminal labelled zc\.run=([0-9a-f]{32})\|do not run it again before 'zc ls --all --label zc\.run=\1' )"
      R"(shows whether it did)")))
      << line;

  ASSERT_EQ(run_zc(env, {"server", "start"}, {.deadline = kCallDeadline}).code, 0);
  CliResult listed = run_zc(env, {"ls", "--all", "--label", "zc.run=" + m[1].str()}, {.deadline = kCallDeadline});
  ASSERT_EQ(listed.code, 0) << listed;
  const json::Value list = json_line(listed.out);
  const json::Value* found = list.find("terminals");
  ASSERT_TRUE(found && found->is_array() && found->as_array().size() == 1) << listed.out;
  EXPECT_EQ(calls.started(), "ran\n");
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// A waited send whose text is in its paste gap when the restart comes: the core submits it before
// it goes, and the client waits on with the next core without typing it again.
TEST_F(RestartUnderLoad, AWaitedSendInItsPasteGapIsTypedOnceAndWaitedOn) {
  std::filesystem::create_directories(env.config_dir() / "templates");
  std::ofstream(env.config_dir() / "templates" / "slow.md", std::ios::binary)
      << "---\ncommand: echo ready; while IFS= read -r l; do printf '\\033]7501;state=working\\007'; "
         "echo \"got [$l]\"; printf '\\033]7501;state=idle\\007'; done\npaste_gap_ms: 3000\n---\n";
  json::Value run = call("terminal.run", R"({"argv":["slow"]})");
  ASSERT_TRUE(run.find("result")) << json::write(run);
  const std::string t = json_line(at(run, {"result", "address"})).as_string();
  ASSERT_TRUE(eventually([&] { return read_text(t).find("ready") != std::string::npos; }, 30s)) << read_text(t);

  platform::Socket restart = core->connect();
  std::future<CliResult> send = std::async(std::launch::async, [&] {
    return run_zc(env, {"send", "--wait", t, "first", "--timeout", "600"}, {.deadline = kCallDeadline});
  });
  // The text is echoed as it goes in; its submit key is three seconds away.
  ASSERT_TRUE(eventually([&] { return read_text(t).find("first") != std::string::npos; }, 30s)) << read_text(t);
  const std::string asked = ask_line(restart, R"({"jsonrpc":"2.0","id":1,"method":"server.restart","params":{}})");
  ASSERT_NE(asked.find(R"("stopped":true)"), std::string::npos) << asked;
  CliResult started = run_zc(env, {"server", "start"}, {.deadline = kCallDeadline});
  ASSERT_EQ(started.code, 0) << started;

  CliResult r = send.get();
  ASSERT_EQ(r.code, 0) << r;
  const json::Value answer = json_line(r.out);
  EXPECT_EQ(at(answer, {"wait", "terminal"}), "\"" + t + "\"") << r;
  // The send's record whole, whether or not the typing's answer came before the restart: its
  // program had reported nothing, so there is no start to tell.
  EXPECT_EQ(ASendCutInItsWait::keys(&answer), (std::vector<std::string>{"started", "status", "turn", "wait"})) << r;
  EXPECT_EQ(at(answer, {"started"}), "null") << r;
  const std::string text = read_text(t);
  EXPECT_EQ(count_of(text, "got [first]"), 1u) << text;
  EXPECT_EQ(count_of(text, "got ["), 1u) << text;
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

// A core killed outright during a waited run: a holder starts the next core, and the run carries on
// with it.
struct CallsAcrossACrash : CallsAcrossARestart {
  void prepare() override {
    RestartUnderLoad::prepare();
    // The holder's own default: a shorter grace can run out before a loaded machine's core links
    // the holder it just started, and a holder with no program and no core ends itself.
    env.set("ZC_HOLDER_GRACE_MS", "3000");
  }
};

TEST_F(CallsAcrossACrash, AWaitedRunCarriesOnWithTheCoreAHolderStarts) {
  std::future<CliResult> run = std::async(std::launch::async, [&] {
    return run_zc(env, calls.run_args(), {.deadline = kCallDeadline});
  });
  ASSERT_TRUE(eventually([&] { return calls.started() == "ran\n"; }, 60s)) << calls.started();
  // Killed once the run's terminal is saved, so the next core knows it.
  ASSERT_TRUE(eventually(
      [&] {
        return read_file(env.state_dir() / "terminals.json").value_or("").find(calls.runs.string()) !=
               std::string::npos;
      },
      60s));
  const pid_t old = core->pid();
  ::kill(old, SIGKILL);
  core->wait_exit();
  calls.let_go();

  CliResult r = run.get();
  EXPECT_EQ(r.code, 6) << r;
  EXPECT_NE(r.out.find("run-output"), std::string::npos) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[zc\] t[0-9a-z]+ exited \(exit 6\)\n$)"))) << r;
  EXPECT_EQ(calls.started(), "ran\n");
  core.emplace(env, Core::Started{});
  EXPECT_NE(core->pid(), old);
  EXPECT_EQ(run_zc(env, {"server", "stop"}, {.deadline = kCallDeadline}).code, 0);
}

}  // namespace
}  // namespace zc::test
