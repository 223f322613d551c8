// Viewers of live terminals through a real core: admission, first paints, live output within
// credit, the frames a viewer sends, the size that follows the viewers, and the end of a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "e2e/core_harness.hpp"
#include "e2e/framed_client.hpp"
#include "vt/emulator.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
using wire::FrameKind;

// DATA of the channel appended to `bytes` until `done(bytes)` or the deadline; a frame of another
// kind stops the reading and is returned.
std::optional<wire::Frame> read_until(FramedClient& c, uint32_t channel, std::string& bytes,
                                      const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(bytes)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = c.next_frame(channel, left);
    if (!f) return std::nullopt;
    if (f->kind != static_cast<uint8_t>(FrameKind::DATA)) return f;
    bytes += f->payload;
  }
  return std::nullopt;
}

std::string attach_params(const std::string& terminal, int cols, int rows, std::string_view extra = "") {
  return R"({"terminal":")" + terminal + R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" +
         std::to_string(rows) + std::string(extra) + "}";
}

struct Viewers : ::testing::Test {
  Env env;
  std::optional<Core> core;

  void SetUp() override {
    env.set("ZC_HEARTBEAT_MS", "300");
    env.set("ZC_FOREGROUND_MS", "600000");
    core.emplace(env);
  }

  // A live terminal running `script` under sh; its address.
  std::string run(const std::string& script, std::string_view extra = "") {
    json::Value line = json::Value(script);
    json::Value r = core->call("terminal.run", R"({"argv":["sh","-c",)" + json::write(line) + "]" +
                                                   std::string(extra) + "}");
    std::string address = at(r, {"result", "address"});
    EXPECT_NE(address, "<absent>") << json::write(r);
    return json::parse(address)->as_string();
  }
  std::string text(const std::string& address) {
    auto r = core->call("terminal.read", R"({"terminal":")" + address + R"(","lines":1000})");
    auto t = r.find("result") ? r.find("result")->find("text") : nullptr;
    return t && t->is_string() ? t->as_string() : "";
  }
  bool shows(const std::string& address, std::string_view needle, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return text(address).find(needle) != std::string::npos; }, limit);
  }
  std::string size_of(const std::string& address) {
    auto r = core->call("terminal.get", R"({"terminal":")" + address + R"("})");
    return at(r, {"result", "cols"}) + "x" + at(r, {"result", "rows"});
  }
  uint32_t channel_of(const json::Value& reply) {
    auto c = reply.find("result") ? reply.find("result")->find("channel") : nullptr;
    EXPECT_TRUE(c) << json::write(reply);
    return c ? static_cast<uint32_t>(*c->get_u64()) : 0;
  }
};

TEST_F(Viewers, AdmissionChecksInOrder) {
  // A line connection is refused before the target is even looked at.
  EXPECT_EQ(error_of(core->call("terminal.attach", attach_params("nothing-here", 80, 24))),
            R"(-32000 "needs_framed" "attach needs a framed connection" "send hello with framed: true first, or use `zc attach`")");

  std::string done = run("exit 0", R"(,"wait":true,"timeout":60)");
  std::string live = run("echo ready; exec sleep 600", R"(,"name":"lively")");
  ASSERT_TRUE(shows(live, "ready"));
  FramedClient c(*core);

  EXPECT_NE(json::write(c.call("terminal.attach", R"({"terminal":")" + live + R"("})")).find("missing field `cols`"),
            std::string::npos);
  EXPECT_EQ(error_of(c.call("terminal.attach", attach_params(done, 80, 24))),
            "-32000 \"finished\" \"" + done + " has finished\" \"read what it left: zc read " + done + "\"");
  EXPECT_EQ(error_of(c.call("terminal.attach", attach_params(live, 80, 24, R"(,"caller":")" + live + "\""))),
            "-32000 \"refused\" \"" + live +
                " is the terminal you are in: attached to itself, it would show its own output forever\" \"attach "
                "from another terminal\"");
  // A refusal uses no channel; a caller named by name is not compared.
  json::Value ok = c.call("terminal.attach", attach_params(live, 80, 24, R"(,"caller":"lively","observe":true)"));
  EXPECT_EQ(channel_of(ok), 1u);
  EXPECT_EQ(at(ok, {"result", "terminal", "address"}), "\"" + live + "\"");
  EXPECT_EQ(at(ok, {"result", "resize_notifications"}), "false");
  EXPECT_EQ(at(ok, {"result", "automatic_input"}), "true");
  EXPECT_EQ(channel_of(c.call("terminal.attach", attach_params(live, 80, 24, R"(,"observe":true)"))), 2u);
}

