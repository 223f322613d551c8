// History reads of full-screen programs through a real core: the program's own view is scrolled
// with the wheel, stitched, and put back; what the program read is in its log.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/core_harness.hpp"
#include "e2e/framed_client.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
using wire::FrameKind;

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += '\n';
    char head[16];
    std::snprintf(head, sizeof head, "line %04d", i);
    out += head;
    const int n = i % 23;
    if (n) out += ' ' + std::string(static_cast<size_t>(n), "abcdefghij"[i % 10]);
  }
  return out;
}

struct Stitch : ::testing::Test {
  Env env;
  std::optional<Core> core;

  void SetUp() override {
    env.set("ZC_HEARTBEAT_MS", "300");
    env.set("ZC_FOREGROUND_MS", "600000");
    env.set("ZC_STITCH_MS", stitch_ms());
    core.emplace(env);
  }
  virtual std::string stitch_ms() const { return "60000"; }

  std::string log_path() const { return (env.root() / "fs.log").string(); }
  std::string log() const {
    std::ifstream f(log_path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The wheel presses the program read, in order: +n for "UP n", -n for "DOWN n".
  std::vector<int> wheel() const {
    std::vector<int> out;
    std::istringstream in(log());
    std::string l;
    while (std::getline(in, l)) {
      if (l.starts_with("UP ")) out.push_back(std::stoi(l.substr(3)));
      if (l.starts_with("DOWN ")) out.push_back(-std::stoi(l.substr(5)));
    }
    return out;
  }

  // The fixture with `args` in an 80x24 terminal; its address once it shows its newest line.
  std::string start(const std::string& args, const std::string& argv = "") {
    std::string cmd = "exec python3 " + source_dir() + "/tests/fixtures/fullscreen.py --log " + log_path() + " " + args;
    if (!argv.empty()) cmd = argv;
    json::Value r = core->call("terminal.run", R"({"argv":["sh","-c",)" + json::write(json::Value(cmd)) +
                                                   R"(],"size":{"cols":80,"rows":24}})");
    std::string address = at(r, {"result", "address"});
    EXPECT_NE(address, "<absent>") << json::write(r);
    address = json::parse(address)->as_string();
    EXPECT_TRUE(eventually(
        [&] { return (!argv.empty() || std::filesystem::exists(log_path())) && !screen(address).empty(); }, 30s));
    return address;
  }

  std::string screen(const std::string& address) {
    json::Value r = core->call("terminal.read", R"({"terminal":")" + address + R"("})");
    auto t = r.find("result") ? r.find("result")->find("text") : nullptr;
    return t && t->is_string() ? t->as_string() : "";
  }

  // A history read on its own connection, waited for longer than a plain call would.
  json::Value read(const std::string& address, uint64_t lines) const {
    platform::Socket s = core->connect();
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"terminal.read","params":{"terminal":")" + address +
                       R"(","lines":)" + std::to_string(lines) + "}}";
    EXPECT_TRUE(platform::pipe_write_all(s, line + "\n"));
    auto reply = next_line(s, 120s);
    EXPECT_TRUE(reply) << "no reply to the read";
    if (!reply) return json::Value();
    auto v = json::parse(*reply);
    return v ? *v : json::Value();
  }

  static std::string text_of(const json::Value& r) {
    auto t = r.find("result") ? r.find("result")->find("text") : nullptr;
    return t && t->is_string() ? t->as_string() : "<none>";
  }
};

TEST_F(Stitch, AShortHistoryComesWholeAndTheViewGoesBack) {
  std::string t = start("--lines 200 --step 3");
  const std::string before = screen(t);
  ASSERT_NE(before.find("line 0200"), std::string::npos) << before;
  json::Value r = read(t, 1000);
  EXPECT_EQ(at(r, {"result", "how"}), "\"stitched\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "true");
  EXPECT_EQ(at(r, {"result", "why"}), "<absent>");
  EXPECT_EQ(text_of(r), numbered(1, 200));
  EXPECT_EQ(screen(t), before);
  // The probe's one step down, scrolls of three up, then the way back down.
  std::vector<int> w = wheel();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front(), -1);
  int up = 0, down = 0;
  for (int n : w) (n > 0 ? up : down) += std::abs(n);
  EXPECT_GE(down - 1, up);
}

