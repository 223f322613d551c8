// What one program or one local client must not be able to do to the holder and with it to every
// terminal: grow its memory without end by asking queries it never reads the answers of, leave it
// running its programs after a stop that came during a burst of starts, or take the core's link
// away from it.
//
// Short form in CI; ZC_LONG_TESTS=1 gives the sizes a release is held to (a 1 GiB query flood,
// 500 starts at once).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/core_harness.hpp"
#include "holder/proto.hpp"
#include "support/long_form.hpp"

namespace zc::test {
namespace {

namespace fs = std::filesystem;
namespace hp = holder::proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory in KiB (VmRSS), 0 when the process is gone.
uint64_t rss_kib(pid_t pid) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + 6, nullptr, 10);
}

struct HolderAbuse : ::testing::Test {
  Env env;
  std::optional<Core> core;

  void SetUp() override {
    small_quarantine(env, ":allocator_release_to_os_interval_ms=100");
    env.set("ZC_SETTLE_MS", "0");
  }

  void start() { core.emplace(env); }

  // A terminal running `argv_json` (with `env_json` added to its environment); its address.
  std::string run(std::string_view argv_json, std::string_view env_json = "{}") {
    const std::string params = R"({"argv":)" + std::string(argv_json) + R"(,"env":)" + std::string(env_json) + "}";
    return core->run_terminal(params);
  }

  // A line typed into `terminal` (a `cat`) shows on its screen: the core drives it.
  bool round_trip(const std::string& terminal, const std::string& marker) {
    json::Value sent = core->call("terminal.send", R"({"terminal":")" + terminal + R"(","text":")" + marker + R"("})");
    if (!sent.find("result")) {
      ADD_FAILURE() << "send to " << terminal << ": " << json::write(sent);
      return false;
    }
    std::string shown;
    const bool seen = eventually(
        [&] {
          json::Value r = core->call("terminal.read", R"({"terminal":")" + terminal + R"(","lines":50})");
          shown = string_at(r, {"result", "text"});
          return shown.find(marker) != std::string::npos;
        },
        30s);
    if (!seen) ADD_FAILURE() << terminal << " never showed " << marker << ": " << testing::PrintToString(shown);
    return seen;
  }

  std::string state_of(const std::string& terminal) {
    return at(core->call("terminal.get", R"({"terminal":")" + terminal + R"("})"), {"result", "state"});
  }
  pid_t pid_of(const std::string& terminal) {
    std::string pid = at(core->call("terminal.get", R"({"terminal":")" + terminal + R"("})"), {"result", "pid"});
    return pid.empty() || pid == "<absent>" || pid == "null" ? 0 : static_cast<pid_t>(std::stol(pid));
  }

  pid_t the_holder() {
    std::vector<pid_t> holders;
    EXPECT_TRUE(eventually([&] { return (holders = session_holders(env)).size() == 1; }, 20s))
        << holders.size() << " holders";
    return holders.empty() ? 0 : holders.front();
  }
};

// ---- a program that asks and never reads -----------------------------------------------------------

