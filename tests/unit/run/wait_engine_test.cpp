// Waits on one terminal, driven from another thread the way holder readers and publishers reach
// them: events published on the bus, output chunks through the taps, message marks with `changed`.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <thread>

#include "holder/proto.hpp"
#include "run/wait_engine.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
using api::WaitReason;
using api::WaitResult;
using runtime::Terminal;

// ---- the printed text -----------------------------------------------------------------------

TEST(PlainText, DropsEscapesAndControlsWithinOneChunk) {
  struct Case {
    std::string chunk;
    std::string want;
  };
  const Case cases[] = {
      {"plain text\n", "plain text\n"},
      {"he\x1b[1;31mll\x1b[0mo", "hello"},                     // colour change inside a word
      {"a\r\n\tb\x07" "c\x7f" "d", "a\nbcd"},                 // CR, TAB, BEL, DEL dropped; LF kept
      {"x\xc2\x85y\xc2\x9bz", "xyz"},                         // C1 controls (NEL, CSI) dropped
      {"\x1b]0;title\x07ok", "ok"},                            // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},    // OSC ended by ESC backslash
      {"\x1bP1$r\x1bq\x1b\\after", "after"},                  // a lone ESC inside a string stays inside
      {"\x1b_apc\x07z", "z"},
      {"\x1b" "7saved", "saved"},                              // ESC and one character
      {"\x1b(Bx", "Bx"},                                       // nothing more after a two-byte escape
      {"tail\x1b", "tail"},                                    // ESC at the end
      {"tail\x1b[38;5", "tail"},                               // CSI still open at the end
      {"tail\x1b]0;never closed", "tail"},
      {"38;5;1mred", "38;5;1mred"},                            // the second half of a split escape
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"a\xffz", "a\xef\xbf\xbdz"},                           // invalid byte replaced
      {"end\xe2\x9c", "end\xef\xbf\xbd"},                      // a character cut at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(plain_text(c.chunk), c.want);
  }
}

