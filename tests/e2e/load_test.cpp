// The core under load: terminals made and removed in a loop, many clients at once, and clients that
// stop reading. What the core holds (descriptors, memory) comes back once the load is gone, every
// reply answers its own request, and a client that stops reading costs a bounded amount of memory
// and holds up nobody else.
//
// Short form in CI; ZC_LONG_TESTS=1 gives the release sizes (1,000 terminals, 100 clients for a
// minute, 50 MB printed past a stalled viewer).
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/core_harness.hpp"
#include "wire/frame.hpp"
#include "wire/blocking.hpp"
#include "support/long_form.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- what the core holds -------------------------------------------------------------------------

size_t fd_count(pid_t pid) {
  size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Resident memory in KiB (VmRSS), 0 when the process is gone.
uint64_t rss_kib(pid_t pid) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + 6, nullptr, 10);
}

// The largest RSS seen while it runs, read every 20 ms on a thread of its own.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      peak_ = std::max<uint64_t>(peak_, rss_kib(pid_));
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~PeakRss() { finish(); }
  uint64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peak_ = std::max<uint64_t>(peak_, rss_kib(pid_));
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// ---- requests ------------------------------------------------------------------------------------

std::string request_line(int64_t id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Why a reply is not the answer to request `id`: empty when it is a result for that id.
std::string wrong_reply(const std::optional<json::Value>& reply, int64_t id, std::string_view method) {
  if (!reply) return std::string(method) + ": no reply";
  if (at(*reply, {"id"}) != std::to_string(id))
    return std::string(method) + ": id " + at(*reply, {"id"}) + " for " + std::to_string(id);
  if (!reply->find("result")) return std::string(method) + ": " + json::write(*reply);
  return {};
}

// One client: requests on a kept connection, or on a fresh one each (as the command line does).
class Client {
 public:
  Client(const Core& core, bool kept) : core_(core), kept_(kept) {
    if (kept_) socket_ = core_.connect();
  }

  // The reply to one request; none when nothing whole came.
  std::optional<json::Value> ask(std::string_view method, std::string_view params, int64_t& id) {
    id = next_id_++;
    platform::Socket fresh;
    const platform::Socket* s = &socket_;
    if (!kept_) {
      auto opened = platform::open_pipe(core_.socket());
      if (!opened) return std::nullopt;
      fresh = *opened;
      s = &fresh;
    }
    if (!platform::pipe_write_all(*s, request_line(id, method, params) + "\n")) return std::nullopt;
    auto line = next_line(*s, 60s);
    if (!line) return std::nullopt;
    auto v = json::parse(*line);
    if (!v) return std::nullopt;
    return *v;
  }

  // A result for the request, or a test failure named after it.
  std::optional<json::Value> result(std::string_view method, std::string_view params, std::string& fault) {
    int64_t id = 0;
    auto reply = ask(method, params, id);
    if (std::string why = wrong_reply(reply, id, method); !why.empty()) {
      if (fault.empty()) fault = why;
      return std::nullopt;
    }
    return *reply->find("result");
  }

 private:
  const Core& core_;
  bool kept_;
  platform::Socket socket_;
  int64_t next_id_ = 1;
};

struct LoadE2e : ::testing::Test {
  Env env;
  std::optional<Core> core;

  void SetUp() override {
    small_quarantine(env);
    // A notification stream beats often enough that a silent one shows.
    env.set("ZC_HEARTBEAT_MS", "1000");
    core.emplace(env);
  }

  json::Value ok(std::string_view method, std::string_view params) {
    json::Value r = core->call(method, params);
    EXPECT_NE(r.find("result"), nullptr) << method << " " << params << ": " << json::write(r);
    return r;
  }

  // A terminal running `argv_json`; its address.
  std::string run(std::string_view argv_json) {
    const std::string params = R"({"argv":)" + std::string(argv_json) + "}";
    return core->run_terminal(params);
  }

  bool screen_has(const std::string& terminal, std::string_view needle, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          json::Value r = core->call("terminal.read", R"({"terminal":")" + terminal + R"(","lines":200})");
          return string_at(r, {"result", "text"}).find(needle) != std::string::npos;
        },
        limit);
  }

  // The descriptor count once two readings 200 ms apart agree (holder links close on their own time).
  size_t settled_fds() {
    size_t last = fd_count(core->pid());
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      size_t now = fd_count(core->pid());
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Nothing is left once the load is gone: descriptors back to where they were, and resident memory
  // within 10 % of where it was (a little more in the short form, whose start is small next to the
  // sanitizer's own pools).
  void expect_returned(size_t fds_before, uint64_t rss_before, uint64_t short_slack_kib) {
    size_t fds_after = 0;
    EXPECT_TRUE(eventually([&] { return (fds_after = fd_count(core->pid())) <= fds_before; }, 30s))
        << "descriptors before " << fds_before << ", after " << fds_after;
    const uint64_t allowed = rss_before + rss_before / 10 + (long_form() ? 0 : short_slack_kib);
    uint64_t rss_after = 0;
    EXPECT_TRUE(eventually([&] { return (rss_after = rss_kib(core->pid())) <= allowed; }, 20s))
        << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB, allowed " << allowed;
    std::fprintf(stderr, "[load] fds %zu -> %zu, RSS %llu -> %llu KiB\n", fds_before, fds_after,
                 static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_after));
  }
};

