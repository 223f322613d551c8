// Programs outlive whatever happens to the core or a holder: a core killed outright at random
// moments (and once handed over) leaves every terminal adopted by the next one with its program and
// its output, terminals.json stays readable after every kill, and a holder killed under load ends
// what it held while kept terminals get new programs and the core serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "e2e/fault_rig.hpp"
#include "support/long_form.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

struct CoreKills : ::testing::Test {
  PrintingTerminals rig{sized(12u, 100u)};
  std::mt19937 random{std::random_device{}()};
  std::map<std::string, pid_t> programs;
  // Per terminal, the last number the core showed before it went away, and the first number a
  // read gave after the current core took the terminal over (everything from there on was
  // printed while the holder kept its output for a crash).
  std::map<std::string, uint64_t> shown_before;
  std::map<std::string, uint64_t> kept_from;

  std::chrono::milliseconds wait() const { return sized(60s, 300s); }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }

  void start_core(bool by_client) {
    if (by_client) {
      // A client starts the core it needs on its own.
      RunResult r = rig.env.run({"zc", "ls"}, {}, 120s);
      ASSERT_EQ(r.code, 0) << r.err;
      rig.core.emplace(rig.env, Core::Started{});
    } else {
      rig.core.emplace(rig.env);
    }
  }

  void kill_core() {
    const pid_t pid = rig.core->pid();
    const auto ours = pids_with_env("ZC_SESSION=" + rig.env.session());
    ASSERT_NE(std::find(ours.begin(), ours.end(), pid), ours.end());
    ::kill(pid, SIGKILL);
    rig.core->wait_exit();
    ASSERT_FALSE(alive(pid));
  }

  // terminals.json after the core went away: it parses, and holds every terminal live with the
  // program it ran.
  void registry_intact() {
    auto saved = rig.saved_registry();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->terminals.size(), rig.count());
    for (const auto& [id, t] : saved->terminals) {
      EXPECT_TRUE(t.live()) << t.address;
      EXPECT_TRUE(t.keep) << t.address;
    }
  }

  // Takes the last numbers each terminal shows before the core goes away.
  void note_shown() {
    for (const std::string& t : rig.addresses()) {
      Numbers n = rig.numbers(t);
      ASSERT_FALSE(n.empty()) << t;
      shown_before[t] = n.last();
    }
  }

  // Every terminal is adopted by the core now running: live, the same program, `screen` as the
  // way the last core ended says, every number from where the holder kept output to what the
  // earlier core showed, without a gap, and its output goes on reaching the core.
  void all_adopted(const std::string& screen) {
    for (const std::string& t : rig.addresses()) {
      std::string got;
      bool adopted = eventually(
          [&] {
            json::Value g = rig.get(t);
            got = json::write(g);
            return at(g, {"result", "state"}) == R"("live")" &&
                   at(g, {"result", "pid"}) == std::to_string(programs[t]) &&
                   at(g, {"result", "screen"}) == screen;
          },
          wait());
      ASSERT_TRUE(adopted) << t << " is " << got;
      EXPECT_EQ(rig.program(t), programs[t]) << t << " got a new program";
      EXPECT_TRUE(alive(programs[t])) << t;

      json::Value r = rig.read(t);
      Numbers n = numbers_of(PrintingTerminals::text_of(r));
      ASSERT_FALSE(n.empty()) << t << ": " << json::write(r);
      EXPECT_EQ(n.gap().value_or("none"), "none") << t << " lost lines";
      EXPECT_TRUE(n.strange.empty()) << t << " shows " << n.strange.front();
      EXPECT_LE(n.first(), kept_from[t]) << t << " lost what the holder kept";
      EXPECT_GE(n.last(), shown_before[t]) << t << " lost what the last core showed";
      if (screen == R"("inexact")") {
        EXPECT_EQ(at(r, {"result", "complete"}), "false") << t;
      }

      const uint64_t now = n.last();
      uint64_t later = now;
      EXPECT_TRUE(eventually(
          [&] {
            Numbers m = rig.numbers(t);
            later = m.empty() ? 0 : m.last();
            return later > now;
          },
          wait()))
          << t << "'s output stopped at " << later;
      kept_from[t] = std::min(kept_from[t], now + 1);
    }
  }
};