// Where a cut after so much text falls in the chunk: right after the text's last character, before
// any escape or control that follows it, and the rest reads as the rest of the text.
TEST(PlainText, TheSourceOfATextPrefixEndsAfterItsLastCharacter) {
  struct Case {
    std::string chunk;
    size_t text_bytes;
    size_t want;
  };
  const Case cases[] = {
      {"db ready\nweb ready\n", 8, 8},
      {"\x1b[32mdb\x1b[0m ready\x1b[K\r\nweb", 8, 17},  // escapes before and inside; not the ones after
      {"a\xffz", 4, 2},                                     // a replaced byte is one byte of the chunk
      {"caf\xc3\xa9!", 5, 5},
      {"\x1b]0;title\x07ok", 1, 11},
      {"\x1b]0;title\x07ok", 0, 0},
      {"short", 99, 5},                                      // more than it holds: the whole chunk
      {"tail\x1b[38;5", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    const size_t got = plain_text_source(c.chunk, c.text_bytes);
    EXPECT_EQ(got, c.want);
    if (c.text_bytes <= plain_text(c.chunk).size()) {
      EXPECT_EQ(plain_text(c.chunk.substr(0, got)), plain_text(c.chunk).substr(0, c.text_bytes));
      EXPECT_EQ(plain_text(c.chunk.substr(got)), plain_text(c.chunk).substr(c.text_bytes));
    }
  }
}

TEST(TextWindow, FindsAMatchAcrossChunksAndCutsToWholeCharacters) {
  TextWindow w;
  EXPECT_FALSE(w.add("abc he", "hello"));
  EXPECT_EQ(w.add("llo world", "hello"), 3u);  // the match ends 3 bytes into the added text
  TextWindow first;
  EXPECT_EQ(first.add("hello hello", "hello"), 5u);  // the first match

  TextWindow big;
  EXPECT_FALSE(big.add(std::string(TextWindow::kLimit, 'a'), "zz"));
  EXPECT_EQ(big.text().size(), TextWindow::kLimit);  // at the limit: not yet cut
  // One more character of three bytes whose first byte lands exactly where the cut would fall.
  std::string tail = "\xe2\x9c\x93" + std::string(TextWindow::kKeep - 2, 'b');
  EXPECT_FALSE(big.add(tail, "zz"));
  EXPECT_EQ(big.text(), std::string(TextWindow::kKeep - 2, 'b'));

  TextWindow kept;
  kept.add(std::string(TextWindow::kLimit, 'a'), "zz");
  kept.add("q", "zz");  // 65537 bytes: cut to the last 32768
  EXPECT_EQ(kept.text().size(), TextWindow::kKeep);
  EXPECT_TRUE(kept.add("", "aq"));
  EXPECT_TRUE(kept.add("", ""));
}

// ---- the engine -----------------------------------------------------------------------------

struct Engine : test::RuntimeFixture {
  asio::io_context io;
  std::thread runner;
  std::future<WaitResult> answer;

  void TearDown() override {
    if (runner.joinable()) {
      io.stop();
      runner.join();
    }
  }

  // Starts the wait and returns once it has subscribed (and tapped, with an output text).
  void start(uint32_t id, std::optional<uint32_t> caller_id, WaitFor what) {
    size_t before = rt->lock()->events.subscribers.size();
    answer = asio::co_spawn(io, wait_terminal(rt, id, caller_id, std::move(what)), asio::use_future);
    runner = std::thread([this] { io.run(); });
    ASSERT_TRUE(test::eventually([&] { return rt->lock()->events.subscribers.size() > before; }));
  }
  WaitResult result() {
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    runner.join();
    return answer.get();
  }
  WaitResult at_once(uint32_t id, WaitFor what, std::optional<uint32_t> caller_id = std::nullopt) {
    asio::io_context own;
    auto f = asio::co_spawn(own, wait_terminal(rt, id, caller_id, std::move(what)), asio::use_future);
    own.run();
    return f.get();
  }

  void status(uint32_t id, std::optional<std::string> word) {
    auto s = rt->lock();
    Terminal& t = s->registry.terminals.at(id);
    json::Value data = json::Value::object();
    if (word) {
      t.status = vt::Status{};
      t.status->state = *word;
      json::Value st = json::Value::object();
      st.set("state", *word);
      data.set("status", std::move(st));
    } else {
      t.status.reset();
      data.set("status", nullptr);
    }
    t.reported = true;
    runtime::emit_terminal_event(*rt, *s, "status", id, std::move(data));
  }
  void print(uint32_t id, std::string bytes) {
    auto s = rt->lock();
    for (auto& tap : s->lives[id].output_taps) tap.send(bytes);
  }
};

vt::Status word(std::string w) {
  vt::Status s;
  s.state = std::move(w);
  return s;
}

TEST_F(Engine, StartChecksAnswerAtOnce) {
  using Shape = std::function<void(Terminal&)>;
  const Shape running = [](Terminal& t) { t.pid = 10; };
  struct Case {
    const char* what;
    Shape shape;
    std::optional<uint64_t> baseline;
    std::optional<std::string> output;
    WaitReason reason;
    bool ended;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"finished", [](Terminal& t) { t.state = runtime::TerminalState::Finished; t.exit_code = 3; t.status = word("done"); },
       {}, {}, WaitReason::Exit, true, "done"},
      {"kept, program lost", [](Terminal& t) { t.reason = runtime::EndReason::HolderLost; }, {}, {},
       WaitReason::Exit, true, {}},
      {"still starting", [](Terminal& t) { t.reason = runtime::EndReason::SpawnPending; }, {}, {},
       WaitReason::Timeout, false, {}},
      {"starting, no reason yet", [](Terminal&) {}, {}, {}, WaitReason::Timeout, false, {}},
      {"never reported", running, {}, {}, WaitReason::Timeout, false, {}},
      {"idle", [&](Terminal& t) { running(t); t.reported = true; t.status = word("idle"); }, {}, {},
       WaitReason::Status, true, "idle"},
      {"status cleared", [&](Terminal& t) { running(t); t.reported = true; }, {}, {}, WaitReason::Status, true, {}},
      {"working", [&](Terminal& t) { running(t); t.reported = true; t.status = word("working"); }, {}, {},
       WaitReason::Timeout, false, "working"},
      {"turn past the baseline", [&](Terminal& t) { running(t); t.turn = 4; t.status = word("working"); }, 3, {},
       WaitReason::Status, true, "working"},
      {"baseline, done at the start", [&](Terminal& t) { running(t); t.reported = true; t.turn = 3; t.status = word("done"); },
       3, {}, WaitReason::Timeout, false, "done"},
      {"baseline, blocked", [&](Terminal& t) { running(t); t.reported = true; t.turn = 3; t.status = word("blocked"); },
       3, {}, WaitReason::Status, true, "blocked"},
      {"output, idle", [&](Terminal& t) { running(t); t.reported = true; t.status = word("idle"); }, {}, "x",
       WaitReason::Timeout, false, "idle"},
      {"output, error", [&](Terminal& t) { running(t); t.reported = true; t.status = word("error"); }, {}, "x",
       WaitReason::Status, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = add(c.shape);
    WaitResult r = at_once(id, {c.baseline, c.output, 0ns});
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ended, c.ended);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.terminal, base::format_address(id));
    EXPECT_TRUE(r.children.empty());
    EXPECT_FALSE(r.from);
  }
  WaitResult gone = at_once(99, {{}, {}, 10s});
  EXPECT_EQ(gone.reason, WaitReason::Exit);
  EXPECT_EQ(gone.turn, 0u);
  EXPECT_FALSE(gone.status);
  uint32_t exited = add([](Terminal& t) { t.state = runtime::TerminalState::Finished; t.exit_code = 3; t.turn = 2; });
  WaitResult e = at_once(exited, {{}, {}, 10s});
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_EQ(e.turn, 2u);
}

