// Another machine's terminals in this core's event stream: `zc events` sees them come, change and
// end under the machine's name, a rename as removals and creations, the machine's removal, a line
// that comes back with a terminal gone; and two cores that add each other never echo.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/core_harness.hpp"
#include "e2e/remote_rig.hpp"
#include "e2e/two_cores.hpp"
#include "json/json.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

std::string text(const json::Value& v, std::initializer_list<std::string_view> path) {
  return string_at(v, path);
}

// `zc events` with its output piped: the subscription's answer, then each notification line.
class EventsFeed {
 public:
  explicit EventsFeed(Env& env, std::vector<std::string> options = {})
      : child_(spawn(env, std::move(options))) {
    ::close(child_.in);
  }
  ~EventsFeed() {
    ::close(child_.out);
    ::close(child_.err);
  }

  // Reads until `done` holds for the lines so far (each parsed; the first is the answer).
  bool until(const std::function<bool(const std::vector<json::Value>&)>& done,
             std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(lines_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.out, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(child_.out, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        auto v = json::parse(std::string_view(buf_).substr(0, nl));
        EXPECT_TRUE(v) << buf_.substr(0, nl);
        lines_.push_back(v ? *v : json::Value());
        buf_.erase(0, nl + 1);
      }
    }
    return done(lines_);
  }

  // "type terminal" of every `event` so far that names `prefix`, in order.
  std::vector<std::string> events_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const json::Value& l : lines_) {
      if (text(l, {"method"}) != "event") continue;
      const std::string t = text(l, {"params", "terminal"});
      if (t.starts_with(prefix)) out.push_back(text(l, {"params", "type"}) + " " + t);
    }
    return out;
  }

  bool saw(const std::string& type_and_terminal) const {
    for (const std::string& e : events_of(""))
      if (e == type_and_terminal) return true;
    return false;
  }

  const std::vector<json::Value>& lines() const { return lines_; }
  bool wait_for(const std::string& type_and_terminal) {
    return until([&](const auto&) { return saw(type_and_terminal); });
  }

 private:
  static Child spawn(Env& env, std::vector<std::string> options) {
    std::vector<std::string> argv{"zc", "events"};
    argv.insert(argv.end(), options.begin(), options.end());
    return env.spawn(std::move(argv));
  }

  Child child_;
  std::string buf_;
  std::vector<json::Value> lines_;
};

size_t index_of(const std::vector<std::string>& v, const std::string& item) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), item) - v.begin());
}

json::Value params_of(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

std::string ok_result(const json::Value& reply) {
  EXPECT_TRUE(reply.find("result")) << json::write(reply);
  return at(reply, {"result"});
}

struct RemoteEvents : TwoCores {};

}  // namespace

TEST_F(RemoteEvents, ZcEventsSeesAMachinesTerminalsComeChangeEndRenameAndGo) {
  EventsFeed feed(env);
  ASSERT_TRUE(feed.until([](const auto& l) { return !l.empty(); }));
  EventsFeed labelled(env, {"--label", "team=red"});
  ASSERT_TRUE(labelled.until([](const auto& l) { return !l.empty(); }));
  add_b();
  // The new line's full list replaced b's mirror: who sees everything starts over.
  ASSERT_TRUE(feed.until([](const auto& l) {
    return std::any_of(l.begin(), l.end(),
                       [](const json::Value& v) { return text(v, {"method"}) == "missed"; });
  }));
  Core& b = this->b();

  const json::Value run = b.run_call(R"({"argv":["sh","-c","sleep 1; exit 3"]})");
  const std::string t = text(run, {"result", "address"});
  ASSERT_FALSE(t.empty()) << json::write(run);
  ASSERT_TRUE(feed.wait_for("finished b/" + t)) << json::write(json::Value(feed.lines()));
  const auto seen = feed.events_of("b/");
  EXPECT_EQ(seen.front(), "created b/" + t);
  EXPECT_LT(index_of(seen, "created b/" + t), index_of(seen, "finished b/" + t));
  // The mirrored record follows: `zc events` started now lists it finished, with its code.
  {
    EventsFeed late(env);
    ASSERT_TRUE(late.until([](const auto& l) { return !l.empty(); }));
    bool found = false;
    for (const json::Value& r : late.lines()[0].find("terminals")->as_array())
      if (text(r, {"address"}) == "b/" + t) {
        found = true;
        EXPECT_EQ(text(r, {"state"}), "finished");
        EXPECT_EQ(at(r, {"exit_code"}), "3");
      }
    EXPECT_TRUE(found) << json::write(late.lines()[0]);
  }

  // A document written there is told here as b's.
  ok_result(b.call("doc.set", R"({"name":"plan","value":{"step":1},"version":0})"));
  const auto doc_of_b = [](const auto& lines) {
    for (const json::Value& l : lines)
      if (text(l, {"params", "type"}) == "doc" && text(l, {"params", "machine"}) == "b")
        return text(l, {"params", "data", "name"}) == "plan";
    return false;
  };
  ASSERT_TRUE(feed.until(doc_of_b));

  ok_result(a().call("machine.rename", R"({"machine":"b","new_name":"c"})"));
  ASSERT_TRUE(feed.wait_for("created c/" + t));
  const auto renamed = feed.events_of("");
  EXPECT_LT(index_of(renamed, "removed b/" + t), index_of(renamed, "created c/" + t));

  // Events after the rename carry the new name.
  const std::string t2 =
      text(b.run_call(R"({"argv":["sh","-c","exit 0"]})"), {"result", "address"});
  ASSERT_FALSE(t2.empty());
  ASSERT_TRUE(feed.wait_for("created c/" + t2));
  EXPECT_TRUE(feed.events_of("b/" + t2).empty());

  ok_result(a().call("machine.rm", R"({"machine":"c"})"));
  ASSERT_TRUE(feed.wait_for("removed c/" + t));
  ASSERT_TRUE(feed.wait_for("removed c/" + t2));

  // A subscriber that filters by labels heard nothing of it: no terminal of b matched, and no resync.
  // A terminal of its own here comes after all of that in its stream.
  const json::Value mine =
      a().run_call(R"({"argv":["sh","-c","exit 0"],"labels":{"team":"red"}})");
  const std::string own = text(mine, {"result", "address"});
  ASSERT_FALSE(own.empty()) << json::write(mine);
  ASSERT_TRUE(labelled.wait_for("created " + own));
  for (const json::Value& l : labelled.lines()) {
    EXPECT_NE(text(l, {"method"}), "missed");
    EXPECT_EQ(text(l, {"params", "terminal"}).find('/'), std::string::npos) << json::write(l);
  }
}