TEST_F(CoreKills, EveryTerminalIsAdoptedWithItsProgramAndOutputAfterEachKillAndAHandover) {
  const int kills = sized(3, 10);
  // A client waits for the core it starts as long as adopting every terminal may take here.
  rig.env.set("ZC_CORE_START_MS", "120000");
  rig.core.emplace(rig.env);
  ASSERT_TRUE(rig.await_all_printing(wait()));
  for (const std::string& t : rig.addresses()) {
    programs[t] = rig.program(t);
    kept_from[t] = 1;
  }

  // A handover comes in the middle: the next core restores each screen exactly, and so does every
  // core after a kill from then on, from the screens the handover saved and all the holders kept
  // since.
  const int handover_at = kills / 2;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == handover_at) {
      note_shown();
      const pid_t first = rig.core->pid();
      EXPECT_EQ(at(rig.call("server.restart"), {"result", "stopped"}), "true");
      EXPECT_TRUE(eventually([&] { return !alive(first); }, wait()));
      registry_intact();
      start_core(false);
      all_adopted(R"("exact")");
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(pick(50, 1500)));
    note_shown();
    kill_core();
    registry_intact();

    // Now and then the next core is killed as well, at any moment of its start-up.
    if (pick(0, 1) == 1) {
      Child next = rig.env.spawn({"zc", "serve"});
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 400)));
      ::kill(next.pid, SIGKILL);
      rig.env.wait(next.pid, 30s);
      registry_intact();
    }

    start_core(round % 2 == 1);
    all_adopted(round >= handover_at ? R"("exact")" : R"("inexact")");
  }
  EXPECT_EQ(session_holders(rig.env).size(), 1u);
}

// Two quiet terminals, which print one line and wait, among four busy ones. Each restart is slowed
// between the holders' taking over and the saving of the screens, and the old core is killed at a
// different moment of it each time (or not at all): whatever the moment, the next core shows each
// quiet terminal's line and every terminal's program and output go on.
struct HandoverKills : ::testing::Test {
  PrintingTerminals rig{6};
  const std::vector<std::string> quiet = {"t1", "t2"};

  std::chrono::milliseconds wait() const { return sized(60s, 300s); }

  HandoverKills() {
    seed_shell(rig.env, std::string("case \"$ZC_TERMINAL_ID\" in t1|t2)\n") +
                            "  echo $$ > \"$PIDS/$ZC_TERMINAL_ID.tmp\"; mv \"$PIDS/$ZC_TERMINAL_ID.tmp\" \"$PIDS/$ZC_TERMINAL_ID\"\n"
                            "  echo \"quiet $ZC_TERMINAL_ID.\"; exec sleep 100000;;\n"
                            "esac\n" +
                            kPrintingProgram);
    rig.env.set("ZC_HANDOVER_PAUSE_MS", "3000");
  }
};

TEST_F(HandoverKills, NoMomentOfARestartLosesAScreen) {
  rig.core.emplace(rig.env);
  std::map<std::string, pid_t> programs;
  for (const std::string& t : rig.addresses()) {
    ASSERT_TRUE(eventually([&] { return rig.program(t) > 0 && rig.get(t).find("result"); }, wait())) << t;
    programs[t] = rig.program(t);
  }
  for (const std::string& t : quiet)
    ASSERT_TRUE(eventually([&] { return PrintingTerminals::text_of(rig.read(t)).find("quiet " + t + ".") != std::string::npos; }, wait()))
        << t;

  // Milliseconds from the restart's answer to the kill; none: the restart is left to finish.
  const std::vector<std::optional<int>> moments = {1000, 0, 2000, 2600, std::nullopt, 1500};
  for (const std::optional<int>& moment : moments) {
    SCOPED_TRACE(moment ? "killed " + std::to_string(*moment) + " ms into the restart" : "a whole restart");
    const pid_t old = rig.core->pid();
    EXPECT_EQ(at(rig.call("server.restart"), {"result", "stopped"}), "true");
    if (moment) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*moment));
      ::kill(old, SIGKILL);
    }
    rig.core->wait_exit(wait());
    ASSERT_FALSE(alive(old));
    rig.core.emplace(rig.env);

    for (const std::string& t : rig.addresses()) {
      const bool is_quiet = std::find(quiet.begin(), quiet.end(), t) != quiet.end();
      std::string got;
      const bool shown = eventually(
          [&] {
            json::Value g = rig.get(t);
            json::Value r = rig.read(t);
            got = json::write(g) + " " + json::write(r);
            if (at(g, {"result", "state"}) != R"("live")" || at(g, {"result", "pid"}) != std::to_string(programs[t]))
              return false;
            const std::string text = PrintingTerminals::text_of(r);
            if (is_quiet) return text.find("quiet " + t + ".") != std::string::npos;
            Numbers n = numbers_of(text);
            return !n.empty() && !n.gap();
          },
          wait());
      EXPECT_TRUE(shown) << t << " lost its screen: " << got;
    }
    if (!moment) {
      for (const std::string& t : rig.addresses()) EXPECT_EQ(at(rig.get(t), {"result", "screen"}), R"("exact")") << t;
    }
  }
}

struct HolderKill : ::testing::Test {
  PrintingTerminals rig{sized(8u, 40u)};

  std::chrono::milliseconds wait() const { return sized(60s, 300s); }
};