TEST_F(Engine, StatusEventsEndItOnlyWhenTheRulesSay) {
  using Word = std::optional<std::string>;
  struct Case {
    const char* what;
    Word at_start;
    WaitFor wait;
    std::vector<Word> reports;  // the last one must end the wait
    Word ends_with;
  };
  const std::vector<Case> cases = {
      // With a baseline, idle at the start holds; the same word again does not end it, "working"
      // never does.
      {"to done", "idle", {3, {}, 60s}, {"idle", "working", "working", "done"}, "done"},
      {"cleared while working", "working", {{}, {}, 60s}, {std::nullopt}, std::nullopt},
      {"output: only blocked or error", {}, {{}, "never", 60s}, {"done", "idle", "blocked"}, "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = add([&](Terminal& t) {
      t.pid = 10;
      t.turn = 3;
      t.reported = c.at_start.has_value();
      if (c.at_start) t.status = word(*c.at_start);
    });
    io.restart();
    start(id, std::nullopt, c.wait);
    for (const Word& w : c.reports) status(id, w);
    WaitResult r = result();
    EXPECT_EQ(r.reason, WaitReason::Status);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, c.ends_with);
  }
}

TEST_F(Engine, OutputSplitAcrossChunksWithAColourChangeMatches) {
  uint32_t id = add([](Terminal& t) {
    t.pid = 10;
    t.reported = true;
    t.status = word("working");
  });
  start(id, std::nullopt, {{}, "build ok", 60s});
  print(id, "compiling\r\nbuild o");
  print(id, "k\ttab");  // a tab inside the text: no match
  print(id, "build \x1b[32mo\x1b[0mk\n");
  WaitResult r = result();
  EXPECT_EQ(r.reason, WaitReason::Output);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status, "working");
}

// Output printed before the wait counts from the program's start, the last input typed and the
// end of the caller's last matching output wait; a match moves that caller's point on.
TEST_F(Engine, OutputFromBeforeTheWaitCountsSinceTheLatestPoint) {
  uint32_t id = add([](Terminal& t) { t.pid = 10; });
  auto printed = [&](std::string bytes) {  // as the output path does: kept, and to each tap
    auto s = rt->lock();
    runtime::keep_printed(*s, id, bytes);
    for (auto& tap : s->lives[id].output_taps) tap.send(bytes);
  };
  auto seen = [&](const std::string& caller) { return rt->lock()->lives[id].output_seen.at(caller); };
  auto wait = [&](std::string text, std::optional<std::string> caller) {
    return at_once(id, {{}, std::move(text), 0ns, std::move(caller)}).reason;
  };
  printed("boot\r\n");
  printed("ready \x1b[1min\x1b[0m 5ms\r\n");  // 6 + 22 bytes
  printed("GET /\r\n");                       // 7 more
  EXPECT_EQ(wait("ready in", "c1"), WaitReason::Output);
  EXPECT_EQ(seen("c1"), 18u);  // right after "in", before the escape and the rest of its chunk
  EXPECT_EQ(wait("ready in", "c1"), WaitReason::Timeout);
  EXPECT_EQ(wait("5ms", "c1"), WaitReason::Output);  // the rest of that chunk still counts
  EXPECT_EQ(seen("c1"), 26u);
  EXPECT_EQ(wait("GET", "c1"), WaitReason::Output);
  EXPECT_EQ(seen("c1"), 31u);
  EXPECT_EQ(wait("ready in", "c2"), WaitReason::Output);
  EXPECT_EQ(wait("ready in", std::nullopt), WaitReason::Output);
  EXPECT_EQ(rt->lock()->lives[id].output_seen.size(), 2u);  // a wait without a caller keeps no point

  // Typed input: only what follows it counts, for every caller.
  runtime::restart_printed(*rt->lock(), id);
  EXPECT_EQ(wait("boot", "c3"), WaitReason::Timeout);
  printed("after\r\n");
  EXPECT_EQ(wait("after", "c1"), WaitReason::Output);
  EXPECT_EQ(seen("c1"), 40u);

  // Live: a match in a tapped chunk moves the point to the end of the text that matched.
  start(id, std::nullopt, {{}, "late", 60s, "c1"});
  printed("still \x1b[0mnothing\r\n");
  printed("too late\r\n");
  WaitResult r = result();
  EXPECT_EQ(r.reason, WaitReason::Output);
  EXPECT_EQ(seen("c1"), 42u + 19u + 8u);
}