TEST_F(RemoteEvents, ALineThatComesBackWithATerminalGoneRemovesIt) {
  add_b();
  Core& b = this->b();
  const std::string t =
      text(b.run_call(R"({"argv":["sh","-c","exit 0"]})"), {"result", "address"});
  ASSERT_FALSE(t.empty());
  EventsFeed feed(env);
  ASSERT_TRUE(feed.until([&](const auto& l) {
    return !l.empty() && json::write(l[0]).find("\"b/" + t + "\"") != std::string::npos;
  })) << "the mirror holds b/"
      << t;

  // The line is lost and B cannot be reached again for now (no zorvan-core on its PATH), while its
  // core lives on and the terminal is removed there: nothing can tell this core but the next list.
  const auto program = rig.bin() / "zorvan-core";
  std::filesystem::remove(program);
  for (pid_t p : with_argument(pids_with_env("XDG_STATE_HOME=" + (rig.root() / "state").string()), "connect"))
    ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] { return state_of("b") != json_text("connected"); }, 30s)) << state_of("b");
  ok_result(b.call("terminal.rm", "{\"terminal\":\"" + t + "\"}"));
  EXPECT_TRUE(feed.events_of("b/").empty());
  std::filesystem::create_symlink(zc_binary(), program);
  ASSERT_TRUE(feed.wait_for("removed b/" + t));
}

// The addresses in the events.subscribe answer a fresh client gets from `core`.
std::set<std::string> listed(const Core& core) {
  std::set<std::string> out;
  const json::Value reply = core.call("events.subscribe");
  if (const json::Value* ts = reply.find("result") ? reply.find("result")->find("terminals") : nullptr)
    for (const json::Value& t : ts->as_array()) out.insert(text(t, {"address"}));
  return out;
}

std::string run_on(const Core& core, std::string_view argv_json) {
  const json::Value r = core.run_call(R"({"argv":)" + std::string(argv_json) + "}");
  EXPECT_TRUE(r.find("result")) << json::write(r);
  return text(r, {"result", "address"});
}

TEST(RemoteEventsBothWays, TwoCoresThatAddEachOtherNeverEcho) {
  RemoteRig x;
  RemoteRig y;
  x.env().set("ZC_RECONNECT_MS", "300");
  Core xc(x.env());
  ok_result(xc.call("machine.add",
                    json::write(params_of({{"via", y.via()}, {"name", "y"}, {"session", y.session()}}))));
  Core yc(y.env(), Core::Started{});
  ok_result(yc.call("machine.add",
                    json::write(params_of({{"via", x.via()}, {"name", "x"}, {"session", x.session()}}))));

  const std::string tx = run_on(xc, R"(["sleep","60"])");
  const std::string ty = run_on(yc, R"(["sleep","60"])");
  ASSERT_TRUE(
      eventually([&] { return listed(xc).contains("y/" + ty) && listed(yc).contains("x/" + tx); }, 30s))
      << "x lists " << ::testing::PrintToString(listed(xc)) << ", y lists "
      << ::testing::PrintToString(listed(yc));

  // A change on each side travels once and comes back to neither. The events of one core reach the
  // other in order, so an echo of x's second terminal would be at x before y's second one is.
  const std::string tx2 = run_on(xc, R"(["sleep","60"])");
  ASSERT_TRUE(eventually([&] { return listed(yc).contains("x/" + tx2); }, 30s));
  const std::string ty2 = run_on(yc, R"(["sleep","60"])");
  ASSERT_TRUE(eventually([&] { return listed(xc).contains("y/" + ty2); }, 30s));
  const std::string tx3 = run_on(xc, R"(["sleep","60"])");
  ASSERT_TRUE(eventually([&] { return listed(yc).contains("x/" + tx3); }, 30s));
  EXPECT_EQ(listed(xc), (std::set<std::string>{tx, tx2, tx3, "y/" + ty, "y/" + ty2}));
  EXPECT_EQ(listed(yc), (std::set<std::string>{ty, ty2, "x/" + tx, "x/" + tx2, "x/" + tx3}));

  // Each core would start the other again through its line: the lines go first, then nothing of
  // them is left.
  ok_result(yc.call("machine.rm", R"({"machine":"x"})"));
  ok_result(xc.call("machine.rm", R"({"machine":"y"})"));
  const auto line_processes = [&] {
    std::vector<pid_t> out = with_argument(all_pids(), x.via() + " \"$1\"");
    for (pid_t p : with_argument(all_pids(), y.via() + " \"$1\"")) out.push_back(p);
    for (const RemoteRig* r : {&x, &y})
      for (pid_t p :
           with_argument(pids_with_env("XDG_STATE_HOME=" + (r->root() / "state").string()), "connect"))
        out.push_back(p);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return line_processes().empty(); }, 30s)) << line_processes().size();
}

}  // namespace zc::test
