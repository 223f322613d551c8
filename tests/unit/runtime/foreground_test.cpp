// The foreground poller: the holder's answer, the probe of a real shell's jobs on a pty, and the
// store that announces each change once.
#include <asio/detached.hpp>
#include <filesystem>

#include "runtime/foreground.hpp"
#include "runtime/live.hpp"
#include "support/pty_program.hpp"
#include "unit/runtime/life_fixture.hpp"

namespace zc::runtime::test_life {
namespace {

struct Foreground : LifeFixture {
  // Answers the terminal's foreground queries the way a holder does, with `answer()`.
  std::atomic<bool> answering{false};
  std::thread responder;
  std::atomic<int32_t> front{-1};  // what the poller's holder reports
  void answer_with(std::function<int32_t()> answer) {
    answering = true;
    responder = std::thread([this, answer] {
      while (answering) {
        auto [got, bytes] = frames->receive_blocking(Clock::now() + 20ms);
        if (got != Got::Value) continue;
        SentFrame f = decode(*bytes);
        if (f.kind != hp::HolderFrameKind::ForegroundQuery) continue;
        const int32_t pgid = answer();
        auto s = rt->lock();
        runtime::Live* live = s->lives.find(f.id);
        if (!live) continue;
        auto waiting = std::exchange(live->holder_replies, {});
        for (auto& r : waiting)
          if (r) r->send(pgid);
      }
    });
  }
  void TearDown() override {
    answering = false;
    if (responder.joinable()) responder.join();
    LifeFixture::TearDown();
  }
  int32_t ask(uint32_t id) { return spawn(holder_request(rt, id)).get(); }
  void pass() { spawn(foreground_pass(rt)).get(); }
};

TEST(ForegroundPeriod, Table) {
  struct Case {
    const char* text;
    uint64_t ms;
  };
  const Case cases[] = {{nullptr, 500}, {"", 500},   {"-5", 500},  {"5x", 500}, {"+", 500},
                        {"+250", 250},  {"250", 250}, {"0", 1},    {" 5", 500}, {"++5", 500},
                        {"99999999999999999999999", 500}};
  for (const Case& c : cases) EXPECT_EQ(foreground_period_ms(c.text), c.ms) << (c.text ? c.text : "unset");
}

TEST_F(Foreground, StoreAnnouncesChangesOnly) {
  const uint32_t id = add();
  auto events = subscribe();
  const api::Foreground vim{7, "vim", {"vim", "x"}, "/a"};
  auto store = [&](std::optional<api::Foreground> v) {
    auto s = rt->lock();
    return store_foreground(*rt, *s, id, std::move(v));
  };
  rt->dirty = false;
  EXPECT_TRUE(store(vim));
  EXPECT_TRUE(rt->dirty);
  EXPECT_EQ(record(id).last_cwd, "/a");
  rt->dirty = false;
  EXPECT_FALSE(store(vim));
  EXPECT_FALSE(rt->dirty);
  api::Foreground moved = vim;
  moved.cwd = "/a/b";
  EXPECT_TRUE(store(moved));
  EXPECT_EQ(record(id).last_cwd, "/a/b");
  EXPECT_TRUE(store(std::nullopt));
  EXPECT_FALSE(store(std::nullopt));
  EXPECT_EQ(record(id).last_cwd, "/a/b");  // outlives the foreground
  auto got = drain(events);
  ASSERT_EQ(types(got), (std::vector<std::string>(3, "foreground")));
  EXPECT_EQ(json::write(*got[0].find("data")), R"({"argv":["vim","x"],"cwd":"/a","name":"vim","pid":7})");
  EXPECT_TRUE(got[2].find("data")->is_null());

  // A finished terminal is not touched.
  end(id, 0, {});
  EXPECT_FALSE(store(vim));
  EXPECT_FALSE(record(id).foreground);
}

TEST_F(Foreground, HolderRequestWithoutHolderOrAnswer) {
  const uint32_t unheld = add({.held = false});
  EXPECT_EQ(ask(unheld), -1);
  EXPECT_EQ(ask(999), -1);
  const uint32_t held = add();
  EXPECT_EQ(ask(held), -1);  // nobody answers within the second
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, hp::HolderFrameKind::ForegroundQuery);
  EXPECT_EQ(f[0].id, held);
  EXPECT_TRUE(rt->lock()->lives[held].holder_replies.empty());
  answer_with([] { return 4321; });
  EXPECT_EQ(ask(held), 4321);
}

// Notes go to the program that last changed the status: the holder's first answer after a report
// names its group; later answers (the poller's, once a shell may be back in front) leave it be,
// and each new report asks afresh.
TEST_F(Foreground, AStatusChangeAsksWhoIsInFrontAndKeepsTheFirstAnswer) {
  const uint32_t id = add();
  const uint32_t unheld = add({.held = false});
  for (uint32_t t : {id, unheld}) rt->lock()->lives[t].emulator.emplace(vt::Emulator::create(80, 24));
  auto answer = [&](uint32_t t, int32_t pgid) {
    auto s = rt->lock();
    foreground_answered(*rt, *s, t, pgid);
  };
  auto report = [&](uint32_t t, std::string_view word) {
    auto s = rt->lock();
    handle_output(*rt, *s, t, "\x1b]7501;state=" + std::string(word) + "\x07");
  };
  auto queries = [&] {
    std::vector<uint32_t> ids;
    for (const SentFrame& f : sent())
      if (f.kind == hp::HolderFrameKind::ForegroundQuery) ids.push_back(f.id);
    return ids;
  };

  answer(id, 10);  // no report yet: an answer is no status group
  EXPECT_FALSE(record(id).status_group);
  report(id, "idle");
  EXPECT_EQ(queries(), std::vector<uint32_t>{id});
  EXPECT_FALSE(record(id).status_group);  // unknown until the holder answers
  const uint64_t before = rt->changed.generation();
  answer(id, 77);
  EXPECT_EQ(record(id).status_group, 77);
  EXPECT_GT(rt->changed.generation(), before);  // a waiting delivery looks again
  answer(id, 10);
  EXPECT_EQ(record(id).status_group, 77);

  // An answer that names nobody leaves the group unknown, and so does the answer after it.
  report(id, "working");
  EXPECT_EQ(queries(), std::vector<uint32_t>{id});
  EXPECT_FALSE(record(id).status_group);
  answer(id, -1);
  answer(id, 88);
  EXPECT_FALSE(record(id).status_group);
  report(id, "done");
  EXPECT_EQ(queries(), std::vector<uint32_t>{id});
  answer(id, 88);
  EXPECT_EQ(record(id).status_group, 88);

  // Kept with the record for the next core.
  auto stored = parse_registry(serialize_registry(rt->lock()->registry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->terminals.at(id).status_group, 88);

  // Without a holder link nobody is asked, and a stray answer is no group.
  report(unheld, "idle");
  EXPECT_TRUE(queries().empty());
  answer(unheld, 5);
  EXPECT_FALSE(record(unheld).status_group);
  EXPECT_TRUE(record(unheld).reported);
}

TEST_F(Foreground, PollerKeepsPassingAtItsPeriod) {
  test::TempDir folder;
  test::PtyProgram sleeper({"sleep", "30"}, folder.path());
  const uint32_t id = add();
  answer_with([this] { return front.load(); });
  const char* old = std::getenv("ZC_FOREGROUND_MS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ZC_FOREGROUND_MS", "+5", 1);
  asio::co_spawn(io, foreground_poll_task(rt), asio::detached);
  auto wait_for = [&](auto want) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
      if (want(record(id).foreground)) return true;
    return false;
  };
  front = sleeper.pid();
  EXPECT_TRUE(wait_for([](const std::optional<api::Foreground>& f) { return f && f->name == "sleep"; }));
  front = -1;
  EXPECT_TRUE(wait_for([](const std::optional<api::Foreground>& f) { return !f; }));
  EXPECT_EQ(record(id).last_cwd, std::filesystem::canonical(folder.path()).string());
  if (saved)
    ::setenv("ZC_FOREGROUND_MS", saved->c_str(), 1);
  else
    ::unsetenv("ZC_FOREGROUND_MS");
}

TEST_F(Foreground, ShellJobsAndFolderOnARealPty) {
  test::TempDir folder;
  const std::string cwd = std::filesystem::canonical(folder.path());
  std::filesystem::create_directory(cwd + "/sub");
  test::PtyProgram shell({"sh", "-i"}, cwd, {{"PS1", "$ "}, {"HOME", cwd}});
  auto pty = shell.pty();
  const uint32_t id = add();
  answer_with([pty] { return static_cast<int32_t>(pty->foreground_group()); });
  auto type = [&](std::string_view line) {
    ASSERT_EQ(::write(pty->master_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto events = subscribe();
  // Passes until the stored foreground satisfies `want`, at most 10 s.
  auto until = [&](auto want) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      pass();
      auto fg = record(id).foreground;
      if (fg && want(*fg)) return fg;
      std::this_thread::sleep_for(20ms);
    }
    return record(id).foreground;
  };
  auto fg = until([&](const api::Foreground& f) { return f.cwd == cwd && f.pid == shell.pid(); });
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->name, std::filesystem::path(std::filesystem::canonical("/bin/sh")).filename());

  type("cd sub\n");
  type("sleep 30\n");
  // A process caught in the middle of its exec shows its new name before its arguments; the next
  // pass sees both.
  fg = until([&](const api::Foreground& f) { return f.name == "sleep" && !f.argv.empty(); });
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->argv, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(fg->cwd, cwd + "/sub");
  EXPECT_NE(fg->pid, shell.pid());
  EXPECT_EQ(record(id).last_cwd, cwd + "/sub");

  // Nothing changes between two passes: nothing is announced.
  drain(events);
  pass();
  pass();
  EXPECT_TRUE(drain(events).empty());
}

}  // namespace
}  // namespace zc::runtime::test_life