TEST_F(Viewers, TheFirstPaintReplaysIntoTheScreenTheTerminalShows) {
  std::string t = run(
      "printf 'one\\ntwo\\n\\033[1;31mred\\033[0m\\n'; "
      "printf '\\033]7501;state=working:progress=40:title=YnVpbGQ=\\007'; "
      "echo ready; exec sleep 600",
      R"(,"size":{"cols":70,"rows":20})");
  ASSERT_TRUE(shows(t, "ready"));
  ASSERT_TRUE(eventually([&] { return at(core->call("terminal.get", R"({"terminal":")" + t + R"("})"),
                                         {"result", "status", "state"}) == "\"working\""; }));
  FramedClient c(*core);
  uint32_t ch = channel_of(c.call("terminal.attach", attach_params(t, 70, 20, R"(,"history":100)")));
  const std::string tail = "\x1b[?9001l\x1b]7501;state=working:progress=40:title=YnVpbGQ=\x1b\\";
  std::string paint;
  read_until(c, ch, paint, [&](const std::string& b) { return b.ends_with(tail); });
  ASSERT_TRUE(paint.ends_with(tail)) << paint.size();
  EXPECT_EQ(paint.front(), '\x18');
  vt::Emulator fresh = vt::Emulator::create(70, 20);
  fresh.write(paint);
  EXPECT_EQ(fresh.plain_text(), text(t));
  EXPECT_EQ(size_of(t), "70x20");
}

TEST_F(Viewers, AnObserverGetsItsResizeNoticeAfterTheReplyAndBeforeItsPaint) {
  std::string t = run("echo ready; exec sleep 600");
  ASSERT_TRUE(shows(t, "ready"));
  FramedClient c(*core);
  json::Value r = c.call("terminal.attach", attach_params(t, 80, 24, R"(,"observe":true,"resize_notifications":true)"));
  EXPECT_EQ(at(r, {"result", "resize_notifications"}), "true");
  uint32_t ch = channel_of(r);
  auto first = c.next_frame(ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, static_cast<uint8_t>(FrameKind::RESIZE));
  // Only observers: the headless size.
  EXPECT_EQ(first->payload, wire::size_payload(200, 120));
  auto paint = c.next_frame(ch);
  ASSERT_TRUE(paint);
  EXPECT_EQ(paint->kind, static_cast<uint8_t>(FrameKind::DATA));
  EXPECT_EQ(paint->payload.front(), '\x18');

  // A typer changes the size: the observer hears of it, then gets a replacement paint.
  FramedClient typer(*core);
  channel_of(typer.call("terminal.attach", attach_params(t, 90, 30)));
  // Live bytes may come first; then the notice, then the paint.
  std::optional<wire::Frame> f;
  do f = c.next_frame(ch);
  while (f && f->kind == static_cast<uint8_t>(FrameKind::DATA));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, static_cast<uint8_t>(FrameKind::RESIZE));
  EXPECT_EQ(f->payload, wire::size_payload(90, 30));
  auto repaint = c.next_frame(ch);
  ASSERT_TRUE(repaint);
  EXPECT_EQ(repaint->kind, static_cast<uint8_t>(FrameKind::DATA));
  EXPECT_EQ(repaint->payload.front(), '\x18');
}