TEST_F(HolderAbuse, AQueryFloodThatIsNeverReadLeavesTheHolderBoundedAndTheOthersServed) {
  start();
  const std::string other = run(R"(["cat"])");
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(round_trip(other, "before")) << "the other terminal never answered";
  const pid_t holder = the_holder();
  ASSERT_GT(holder, 0);
  const uint64_t rss_before = rss_kib(holder);

  const std::string progress = (env.root() / "flood.progress").string();
  const std::string flood =
      run(R"(["python3",")" + source_dir() + R"(/tests/fixtures/query_flood.py",")" + progress + R"("])");
  ASSERT_FALSE(flood.empty());
  // Each 5-byte question gets an 11-byte answer: past this much asked, an unbounded queue would
  // hold over 100 MiB, far more than the bound below, while a bounded one grows by about 35 MiB
  // under the sanitizers. The holder parses every question, so each MiB asked costs CPU time.
  const uint64_t asked_mib = sized<uint64_t>(48, 1024);
  const uint64_t bound_kib = 64 * 1024;
  uint64_t peak = rss_before;
  uint64_t asked = 0;
  int rounds = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(sized(240, 1800));
  while (Clock::now() < deadline) {
    const auto text = read_file(progress);
    asked = text && !text->empty() ? std::strtoull(text->c_str(), nullptr, 10) : 0;
    peak = std::max(peak, rss_kib(holder));
    if (asked >= asked_mib << 20) break;
    // The other terminal keeps being served meanwhile.
    ASSERT_TRUE(round_trip(other, "during" + std::to_string(rounds++))) << "after " << (asked >> 20) << " MiB asked";
    ASSERT_LE(peak, rss_before + bound_kib) << "after " << (asked >> 20) << " MiB asked";
  }
  ASSERT_GE(asked, asked_mib << 20) << "the flood went too slowly to tell";
  EXPECT_LE(peak, rss_before + bound_kib);
  EXPECT_EQ(state_of(flood), "\"live\"");

  ASSERT_NE(core->call("terminal.kill", R"({"terminal":")" + flood + R"("})").find("result"), nullptr);
  uint64_t rss_after = 0;
  const uint64_t allowed = rss_before + rss_before / 10 + 16 * 1024;
  EXPECT_TRUE(eventually([&] { return (rss_after = rss_kib(holder)) <= allowed; }, 30s))
      << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB, allowed " << allowed;
  EXPECT_TRUE(round_trip(other, "after"));
  std::fprintf(stderr, "[holder] %llu MiB asked: RSS %llu KiB before, %llu KiB at most, %llu KiB after the kill\n",
               static_cast<unsigned long long>(asked >> 20), static_cast<unsigned long long>(rss_before),
               static_cast<unsigned long long>(peak), static_cast<unsigned long long>(rss_after));
}

// ---- a stop during a burst of starts ---------------------------------------------------------------

TEST_F(HolderAbuse, AStopAfterABurstOfStartsEndsEveryProgramAndTheHolder) {
  // A short wait for the holder's answer, so that many starts of the burst are given up on; a
  // short grace, so that a holder left behind would start a core again soon.
  env.set("ZC_SPAWN_MS", "200");
  env.set("ZC_HOLDER_GRACE_MS", "300");
  start();
  // The first start brings the holder up. On a loaded machine every spawn may outlast the short
  // wait, so its answer may be the given-up one: the holder is up either way.
  const json::Value first = core->call("terminal.run", R"({"argv":["sleep","600"]})");
  ASSERT_TRUE(first.find("result") ||
              string_at(first, {"error", "message"}).find("the holder did not answer") != std::string::npos)
      << json::write(first);
  const pid_t holder = the_holder();
  ASSERT_GT(holder, 0);

  const int starts = sized(100, 500);
  const std::string mark = "BURST_MARK=" + env.session();
  std::atomic<int> given_up{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < starts; ++i)
    threads.emplace_back([&] {
      json::Value r =
          core->call("terminal.run", R"({"argv":["sleep","600"],"env":{"BURST_MARK":")" + env.session() + R"("}})");
      if (r.find("result")) ++started;
      if (string_at(r, {"error", "message"}).find("the holder did not answer") != std::string::npos) ++given_up;
    });
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "[holder] %d starts: %d answered, %d given up on\n", starts, started.load(), given_up.load());

  // A start given up on leaves no program without a record once the holder's answer is in.
  auto live_pids = [&] {
    std::set<pid_t> out;
    json::Value list = core->call("terminal.list", R"({"all":true})");
    const json::Value* ts = list.find("result") ? list.find("result")->find("terminals") : nullptr;
    if (!ts || !ts->is_array()) return out;
    for (const json::Value& t : ts->as_array())
      if (const json::Value* pid = t.find("pid"); pid && pid->get_i64()) out.insert(static_cast<pid_t>(*pid->get_i64()));
    return out;
  };
  std::vector<pid_t> unrecorded;
  EXPECT_TRUE(eventually(
      [&] {
        const std::set<pid_t> recorded = live_pids();
        unrecorded.clear();
        for (pid_t p : pids_with_env(mark))
          if (!recorded.contains(p) && alive(p)) unrecorded.push_back(p);
        return unrecorded.empty();
      },
      120s))
      << unrecorded.size() << " programs run without a record";

  // Another burst, and the stop while it is still being started.
  threads.clear();
  for (int i = 0; i < starts; ++i)
    threads.emplace_back([&] {
      // The stop may end the core before it answers or even accepts: neither is a fault here.
      auto s = platform::open_pipe(core->socket());
      if (!s) return;
      const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"terminal.run","params":{"argv":["sleep","600"],)"
                               R"("env":{"BURST_MARK":")" + env.session() + "\"}}}\n";
      if (platform::pipe_write_all(*s, line)) (void)next_line(*s, 60s);
    });
  json::Value stopped = core->call("server.stop");
  for (auto& t : threads) t.join();
  EXPECT_EQ(at(stopped, {"result", "stopped"}), "true") << json::write(stopped);

  std::vector<pid_t> left;
  EXPECT_TRUE(eventually(
      [&] {
        left = pids_with_env(mark);
        for (pid_t h : session_holders(env)) left.push_back(h);
        std::erase_if(left, [](pid_t p) { return !alive(p); });
        return left.empty() && !alive(holder);
      },
      60s))
      << left.size() << " programs and holders outlive the stop";
  EXPECT_TRUE(eventually([&] { return !alive(core->pid()); }, 30s));
  // Nothing is left that could start a core again: none comes within several graces.
  EXPECT_FALSE(eventually([&] { return platform::open_pipe(core->socket()).has_value(); }, 3s))
      << "a core started after the stop";
}