TEST_F(Stitch, SlowOrSynchronizedRedrawsAndAViewThatNeverMoves) {
  struct Case {
    const char* args;
    std::string text;
  };
  // A view that never moves counts as the top once two scrolls and a quiet second saw no change.
  for (const Case& c : {Case{"--lines 60 --delay 0.3", numbered(1, 60)}, Case{"--lines 60 --sync 0.3", numbered(1, 60)},
                        Case{"--lines 100 --ignore-wheel", numbered(77, 100)}}) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove(log_path());
    std::string t = start(c.args);
    json::Value r = read(t, 1000);
    // On a loaded machine a slow program can answer scrolls late and all at once, past a screen;
    // the read then says it is not complete rather than leave rows out. Another read meets other
    // timing, and one of three must gather everything.
    for (int again = 0; again < 2 && at(r, {"result", "complete"}) == "false"; ++again) r = read(t, 1000);
    EXPECT_EQ(at(r, {"result", "how"}), "\"stitched\"") << json::write(r);
    EXPECT_EQ(at(r, {"result", "complete"}), "true");
    EXPECT_EQ(text_of(r), c.text);
    EXPECT_TRUE(eventually([&] { return screen(t).ends_with(c.text.substr(c.text.rfind("line"))); }));
    (void)core->call("terminal.kill", R"({"terminal":")" + t + R"("})");
  }
}