TEST_F(Viewers, TheSizeFollowsTheLatestActiveViewerDownToHeadless) {
  std::string t = run("while read l; do stty size; done", R"(,"size":{"cols":80,"rows":24})");
  FramedClient c(*core);
  uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 100, 30)));
  EXPECT_EQ(size_of(t), "100x30");
  uint32_t b = channel_of(c.call("terminal.attach", attach_params(t, 90, 20)));
  EXPECT_EQ(size_of(t), "90x20");
  c.send(a, FrameKind::DATA, "\n");
  ASSERT_TRUE(shows(t, "30 100"));
  EXPECT_EQ(size_of(t), "100x30");
  c.send(b, FrameKind::FOCUS, std::string(1, '\0'));
  c.send(b, FrameKind::FOCUS, std::string(1, '\1'));
  ASSERT_TRUE(eventually([&] { return size_of(t) == "90x20"; }));
  c.send(b, FrameKind::RESIZE, wire::size_payload(110, 35));
  ASSERT_TRUE(eventually([&] { return size_of(t) == "110x35"; }));
  c.send(b, FrameKind::CLOSE, "");
  ASSERT_TRUE(eventually([&] { return size_of(t) == "100x30"; }));
  c.send(a, FrameKind::CLOSE, "");
  ASSERT_TRUE(eventually([&] { return size_of(t) == "200x120"; }));
  FramedClient d(*core);
  uint32_t e = channel_of(d.call("terminal.attach", attach_params(t, 80, 24, R"(,"observe":true)")));
  d.send(e, FrameKind::DATA, "\n");
  d.call("server.status");
  EXPECT_EQ(size_of(t), "200x120");
  // The program agrees.
  FramedClient f(*core);
  uint32_t g = channel_of(f.call("terminal.attach", attach_params(t, 80, 24)));
  f.send(g, FrameKind::DATA, "\n");
  ASSERT_TRUE(shows(t, "24 80"));
}

// Sizes a viewer sends one after another count for the last of them: the terminal takes (and
// announces) one size per run, never each size in between, however big; input sent after a run
// meets the run's last size.
TEST_F(Viewers, ARunOfResizesCountsForItsLast) {
  std::string t = run("while read l; do stty size; done", R"(,"size":{"cols":80,"rows":24})");
  FramedClient ev(*core);
  ASSERT_EQ(at(ev.call("events.subscribe"), {"result", "channel"}), "1");
  FramedClient c(*core);
  const uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 80, 24)));
  const std::pair<uint16_t, uint16_t> sizes[] = {{2048, 2048}, {1, 1}, {65535, 64}, {64, 65535}, {80, 24}, {1500, 1500}};
  // Each run in one write, the next once the program has answered the first.
  for (const auto& [cols, rows] : {std::pair<uint16_t, uint16_t>{100, 30}, {90, 20}}) {
    std::string burst;
    for (int i = 0; i < 30; ++i) {
      const auto& [w, h] = sizes[i % 6];
      burst += wire::encode_frame(a, FrameKind::RESIZE, wire::size_payload(w, h));
    }
    burst += wire::encode_frame(a, FrameKind::RESIZE, wire::size_payload(cols, rows));
    burst += wire::encode_frame(a, FrameKind::DATA, "\n");
    c.send_raw(burst);
    ASSERT_TRUE(shows(t, std::to_string(rows) + " " + std::to_string(cols)));
  }
  EXPECT_EQ(size_of(t), "90x20");

  auto events = ev.data_until(1, R"("cols":90,"rows":20)", 60s);
  ASSERT_TRUE(events);
  size_t changes = 0;
  for (size_t at = events->find(R"("type":"size")"); at != std::string::npos; at = events->find(R"("type":"size")", at + 1))
    ++changes;
  // One per run; a run the socket handed over in pieces may count twice.
  EXPECT_GE(changes, 2u);
  EXPECT_LE(changes, 6u) << *events;
}