// ---- a stray greeting on the holder's socket ---------------------------------------------------------

TEST_F(HolderAbuse, AStrayHelloOnTheHolderSocketLeavesEveryTerminalLiveAndDriven) {
  start();
  const std::vector<std::string> terminals = {run(R"(["cat"])"), run(R"(["cat"])")};
  std::vector<pid_t> programs;
  for (const std::string& t : terminals) {
    ASSERT_FALSE(t.empty());
    ASSERT_TRUE(round_trip(t, "before" + t));
    programs.push_back(pid_of(t));
    ASSERT_GT(programs.back(), 0);
  }
  std::vector<std::string> sockets;
  ASSERT_TRUE(eventually([&] { return (sockets = holder_sockets(env)).size() == 1; }, 20s));

  // A client of the same user greets the holder and is welcomed: the core's link is gone.
  auto stray = platform::open_pipe(sockets.front());
  ASSERT_TRUE(stray) << stray.error().message();
  ASSERT_TRUE(platform::pipe_write_all(*stray, hp::encode_hello()));
  // The holder takes the link from the core for it; the core greets the holder again, which ends
  // the stray client's link in turn (its welcome may or may not have been written by then).
  bool ended = false;
  for (const auto until = Clock::now() + 30s; !ended && Clock::now() < until;) {
    pollfd p{stray->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    auto f = hp::read_frame(*stray);
    ended = !f || !*f;
  }
  ASSERT_TRUE(ended) << "the core never took its link back";
  // Input sent while the core had no link went nowhere: the test waits for the link first.
  EXPECT_TRUE(eventually([&] { return at(core->call("server.status"), {"result", "holders"}) != "[]"; }, 30s));

  for (size_t i = 0; i < terminals.size(); ++i) {
    SCOPED_TRACE(terminals[i]);
    EXPECT_TRUE(round_trip(terminals[i], "after" + terminals[i])) << "the core no longer drives it";
    EXPECT_EQ(state_of(terminals[i]), "\"live\"");
    EXPECT_EQ(pid_of(terminals[i]), programs[i]);
    EXPECT_TRUE(alive(programs[i]));
  }
  // A terminal started now runs on the same holder.
  const std::string later = run(R"(["cat"])");
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(round_trip(later, "later"));
  EXPECT_EQ(session_holders(env).size(), 1u);
}

}  // namespace
}  // namespace zc::test