// One burst holds two texts: a caller's wait for the first leaves the second for its next wait,
// however the program's writes were cut into chunks and whatever escapes surround the texts.
TEST_F(Engine, TheNextOutputWaitSeesWhatFollowedTheMatchInTheSameBurst) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    uint64_t point;  // where the first wait leaves the caller
  };
  const std::vector<Case> cases = {
      {"one chunk", {"db ready\r\nweb ready\r\n"}, 8},
      {"coloured", {"\x1b[32mdb ready\x1b[0m\r\n\x1b[32mweb ready\x1b[0m\r\n"}, 13},
      {"escapes inside the match", {"\x1b]0;t\x07" "db\x1b[1m ready\x1b[0m web ready\r\n"}, 18},
      {"the match spans chunks", {"boot\r\ndb re", "ady\r\nweb ready\r\n"}, 14},
      {"a replaced byte before it", {"\xff\xfe db ready web ready"}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = add([](Terminal& t) { t.pid = 10; });
    {
      auto s = rt->lock();
      for (const std::string& chunk : c.chunks) runtime::keep_printed(*s, id, chunk);
    }
    auto wait = [&](std::string text) { return at_once(id, {{}, std::move(text), 0ns, "c1"}).reason; };
    EXPECT_EQ(wait("db ready"), WaitReason::Output);
    EXPECT_EQ(rt->lock()->lives[id].output_seen.at("c1"), c.point);
    EXPECT_EQ(wait("web ready"), WaitReason::Output);
    EXPECT_EQ(wait("db ready"), WaitReason::Timeout);
  }

  // The same, the burst arriving while the wait taps the output.
  uint32_t id = add([](Terminal& t) { t.pid = 10; });
  start(id, std::nullopt, {{}, "db ready", 60s, "c1"});
  {
    auto s = rt->lock();
    for (std::string chunk : {"db re", "ady\r\nweb ready\r\n"}) {
      runtime::keep_printed(*s, id, chunk);
      for (auto& tap : s->lives[id].output_taps) tap.send(chunk);
    }
  }
  EXPECT_EQ(result().reason, WaitReason::Output);
  EXPECT_EQ(rt->lock()->lives[id].output_seen.at("c1"), 8u);
  EXPECT_EQ(at_once(id, {{}, "web ready", 0ns, "c1"}).reason, WaitReason::Output);
}

TEST_F(Engine, TheProgramsEndAndRemovalEndItWithTheirFacts) {
  uint32_t id = add([](Terminal& t) {
    t.pid = 10;
    t.turn = 5;
  });
  start(id, std::nullopt, {{}, "x", 60s});
  {
    auto s = rt->lock();
    Terminal& t = s->registry.terminals.at(id);
    t.state = runtime::TerminalState::Finished;
    t.pid.reset();
    json::Value data = json::Value::object();
    data.set("reason", "exited");
    data.set("exit_code", int64_t{0x100000007});  // only the low 32 bits count
    data.set("signal", nullptr);
    runtime::emit_terminal_event(*rt, *s, "finished", id, std::move(data));
  }
  WaitResult r = result();
  EXPECT_EQ(r.reason, WaitReason::Exit);
  EXPECT_TRUE(r.ended);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.signal);
  EXPECT_EQ(r.turn, 5u);

  uint32_t removed = add([](Terminal& t) {
    t.pid = 11;
    t.turn = 4;
    t.status = word("working");
  });
  io.restart();
  start(removed, std::nullopt, {{}, {}, 60s});
  runtime::remove_terminal(*rt, *rt->lock(), removed);
  WaitResult gone = result();
  EXPECT_EQ(gone.reason, WaitReason::Exit);
  EXPECT_EQ(gone.turn, 4u);
  EXPECT_FALSE(gone.status);
  EXPECT_FALSE(gone.exit_code);
}