// A core whose terminals keep a small history, for filling it whole.
struct FullHistory : Viewers {
  void SetUp() override {
    std::filesystem::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "config.toml") << "history_mb = 0.25\n";
    Viewers::SetUp();
  }
  // The core's resident memory at its highest since the last reset, in KiB.
  uint64_t peak_kib() {
    const auto status = read_file("/proc/" + std::to_string(core->pid()) + "/status");
    const size_t at = status ? status->find("VmHWM:") : std::string::npos;
    return at == std::string::npos ? 0 : std::stoull(status->substr(at + 6));
  }
  void reset_peak() { std::ofstream("/proc/" + std::to_string(core->pid()) + "/clear_refs") << "5"; }
};

// The widest and narrowest sizes a terminal may take, reached by attaching (with the deepest
// history) and by RESIZE, cost the core the screens and the history's byte bound, not rows of
// history at the new width; another client is answered between them, and the text stays.
TEST_F(FullHistory, AnySizeWithinTheCellBoundKeepsTheCoreWithinItsMemory) {
  const std::string t = run("yes 01234567890123456789012345678901234567890123456789012345678901234567890123456789 | "
                            "head -n 6000; echo FILLED; exec sleep 600",
                            R"(,"size":{"cols":80,"rows":24})");
  ASSERT_TRUE(shows(t, "FILLED", 60s));
  const std::string other = run("echo other-terminal; exec sleep 600");
  ASSERT_TRUE(shows(other, "other-terminal"));
  struct Step {
    bool attach;
    uint16_t cols, rows;
  };
  const Step steps[] = {{true, 4096, 1024}, {false, 65535, 64}, {false, 64, 65535}, {false, 1, 1},
                        {true, 65535, 64},  {false, 2048, 2048}, {false, 80, 24}};
  FramedClient c(*core);
  uint32_t channel = 0;
  for (const Step& step : steps) {
    const std::string size = std::to_string(step.cols) + "x" + std::to_string(step.rows);
    SCOPED_TRACE(size);
    reset_peak();
    const uint64_t before = peak_kib();
    if (step.attach) {
      channel = channel_of(c.call("terminal.attach", attach_params(t, step.cols, step.rows, R"(,"history":1000000000)")));
    } else {
      c.send(channel, FrameKind::RESIZE, wire::size_payload(step.cols, step.rows));
    }
    ASSERT_TRUE(eventually([&] { return size_of(t) == size; }, 120s));
    EXPECT_NE(text(other).find("other-terminal"), std::string::npos);
    // Two screens of 4,194,304 cells, old and new, a paint, and what the sanitizer holds back
    // of freed memory; a history at the new width would be gigabytes.
    EXPECT_LE(peak_kib(), before + 640 * 1024) << "from " << before << " KiB";
  }
  EXPECT_NE(text(t).find("FILLED"), std::string::npos);
}

TEST_F(Viewers, ATypersKeysReachTheProgramAnObserversDoNot) {
  std::string t = run("exec cat");
  FramedClient c(*core);
  uint32_t o = channel_of(c.call("terminal.attach", attach_params(t, 80, 24, R"(,"observe":true)")));
  uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 80, 24)));
  c.send(o, FrameKind::DATA, "observer\r");
  c.send(a, FrameKind::AUTOMATIC_INPUT, "auto-");
  c.send(a, FrameKind::DATA, "typer\r");
  ASSERT_TRUE(shows(t, "auto-typer"));
  EXPECT_EQ(text(t).find("observer"), std::string::npos);
  // The typer's own stream shows the echo.
  std::string seen;
  read_until(c, a, seen, [](const std::string& b) { return b.find("auto-typer") != std::string::npos; });
  EXPECT_NE(seen.find("auto-typer"), std::string::npos);
}