TEST_F(Stitch, AScrollBarInTheLastColumnDoesNotSpoilTheAlignment) {
  std::string t = start("--lines 120 --step 3 --bar");
  json::Value r = read(t, 1000);
  ASSERT_EQ(at(r, {"result", "how"}), "\"stitched\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "true");
  // The rows come as captured, the bar's cell with them.
  std::istringstream got(text_of(r));
  std::istringstream want(numbered(1, 120));
  std::string g, w;
  int n = 0;
  while (std::getline(want, w)) {
    ASSERT_TRUE(std::getline(got, g)) << "row " << n;
    EXPECT_TRUE(g.starts_with(w)) << g;
    EXPECT_TRUE(g.ends_with("\u2502") || g.ends_with("\u2588")) << g;
    ++n;
  }
  EXPECT_FALSE(std::getline(got, g));
}

TEST_F(Stitch, AProgramThatIsWorkingOrTakesNoMouseGetsNoInput) {
  struct Case {
    const char* args;
    const char* why;
  };
  for (const Case& c : {Case{"--working", "\"working\""}, Case{"--no-mouse", "<absent>"}}) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove(log_path());
    std::string t = start(std::string("--lines 100 ") + c.args);
    if (std::string(c.args) == "--working") {
      ASSERT_TRUE(eventually([&] {
        return at(core->call("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "status", "state"}) ==
               "\"working\"";
      }));
    }
    json::Value r = read(t, 50);
    EXPECT_EQ(at(r, {"result", "how"}), "\"screen\"") << json::write(r);
    EXPECT_EQ(at(r, {"result", "complete"}), "false");
    EXPECT_EQ(at(r, {"result", "why"}), c.why);
    EXPECT_EQ(text_of(r), numbered(77, 100));
    EXPECT_EQ(log(), "");
  }
}

TEST_F(Stitch, AViewScrolledUpBeforehandIsProbedAndPutBack) {
  std::string t = start("--lines 200 --from 30");
  const std::string before = screen(t);
  json::Value r = read(t, 100);
  EXPECT_EQ(at(r, {"result", "how"}), "\"screen\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "false");
  EXPECT_EQ(text_of(r), before);
  EXPECT_EQ(wheel(), (std::vector<int>{-1, 1}));
  EXPECT_EQ(screen(t), before);
}

TEST_F(Stitch, TheCacheAnswersUntilTheProgramPrintsAgain) {
  std::string t = start("--lines 200");
  json::Value first = read(t, 50);
  ASSERT_EQ(at(first, {"result", "how"}), "\"stitched\"") << json::write(first);
  EXPECT_EQ(text_of(first), numbered(127, 200));
  EXPECT_EQ(at(first, {"result", "complete"}), "true");
  const size_t presses = wheel().size();

  json::Value again = read(t, 30);
  EXPECT_EQ(at(again, {"result", "how"}), "\"stitched\"");
  EXPECT_EQ(text_of(again), numbered(147, 200));
  EXPECT_EQ(at(again, {"result", "complete"}), "true");
  EXPECT_EQ(wheel().size(), presses);

  // One redraw of the same screen is output all the same.
  std::string pid = at(core->call("terminal.get", R"({"terminal":")" + t + R"("})"), {"result", "pid"});
  const std::string got_before = log();
  ASSERT_EQ(::kill(std::stoi(pid), SIGUSR1), 0);
  // The redraw is seen once a plain read of the screen runs after it; give it a moment.
  std::this_thread::sleep_for(300ms);
  json::Value third = read(t, 30);
  EXPECT_EQ(at(third, {"result", "how"}), "\"stitched\"");
  EXPECT_EQ(text_of(third), numbered(147, 200));
  EXPECT_GT(wheel().size(), presses);
  EXPECT_NE(log(), got_before);
}

TEST_F(Stitch, TwoReadsAtOnceNeverScrollTogether) {
  std::string t = start("--lines 300 --delay 0.05");
  json::Value a, b;
  std::thread other([&] { a = read(t, 1000); });
  b = read(t, 1000);
  other.join();
  EXPECT_EQ(at(a, {"result", "how"}), "\"stitched\"") << json::write(a);
  EXPECT_EQ(at(b, {"result", "how"}), "\"stitched\"") << json::write(b);
  EXPECT_EQ(text_of(a), numbered(1, 300));
  EXPECT_EQ(text_of(b), numbered(1, 300));
  // One probe, and once the way back began no scroll up follows: the second read took the cache.
  std::vector<int> w = wheel();
  EXPECT_EQ(std::count(w.begin(), w.end(), -1), 1);
  auto back = std::find_if(w.begin(), w.end(), [](int n) { return n < -1; });
  ASSERT_NE(back, w.end());
  EXPECT_TRUE(std::none_of(back, w.end(), [](int n) { return n > 0; }));
}

// An attached person and the scrolling: the viewer sees no scrolling, one paint at the end, and
// its keys reach the program once, after the view is back.
TEST_F(Stitch, APersonTypingMidReadStopsItAndTheKeysComeAfterTheRestore) {
  std::string t = start("--lines 400 --delay 0.2");
  const std::string before = screen(t);
  FramedClient c(*core);
  json::Value att = c.call("terminal.attach", R"({"terminal":")" + t + R"(","cols":80,"rows":24})");
  auto ch_v = att.find("result") ? att.find("result")->find("channel") : nullptr;
  ASSERT_TRUE(ch_v) << json::write(att);
  const uint32_t ch = static_cast<uint32_t>(*ch_v->get_u64());
  ASSERT_TRUE(c.data_until(ch, "line 0400"));

  json::Value r;
  std::thread reader([&] { r = read(t, 1000); });
  ASSERT_TRUE(eventually([&] { return log().find("UP 3") != std::string::npos; }, 30s));
  c.send(ch, FrameKind::DATA, "hello");
  reader.join();
  EXPECT_EQ(at(r, {"result", "how"}), "\"screen\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "false");
  EXPECT_EQ(screen(t), before);

  // The keys came once, after every wheel press.
  ASSERT_TRUE(eventually([&] { return log().find("hello") != std::string::npos; }));
  const std::string l = log();
  EXPECT_EQ(l.find("hello"), l.rfind("hello"));
  EXPECT_GT(l.find("hello"), l.rfind("[<65;"));
  // The viewer got a paint of the screen it had (CAN starts every paint), never a scrolled view:
  // no line above its first screen.
  std::string seen;
  while (auto f = c.next_frame(ch, 500ms)) seen += f->payload;
  EXPECT_NE(seen.find('\x18'), std::string::npos);
  EXPECT_EQ(seen.find("line 0376"), std::string::npos);
}

TEST_F(Stitch, AResizeMidReadEndsItWithTheScreen) {
  std::string t = start("--lines 400 --delay 0.2");
  FramedClient c(*core);
  json::Value att = c.call("terminal.attach", R"({"terminal":")" + t + R"(","cols":80,"rows":24})");
  auto ch_v = att.find("result") ? att.find("result")->find("channel") : nullptr;
  ASSERT_TRUE(ch_v) << json::write(att);
  const uint32_t ch = static_cast<uint32_t>(*ch_v->get_u64());

  json::Value r;
  std::thread reader([&] { r = read(t, 1000); });
  ASSERT_TRUE(eventually([&] { return log().find("UP 3") != std::string::npos; }, 30s));
  c.send(ch, FrameKind::RESIZE, wire::size_payload(80, 20));
  reader.join();
  EXPECT_EQ(at(r, {"result", "how"}), "\"screen\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "false");
  EXPECT_TRUE(eventually([&] { return screen(t) == numbered(381, 400); }, 20s)) << screen(t);
}

// A read dropped by the core's stop (a handover: the program lives on) still sends every step it
// scrolled up back down.
TEST_F(Stitch, ACoreStoppingMidReadSendsTheStepsBackDown) {
  std::string t = start("--lines 400 --delay 0.1");
  platform::Socket s = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(
      s, R"({"jsonrpc":"2.0","id":1,"method":"terminal.read","params":{"terminal":")" + t + R"(","lines":1000}})" "\n"));
  ASSERT_TRUE(eventually([&] { return std::ranges::count(wheel(), 3) >= 3; }, 30s)) << log();
  ASSERT_EQ(::kill(core->pid(), SIGTERM), 0);
  EXPECT_EQ(core->wait_exit(), 0);
  auto balance = [&] {
    int up = 0, down = 0;
    for (int n : wheel()) (n > 0 ? up : down) += std::abs(n);
    return down - 1 - up;  // the probe's step down did not move a view at its newest end
  };
  EXPECT_TRUE(eventually([&] { return balance() >= 0; }, 20s)) << log();
}

// With no time at all the read gives up at the probe: one step down, which a view at its newest
// end does not follow, and the screen.
struct StitchAtOnce : Stitch {
  std::string stitch_ms() const override { return "0"; }
};

TEST_F(StitchAtOnce, GivesUpAtTheProbe) {
  std::string t = start("--lines 100");
  ASSERT_TRUE(eventually([&] { return screen(t).find("line 0100") != std::string::npos; }, 30s)) << screen(t);
  // A read that meets the program's last output still arriving has no time even for the probe;
  // on a loaded machine that can happen once, and another read then probes. The reply may come
  // before the program has read the step and logged it.
  json::Value r;
  for (int tries = 0; tries < 3; ++tries) {
    r = read(t, 50);
    if (eventually([&] { return !wheel().empty(); }, 10s)) break;
  }
  EXPECT_EQ(at(r, {"result", "how"}), "\"screen\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "false");
  EXPECT_EQ(text_of(r), numbered(77, 100));
  EXPECT_EQ(wheel(), std::vector<int>{-1}) << log();
}

TEST_F(Stitch, LessWithTheMouseOverAFile) {
  if (!std::filesystem::exists("/usr/bin/less")) GTEST_SKIP() << "less is not installed";
  const std::string file = (env.root() / "numbers.txt").string();
  {
    std::ofstream f(file);
    for (int i = 1; i <= 300; ++i) f << "number " << i << "\n";
  }
  std::string t = start("", "LESSHISTFILE=- exec less --mouse +G " + file);
  ASSERT_TRUE(eventually([&] { return screen(t).find("number 300") != std::string::npos; }, 30s)) << screen(t);
  const std::string before = screen(t);
  json::Value r = read(t, 1000);
  ASSERT_EQ(at(r, {"result", "how"}), "\"stitched\"") << json::write(r);
  EXPECT_EQ(at(r, {"result", "complete"}), "true");
  // Every line of the file, in order.
  const std::string text = text_of(r);
  size_t at_ = 0;
  for (int i = 1; i <= 300; ++i) {
    const std::string want = "number " + std::to_string(i) + "\n";
    size_t found = text.find(want, at_);
    ASSERT_NE(found, std::string::npos) << want << text;
    at_ = found + want.size() - 1;
  }
  // The file's last page is back; less's prompt row may say another thing once it was scrolled.
  auto page = [](const std::string& s) { return s.substr(0, s.rfind('\n')); };
  EXPECT_EQ(page(screen(t)), page(before));
}

}  // namespace
}  // namespace zc::test