TEST_F(HolderKill, EndsWhatItHeldRestartsKeptTerminalsAndTheCoreServesOn) {
  rig.core.emplace(rig.env);
  ASSERT_TRUE(rig.await_all_printing(wait()));
  const std::vector<std::string> all = rig.addresses();
  std::vector<std::string> kept, ordinary;
  for (size_t i = 0; i < all.size(); ++i) (i % 2 == 0 ? kept : ordinary).push_back(all[i]);
  for (const std::string& t : ordinary)
    ASSERT_EQ(at(rig.call("terminal.keep", R"({"terminal":")" + t + R"(","keep":false})"), {"result", "keep"}),
              "false");
  std::map<std::string, pid_t> before;
  for (const std::string& t : all) before[t] = rig.program(t);

  // Clients keep asking while the holder goes: each gets an answer, never silence.
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&, c] {
      size_t i = static_cast<size_t>(c);
      while (!stop) {
        const std::string& t = all[i++ % all.size()];
        const std::string line =
            c == 0 ? R"({"jsonrpc":"2.0","id":1,"method":"terminal.list","params":{}})"
                   : R"({"jsonrpc":"2.0","id":1,"method":"terminal.read","params":{"terminal":")" + t +
                         R"(","lines":200}})";
        auto v = json::parse(rig.core->raw(line));
        if (v && (v->find("result") || v->find("error")))
          ++answered;
        else
          ++unanswered;
      }
    });
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join{stop, clients};
  ASSERT_TRUE(eventually([&] { return answered > 20; }, wait()));

  // Every end is told: "lost" for a kept terminal, which waits for a new program, "finished" for
  // the others, each with the reason.
  platform::Socket events = rig.core->connect();
  ASSERT_EQ(at(ask_json(events, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{}})"),
               {"result", "channel"}),
            "null");

  const std::vector<pid_t> holders = session_holders(rig.env);
  ASSERT_EQ(holders.size(), 1u);
  ::kill(holders[0], SIGKILL);

  std::map<std::string, std::string> ends;  // address -> "type reason"
  const auto deadline = std::chrono::steady_clock::now() + wait();
  while (ends.size() < all.size() && std::chrono::steady_clock::now() < deadline) {
    auto line = next_line(events, 1s);
    if (!line) continue;
    json::Value v = json::parse(*line).value_or(json::Value());
    const std::string type = at(v, {"params", "type"});
    if (type != R"("lost")" && type != R"("finished")") continue;
    const json::Value who = json::parse(at(v, {"params", "terminal"})).value_or(json::Value());
    const std::string t = who.is_string() ? who.as_string() : "";
    ends.emplace(t, type + " " + at(v, {"params", "data", "reason"}));
  }
  for (const std::string& t : kept) EXPECT_EQ(ends[t], R"("lost" "holder_lost")") << t;
  for (const std::string& t : ordinary) EXPECT_EQ(ends[t], R"("finished" "holder_lost")") << t;

  for (const std::string& t : ordinary) {
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
          json::Value g = rig.get(t);
          got = json::write(g);
          return at(g, {"result", "state"}) == R"("finished")";
        },
        wait()))
        << got;
    json::Value g = rig.get(t);
    EXPECT_EQ(at(g, {"result", "reason"}), R"("holder_lost")") << t;
    EXPECT_EQ(at(g, {"result", "exit_code"}), "null") << t;
    EXPECT_EQ(at(g, {"result", "signal"}), "null") << t;
    EXPECT_TRUE(eventually([&] { return !alive(before[t]); }, wait())) << t << "'s program runs on";
  }
  for (const std::string& t : kept) {
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
          const pid_t now = rig.program(t);
          json::Value g = rig.get(t);
          got = json::write(g);
          return now != before[t] && now != 0 && at(g, {"result", "pid"}) == std::to_string(now) &&
                 at(g, {"result", "state"}) == R"("live")" && rig.numbers(t).seen.size() >= 3;
        },
        wait()))
        << t << " got no new program: " << got;
    EXPECT_TRUE(eventually([&] { return !alive(before[t]); }, wait())) << t << "'s old program runs on";
    // The loss is behind it once the new program runs.
    EXPECT_EQ(at(rig.get(t), {"result", "reason"}), "null") << t;
  }

  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(unanswered, 0);

  // The core that lived through it serves on: a new run works.
  EXPECT_TRUE(alive(rig.core->pid()));
  json::Value run = rig.call("terminal.run", R"({"argv":["sh","-c","echo fresh; exit 3"],"wait":true,"timeout":60})");
  EXPECT_EQ(at(run, {"result", "wait", "exit_code"}), "3") << json::write(run);
  auto saved = rig.saved_registry();
  ASSERT_TRUE(saved);
  for (const std::string& t : ordinary) {
    const runtime::Terminal& rec = saved->terminals.at(base::parse_address(t).value_or(0));
    EXPECT_FALSE(rec.live()) << t;
    EXPECT_TRUE(rec.reason == runtime::EndReason::HolderLost) << t;
  }
}

}  // namespace
}  // namespace zc::test