TEST_F(Viewers, FocusReportsOnlyOnceTheProgramAsksAndFactsAnswerItsColourQuery) {
  std::string t = run(
      "stty raw -echo; read -r go; printf '\\033[?1004h'; echo on; "
      "dd bs=1 count=6 2>/dev/null | od -An -c | tr -d ' \\n'; echo; "
      "read -r again; printf '\\033]11;?\\007'; dd bs=1 count=24 2>/dev/null | od -An -c | tr -d ' \\n'; echo; exec sleep 600");
  FramedClient c(*core);
  uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 80, 24)));
  // Before 1004 focus frames reach nobody; the program would read them as its `go` line.
  c.send(a, FrameKind::FOCUS, std::string(1, '\1'));
  c.send(a, FrameKind::DATA, "go\n");
  ASSERT_TRUE(shows(t, "on"));
  c.send(a, FrameKind::FOCUS, std::string(1, '\1'));
  c.send(a, FrameKind::FOCUS, "");
  ASSERT_TRUE(shows(t, "033[I033[O"));
  c.send(a, FrameKind::FACTS, R"({"bg":"#102030"})");
  c.send(a, FrameKind::DATA, "\n");
  ASSERT_TRUE(shows(t, "033]11;rgb:1010/2020/3030"));
}

// Each FACTS frame, one field or all four, changes what the program's own queries of colours and
// cell size answer; fields a frame leaves out keep what an earlier one gave.
TEST_F(Viewers, EachFactsFieldAloneOrAllTogetherChangesWhatTheProgramIsTold) {
  const auto probe = env.root() / "display_probe.py";
  // On each byte typed: ask for fg, bg, cursor and the cell size, then read up to the device
  // attributes that mark the end of the answers, and print them as one line, ESC shown as E.
  std::ofstream(probe) << R"(import os, re, tty
tty.setraw(0)
os.write(1, b"READY\r\n")
n = 0
while os.read(0, 1):
    n += 1
    os.write(1, b"\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07\x1b[16t\x1b[c")
    got = b""
    while not re.search(rb"\x1b\[\?[0-9;]*c", got):
        got += os.read(0, 100)
    os.write(1, b"Q%d " % n + got.replace(b"\x1b", b"E").replace(b"\x07", b"B") + b" END\r\n")
)";
  std::string t = run("exec python3 " + probe.string());
  // Raw mode flushes what came before it: type only once the program is ready.
  ASSERT_TRUE(shows(t, "READY")) << text(t);
  FramedClient c(*core);
  uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 200, 24)));
  struct Case {
    std::string facts;
    std::vector<std::string> answers;
  } cases[] = {
      {R"({"cell":[11,21]})", {"E[6;21;11t"}},
      {R"({"fg":"#0a0b0c"})", {"E]10;rgb:0a0a/0b0b/0c0c", "E[6;21;11t"}},
      {R"({"bg":"#1a1b1c"})", {"E]11;rgb:1a1a/1b1b/1c1c", "E]10;rgb:0a0a/0b0b/0c0c", "E[6;21;11t"}},
      {R"({"cursor":"#2a2b2c"})", {"E]12;rgb:2a2a/2b2b/2c2c", "E]11;rgb:1a1a/1b1b/1c1c"}},
      // As the attach client sends them once the console answered every query, absent ones null.
      {R"({"fg":"#102030","bg":"#405060","cursor":"#708090","cell":[12,24]})",
       {"E]10;rgb:1010/2020/3030", "E]11;rgb:4040/5050/6060", "E]12;rgb:7070/8080/9090", "E[6;24;12t"}},
      {R"({"fg":"#0d0e0f","bg":null,"cursor":null,"cell":[9,18]})",
       {"E]10;rgb:0d0d/0e0e/0f0f", "E]11;rgb:4040/5050/6060", "E[6;18;9t"}},
  };
  int asked = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.facts);
    c.send(a, FrameKind::FACTS, k.facts);
    c.send(a, FrameKind::DATA, "?");
    const std::string mark = "Q" + std::to_string(++asked) + " ";
    std::string line;
    ASSERT_TRUE(eventually(
        [&] {
          const std::string all = text(t);
          const size_t from = all.find(mark);
          const size_t end = from == std::string::npos ? from : all.find(" END", from);
          if (end == std::string::npos) return false;
          line = all.substr(from, end - from);
          return true;
        },
        30s))
        << text(t);
    for (const std::string& want : k.answers) EXPECT_NE(line.find(want), std::string::npos) << want << "\n" << line;
  }
}