TEST_F(Engine, AMessageMarkForTheCallerEndsItWithTheSender) {
  uint32_t caller = add([](Terminal& t) { t.pid = 9; });
  uint32_t id = add([](Terminal& t) { t.pid = 10; });
  // Left from before the wait: taken at the first look.
  rt->lock()->lives[caller].message_mark = "t7";
  WaitResult early = at_once(id, {{}, {}, 60s}, caller);
  EXPECT_EQ(early.reason, WaitReason::Message);
  EXPECT_FALSE(early.ended);
  EXPECT_EQ(early.from, "t7");
  EXPECT_FALSE(rt->lock()->lives[caller].message_mark.has_value());

  start(id, caller, {{}, {}, 60s});
  {
    auto s = rt->lock();
    s->lives[caller].message_mark.emplace(std::nullopt);  // a sender that cannot be named
    s->lives[id].message_mark = "t8";              // someone else's mark
  }
  rt->changed.notify();
  WaitResult r = result();
  EXPECT_EQ(r.reason, WaitReason::Message);
  EXPECT_FALSE(r.from);
  EXPECT_TRUE(rt->lock()->lives[id].message_mark.has_value());
}

TEST_F(Engine, TimeoutIsACheckInAndLeavesNothingBehindThatMatters) {
  uint32_t id = add([](Terminal& t) { t.pid = 10; });
  rt->lock()->lives[id].message_mark = "t3";  // not the caller's: ignored
  WaitResult r = at_once(id, {{}, "x", 50ms});
  EXPECT_EQ(r.reason, WaitReason::Timeout);
  EXPECT_FALSE(r.ended);
  // The tap and the subscriber it left are inert: the subscriber goes at its next delivery.
  {
    auto s = rt->lock();
    ASSERT_EQ(s->lives[id].output_taps.size(), 1u);
    EXPECT_TRUE(s->lives[id].output_taps[0].receiver_gone());
  }
  status(id, "idle");
  EXPECT_TRUE(rt->lock()->events.subscribers.empty());
}

// The core keeps nothing for a terminal once it is gone, whatever tapped it while it ran: a long
// session that runs many short programs with output waits would otherwise grow without end.
TEST_F(Engine, NothingIsKeptForATerminalOnceItIsGone) {
  uint32_t id = add([](Terminal& t) { t.pid = 10; });
  EXPECT_EQ(at_once(id, {{}, "never printed", 50ms, "t9"}).reason, WaitReason::Timeout);
  {
    auto s = rt->lock();
    runtime::handle_output(*rt, *s, id, "some output\r\n");
    runtime::record_program_end(*rt, *s, id, holder::proto::Exit{}, runtime::EndReason::Exited);
    runtime::remove_terminal(*rt, *s, id);
    EXPECT_EQ(s->lives.find(id), nullptr) << "removed after an output wait";
    // Output the holder sent before it heard of the end, read after the removal.
    runtime::handle_output(*rt, *s, id, "late\r\n");
    EXPECT_EQ(s->lives.find(id), nullptr) << "late output";
  }
  // An output wait on a terminal that is not there.
  EXPECT_EQ(at_once(99, {{}, "x", 10s, "t9"}).reason, WaitReason::Exit);
  EXPECT_EQ(rt->lock()->lives.find(99), nullptr) << "waited on but never there";
}

TEST_F(Engine, ARegisteredWaitCountsItsCallerAndMarksNewsSeen) {
  uint32_t id = add([](Terminal& t) {
    t.pid = 10;
    t.parent = "t1";
    t.news = 4;
  });
  auto f = asio::co_spawn(io, wait_one(rt, id, std::string("t1"), {{}, {}, 60s}), asio::use_future);
  runner = std::thread([this] { io.run(); });
  ASSERT_TRUE(test::eventually([&] {
    auto s = rt->lock();
    auto it = s->waiters.find({"t1", id});
    return it != s->waiters.end() && it->second == 1;
  }));
  {
    auto s = rt->lock();
    Terminal& t = s->registry.terminals.at(id);
    t.state = runtime::TerminalState::Finished;
    t.rm = true;
    runtime::emit_terminal_event(*rt, *s, "finished", id, json::Value::object());
  }
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(f.get().reason, WaitReason::Exit);
  auto s = rt->lock();
  EXPECT_TRUE(s->waiters.empty());
  EXPECT_FALSE(s->registry.terminals.contains(id));  // the parent read its exit: reaped
}

}  // namespace
}  // namespace zc::run