// ---- terminals made and removed ------------------------------------------------------------------

TEST_F(LoadE2e, TerminalsMadeAndRemovedInALoopLeaveNothingBehind) {
  std::string last;
  // Each round: a program starts, its output is read, it is killed and its record removed.
  auto round = [&](int i) {
    const std::string marker = "churn-" + std::to_string(i) + "-here";
    const std::string t = run(R"(["sh","-c","echo )" + marker + R"(; exec cat"])");
    ASSERT_FALSE(t.empty());
    ASSERT_NE(t, last) << "an address given twice";
    last = t;
    ASSERT_TRUE(screen_has(t, marker)) << t;
    json::Value killed = ok("terminal.kill", R"({"terminal":")" + t + R"("})");
    ASSERT_EQ(string_at(killed, {"result", "address"}), t) << json::write(killed);
    json::Value removed = ok("terminal.rm", R"({"terminal":")" + t + R"("})");
    ASSERT_EQ(string_at(removed, {"result", "removed"}), t) << json::write(removed);
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
  const size_t fds_before = settled_fds();
  const uint64_t rss_before = rss_kib(core->pid());
  // Holders are shared and one may stay while the core is there; their number must not grow.
  const size_t holders_before = session_holders(env).size();

  const int rounds = sized(30, 1000);
  for (int i = 10; i < 10 + rounds; ++i) ASSERT_NO_FATAL_FAILURE(round(i)) << "round " << i;

  json::Value list = ok("terminal.list", R"({"all":true})");
  EXPECT_EQ(at(list, {"result", "terminals"}), "[]");
  EXPECT_TRUE(eventually([&] { return session_holders(env).size() <= holders_before; }, 30s))
      << session_holders(env).size() << " holders running, " << holders_before << " before";
  expect_returned(fds_before, rss_before, 8 * 1024);
}

// ---- many clients at once ------------------------------------------------------------------------

TEST_F(LoadE2e, ManyClientsAtOnceGetTheirOwnAnswersAndLeaveNothingBehind) {
  const int clients = sized(12, 100);
  const auto span = long_form() ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(8s);

  std::vector<std::string> own(clients);
  for (int i = 0; i < clients; ++i) {
    own[i] = run(R"(["cat"])");
    ASSERT_FALSE(own[i].empty());
  }

  // One client's round: list, send a marker, read until it shows, wait briefly. The fault, if any.
  auto cycle = [&](Client& c, int i, int n) -> std::string {
    std::string fault;
    const std::string& t = own[i];
    auto list = c.result("terminal.list", "{}", fault);
    if (!list) return fault;
    if (json::write(*list).find("\"address\":\"" + t + "\"") == std::string::npos)
      return "terminal.list without " + t + ": " + json::write(*list);
    const std::string marker = "c" + std::to_string(i) + "n" + std::to_string(n) + "x";
    auto sent = c.result("terminal.send", R"({"terminal":")" + t + R"(","text":")" + marker + R"("})", fault);
    if (!sent) return fault;
    bool seen = false;
    for (auto until = Clock::now() + 30s; !seen && Clock::now() < until;) {
      auto read = c.result("terminal.read", R"({"terminal":")" + t + R"(","lines":50})", fault);
      if (!read) return fault;
      seen = string_at(*read, {"text"}).find(marker) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    if (!seen) return "terminal.read of " + t + " never showed " + marker;
    auto waited = c.result("terminal.wait", R"({"terminal":")" + t + R"(","timeout":0.05})", fault);
    if (!waited) return fault;
    if (string_at(*waited, {"terminal"}) != t) return "terminal.wait answered for another: " + json::write(*waited);
    return {};
  };

  // A warm-up round so that every pool the load needs exists before the start is taken.
  for (int i = 0; i < clients; ++i) {
    Client c(*core, i % 2 == 0);
    ASSERT_EQ(cycle(c, i, 0), "");
  }
  const size_t fds_before = settled_fds();
  const uint64_t rss_before = rss_kib(core->pid());

  std::atomic<int> rounds{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + span;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      // Half keep their connection, half open one per request.
      Client c(*core, i % 2 == 0);
      for (int n = 1; Clock::now() < until; ++n) {
        std::string fault = cycle(c, i, n);
        if (!fault.empty()) {
          std::lock_guard lk(mu);
          faults.push_back(fault);
          return;
        }
        ++rounds;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(rounds.load(), clients) << "some client got nothing done";
  std::fprintf(stderr, "[load] %d clients, %d rounds of list/send/read/wait\n", clients, rounds.load());
  expect_returned(fds_before, rss_before, 8 * 1024);
}

// ---- clients that stop reading -------------------------------------------------------------------

// Others keep being answered while `busy` holds: list and read on fresh connections, each must answer.
// How many answered.
int others_answer(LoadE2e& f, const std::string& terminal, const std::function<bool()>& busy) {
  int answered = 0;
  do {
    EXPECT_EQ(at(f.core->call("terminal.list", "{}"), {"error"}), "<absent>");
    EXPECT_EQ(at(f.core->call("terminal.read", R"({"terminal":")" + terminal + R"(","lines":20})"), {"error"}),
              "<absent>");
    if (::testing::Test::HasFailure()) break;
    ++answered;
  } while (busy());
  return answered;
}

TEST_F(LoadE2e, ALineClientThatNeverReadsItsRepliesCostsOneReply) {
  const std::string t = run(R"(["cat"])");
  // A document near the 1 MiB limit; each doc.get reply carries all of it.
  const std::string value = "\"" + std::string(1000000, 'd') + "\"";
  ok("doc.set", R"({"name":"big","version":0,"value":)" + value + "}");
  ok("doc.get", R"({"name":"big"})");
  const uint64_t rss_before = rss_kib(core->pid());
  const size_t fds_before = settled_fds();

  PeakRss peak(core->pid());
  // 300 replies of 1 MB asked for on one line connection and never read.
  platform::Socket stalled = core->connect();
  std::string requests;
  for (int i = 1; i <= 300; ++i) requests += request_line(i, "doc.get", R"({"name":"big"})") + "\n";
  ASSERT_TRUE(platform::pipe_write_all(stalled, requests));

  int answered = 0;
  const auto until = Clock::now() + sized(3s, 20s);
  answered = others_answer(*this, t, [&] { return Clock::now() < until; });
  EXPECT_GE(answered, 1);
  const uint64_t top = peak.finish();
  // One reply being written, not 300 of them.
  EXPECT_LT(top, rss_before + 64 * 1024) << "RSS before " << rss_before << " KiB, peak " << top << " KiB";
  std::fprintf(stderr, "[load] stalled line client: RSS %llu -> peak %llu KiB\n",
               static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(top));

  // Once it reads, its replies come in order, each the whole document.
  std::string got;
  for (int i = 1; i <= 3; ++i) {
    size_t nl;
    while ((nl = got.find('\n')) == std::string::npos) {
      pollfd p{stalled.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "reply " << i << " never came";
      char chunk[65536];
      auto n = platform::pipe_read(stalled, chunk, sizeof chunk);
      ASSERT_TRUE(n && *n > 0) << "the connection ended before reply " << i;
      got.append(chunk, *n);
    }
    auto v = json::parse(std::string_view(got).substr(0, nl));
    got.erase(0, nl + 1);
    ASSERT_TRUE(v);
    EXPECT_EQ(at(*v, {"id"}), std::to_string(i));
    EXPECT_EQ(string_at(*v, {"result", "value"}).size(), 1000000u);
  }
  stalled.shutdown();
  stalled = platform::Socket();
  expect_returned(fds_before, rss_before, 8 * 1024);
}

TEST_F(LoadE2e, ASubscriberThatStopsReadingIsCutBackAndToldItMissedEvents) {
  const std::string t = run(R"(["cat"])");
  platform::Socket sub = core->connect();
  ASSERT_TRUE(platform::pipe_write_all(sub, request_line(1, "events.subscribe", "{}") + "\n"));
  auto reply = next_line(sub);
  ASSERT_TRUE(reply);
  ASSERT_NE(reply->find("\"result\""), std::string::npos) << *reply;
  const uint64_t rss_before = rss_kib(core->pid());

  // Label changes are events of their own (a program's titles are coalesced): each ~2 KB, far
  // more than the subscriber's socket and its queue of 1,024 lines hold together.
  const int changes = sized(1500, 6000);
  const std::string value(2000, 'v');
  PeakRss peak(core->pid());

  // The subscriber reads in bursts a few seconds apart, each taking all that is there. A line the
  // core cannot write within 30 s ends the subscription, and a local socket's writer is only woken
  // once most of what it holds has been read: a burst must empty it for the core to go on. Between
  // bursts the changes come far faster than a socketful and overflow the queue; on a slow machine
  // the writers go on past `changes` until the subscriber has been told it missed some.
  std::mutex read_mu;
  std::string buf;  // what the subscriber has read, whole lines and the start of the next
  std::atomic<bool> stop_reading{false};
  std::atomic<bool> seen_missed{false};
  std::thread reader([&] {
    for (auto next = Clock::now(); !stop_reading; std::this_thread::sleep_for(50ms)) {
      if (Clock::now() < next) continue;
      next = Clock::now() + 5s;
      std::lock_guard lk(read_mu);
      char chunk[65536];
      for (size_t burst = 0; burst < (size_t{1} << 20);) {
        pollfd p{sub.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        auto n = platform::pipe_read(sub, chunk, sizeof chunk);
        if (!n || *n == 0) break;  // the final read below reports an ended subscription
        buf.append(chunk, *n);
        burst += *n;
      }
      if (!seen_missed && buf.find(R"("method":"missed")") != std::string::npos) seen_missed = true;
    }
  });

  // Several writers at once, so their saves are shared.
  constexpr int kWriters = 6;
  const auto give_up = Clock::now() + 180s;
  std::atomic<int> made{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      platform::Socket writer = core->connect();
      for (int i = w; i < changes || (!seen_missed && Clock::now() < give_up); i += kWriters) {
        const std::string r = ask_line(writer, request_line(100 + i, "terminal.label",
                                                            R"({"terminal":")" + t + R"(","labels":{"k":")" + value +
                                                                std::to_string(i) + R"("}})"));
        ++made;
        if (r.find("\"result\"") == std::string::npos) {
          ++refused;
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(refused.load(), 0);
  const int answered = others_answer(*this, t, [&, until = Clock::now() + 2s] { return Clock::now() < until; });
  EXPECT_GE(answered, 1);
  const uint64_t top = peak.finish();
  stop_reading = true;
  reader.join();
  // The queue holds 1,024 lines: about 2 MiB here, against 3 MiB or more for every change.
  EXPECT_LT(top, rss_before + 32 * 1024) << "RSS before " << rss_before << " KiB, peak " << top << " KiB";
  std::fprintf(stderr, "[load] slow subscriber, %d label changes: RSS %llu -> peak %llu KiB\n", made.load(),
               static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(top));

  // Reading on, it has what was already on its way and then one `missed` with a snapshot in place
  // of the events that did not fit; the subscription goes on after it.
  int events = 0;
  bool missed = false;
  auto next_message = [&](Clock::time_point until) -> std::optional<json::Value> {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto v = json::parse(line);
        EXPECT_TRUE(v) << line;
        if (!v) return std::nullopt;
        return std::move(*v);
      }
      if (Clock::now() >= until) return std::nullopt;
      pollfd p{sub.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char chunk[65536];
      auto n = platform::pipe_read(sub, chunk, sizeof chunk);
      EXPECT_TRUE(n && *n > 0) << "the subscription ended after " << events << " events";
      if (!n || *n == 0) return std::nullopt;
      buf.append(chunk, *n);
    }
  };
  for (const auto until = Clock::now() + 60s; !missed;) {
    auto v = next_message(until);
    if (!v) break;
    const std::string method = string_at(*v, {"method"});
    if (method == "missed") {
      missed = true;
      EXPECT_NE(at(*v, {"params", "terminals"}), "<absent>") << json::write(*v);
      EXPECT_NE(at(*v, {"params", "seq"}), "<absent>") << json::write(*v);
    } else {
      ASSERT_TRUE(method == "event" || method == "heartbeat") << json::write(*v);
      ++events;
    }
  }
  ASSERT_TRUE(missed) << "no missed after " << events << " events";
  EXPECT_LT(events, made.load());
  EXPECT_NE(at(core->call("server.status"), {"result", "pid"}), "<absent>");

  ok("terminal.label", R"({"terminal":")" + t + R"(","labels":{"k":"after the gap"}})");
  bool after = false;
  for (const auto until = Clock::now() + 60s; !after;) {
    auto v = next_message(until);
    if (!v) break;
    after = json::write(*v).find("after the gap") != std::string::npos;
  }
  EXPECT_TRUE(after) << "the change after the gap never came";
}

TEST_F(LoadE2e, AViewerThatStopsReadingHoldsUpNeitherItsProgramNorOtherClients) {
  const std::string t = run(R"(["cat"])");
  // The program waits for a go, then prints: a viewer attaches to it first.
  const std::string printer = run(R"(["sh","-c","read go; head -c )" + std::to_string(sized(12, 38) * 1000 * 1000) +
                                  R"( /dev/urandom | base64; echo print-done; exec cat"])");
  ASSERT_FALSE(printer.empty());

  platform::Socket viewer = core->connect();
  wire::FrameReader reader(viewer);
  wire::FrameWriter writer(viewer);
  ASSERT_TRUE(platform::pipe_write_all(viewer, request_line(0, "hello", R"({"framed":true})") + "\n"));
  ASSERT_TRUE(reader.read_line());
  ASSERT_TRUE(platform::pipe_write_all(
      viewer, wire::encode_frame(0, wire::FrameKind::DATA,
                                 request_line(1, "terminal.attach",
                                              R"({"terminal":")" + printer + R"(","cols":80,"rows":24})"))));
  // The reply comes before anything of the stream; from here on the viewer reads nothing.
  auto attached = reader.read_frame();
  ASSERT_TRUE(attached);
  ASSERT_EQ(attached->channel, 0u);
  ASSERT_NE(attached->payload.find("\"channel\":"), std::string::npos) << attached->payload;
  const uint64_t rss_before = rss_kib(core->pid());

  PeakRss peak(core->pid());
  ok("terminal.send", R"({"terminal":")" + printer + R"(","text":"go"})");
  const int answered = others_answer(*this, t, [&] {
    json::Value r = core->call("terminal.read", R"({"terminal":")" + printer + R"(","lines":20})");
    return string_at(r, {"result", "text"}).find("print-done") == std::string::npos;
  });
  EXPECT_GE(answered, 1);
  const uint64_t top = peak.finish();
  // Its channel holds at most 4 MiB; the screen's history is bounded on its own.
  EXPECT_LT(top, rss_before + 96 * 1024) << "RSS before " << rss_before << " KiB, peak " << top << " KiB";
  std::fprintf(stderr, "[load] stalled viewer, %d MB printed: RSS %llu -> peak %llu KiB\n", sized(16, 50),
               static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(top));

  // The stalled viewer was not disconnected: reading and granting credit now, it is brought up to
  // the end (by live bytes or a paint of the screen).
  std::string stream;
  bool done = false;
  // A read that never ends is cut at the deadline.
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    for (auto until = Clock::now() + 60s; !finished && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    viewer.shutdown();
  });
  while (!done) {
    auto f = reader.read_frame();
    if (!f) break;
    if (f->channel == 0 || f->kind != uint8_t(wire::FrameKind::DATA)) continue;
    (void)wire::write_frame(writer, f->channel, wire::FrameKind::CREDIT,
                            wire::u32_payload(static_cast<uint32_t>(f->payload.size())));
    stream += f->payload;
    if (stream.size() > 64) stream.erase(0, stream.size() - 64);
    done = stream.find("print-done") != std::string::npos;
  }
  finished = true;
  guard.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zc::test