TEST_F(Viewers, ACreditlessViewerCostsOthersNothingAndCatchesUpFromAPaint) {
  // Five parts of 2 MB, each let out by the fast viewer once it has read the one before: whatever
  // the machine's load, the fast viewer never has more than a part pending, below any channel's
  // cap, while the slow one is sent all 10 MB without credit.
  std::string t = run(
      "for i in 1 2 3 4 5; do read -r go; head -c 2000000 /dev/zero | tr '\\0' 'x'; echo; echo part-$i-out; done;"
      " echo finished-flow; exec sleep 600");
  FramedClient slow(*core, {.auto_credit = false}), fast(*core);
  uint32_t s = channel_of(slow.call("terminal.attach", attach_params(t, 80, 24, R"(,"observe":true)")));
  uint32_t f = channel_of(fast.call("terminal.attach", attach_params(t, 80, 24)));
  // The slow viewer never grants credit; the fast one reads everything.
  std::string got;
  for (int part = 1; part <= 5; ++part) {
    fast.send(f, FrameKind::DATA, "\n");
    const std::string mark = "part-" + std::to_string(part) + "-out";
    read_until(fast, f, got, [&](const std::string& b) { return b.find(mark) != std::string::npos; }, 120s);
    ASSERT_NE(got.find(mark), std::string::npos) << got.size();
  }
  read_until(fast, f, got, [](const std::string& b) { return b.find("finished-flow") != std::string::npos; }, 120s);
  ASSERT_NE(got.find("finished-flow"), std::string::npos) << got.size();
  EXPECT_GE(got.size(), 10'000'000u);
  ASSERT_TRUE(shows(t, "finished-flow"));
  // Granting credit at last, the slow one is brought up to date: its stream ends in a paint of now.
  slow.credit(s, 64u << 20);
  std::string late;
  read_until(slow, s, late, [](const std::string& b) { return b.find("finished-flow") != std::string::npos; }, 60s);
  EXPECT_NE(late.find("finished-flow"), std::string::npos);
  EXPECT_LT(late.size(), 10'000'000u);
  // Past its first paint, the overflow put a fresh paint in its stream.
  EXPECT_NE(late.find('\x18', 1), std::string::npos);
  EXPECT_FALSE(slow.ended(100ms));
}

TEST_F(Viewers, TheEndClosesEveryViewerWithTheEndDataAfterItsLastBytes) {
  std::string t = run("read -r go; echo last words; exit 3");
  FramedClient c(*core);
  uint32_t a = channel_of(c.call("terminal.attach", attach_params(t, 80, 24)));
  uint32_t o = channel_of(c.call("terminal.attach", attach_params(t, 80, 24, R"(,"observe":true)")));
  c.send(a, FrameKind::DATA, "\n");
  for (uint32_t ch : {a, o}) {
    std::string bytes;
    auto close = read_until(c, ch, bytes, [](const std::string&) { return false; }, 30s);
    ASSERT_TRUE(close) << ch;
    EXPECT_EQ(close->kind, static_cast<uint8_t>(FrameKind::CLOSE));
    EXPECT_NE(bytes.find("last words"), std::string::npos);
    auto end = json::parse(close->payload);
    ASSERT_TRUE(end) << close->payload;
    EXPECT_EQ(at(*end, {"reason"}), "\"exited\"");
    EXPECT_EQ(at(*end, {"exit_code"}), "3");
    EXPECT_EQ(at(*end, {"signal"}), "null");
  }
  // The channels are gone: frames on them change nothing, the connection stays.
  c.send(a, FrameKind::DATA, "x");
  EXPECT_EQ(at(c.call("server.status"), {"jsonrpc"}), "\"2.0\"");
}

}  // namespace
}  // namespace zc::test
