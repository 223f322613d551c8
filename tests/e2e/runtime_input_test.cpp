// The core's bound on the input waiting for one terminal's program: what it queues on a holder
// link against what a holder that reports its input says it received and holds; an automated
// input without room waits for it within its deadline, then fails and types nothing; the stop key
// never waits; a holder that gives no reports (an older one) is sent everything, as before.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/runtime_fake_holder.hpp"
#include "run/typing.hpp"
#include "runtime/live.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRigMiB = 1u << 20;

std::string held_report(uint64_t received, uint64_t held) {
  return frame_bytes(109, 5, R"({"received":)" + std::to_string(received) + R"(,"held":)" + std::to_string(held) + "}");
}

// A live terminal 5 of a fake holder whose link reports input or not; the link's reader runs on a
// thread of its own, as the core's does.
struct InputRig {
  RuntimeHarness h;
  const std::string inst = std::string(32, 'f');
  FakeLink link{*h.rt, inst, true};
  std::thread reader;

  explicit InputRig(bool reports) {
    {
      auto s = h.rt->lock();
      s->holders.back().reports_input = reports;
      runtime::Terminal t;
      t.address = "t5";
      t.holder = inst;
      s->registry.terminals[5] = t;
    }
    reader = std::thread([this] { (void)runtime::dispatch_holder_frames(*h.rt, link.core, inst); });
  }
  ~InputRig() {
    link.close_holder();
    reader.join();
    h.rt->lock()->holders.clear();
  }

  uint64_t waiting() { return runtime::input_waiting(*h.rt->lock(), 5); }
  bool room(uint64_t n) { return runtime::has_input_room(*h.rt->lock(), 5, n); }
  void queue(uint64_t n, char c = 'x') { ASSERT_TRUE(runtime::queue_input(*h.rt->lock(), 5, std::string(n, c))); }
  void from_holder(const std::string& frames) { write_raw(link.holder, frames); }

  // The payloads of the Input frames the core queued so far for terminal 5, in order.
  std::vector<std::string> inputs() {
    while (auto f = link.frames.try_receive()) {
      if (f->size() >= 9 && (*f)[0] == 3) sent.push_back(f->substr(9));
    }
    return sent;
  }
  std::vector<std::string> sent;

  asio::awaitable<Result<void>> type(std::string bytes, run::Typist who, runtime::Clock::duration room_wait) {
    run::Prepare prepare = [bytes](runtime::RuntimeState&) -> Result<std::vector<run::InputStep>> {
      return std::vector<run::InputStep>{run::InputStep::write(bytes)};
    };
    co_return co_await run::deliver_steps(h.rt, 5, runtime::Clock::duration::zero(), prepare, who, {}, room_wait);
  }
};

TEST(RuntimeInput, ReportsCountWhatWaitsAndAHolderWithoutThemIsNotBounded) {
  for (const bool reports : {false, true}) {
    SCOPED_TRACE(reports ? "a holder that reports" : "an older holder");
    InputRig r(reports);
    for (int i = 0; i < 3; ++i) r.queue(3 * kRigMiB);
    EXPECT_EQ(r.inputs().size(), 3u) << "input is queued whole, bound or not";
    if (!reports) {
      EXPECT_EQ(r.waiting(), 0u);
      EXPECT_TRUE(r.room(8 * kRigMiB));
      continue;
    }
    // Nothing heard yet: all of it is on its way.
    EXPECT_EQ(r.waiting(), 9 * kRigMiB);
    EXPECT_FALSE(r.room(1));
    // The holder took all of it and holds 1 MiB; what it took last is reported as it went.
    r.from_holder(held_report(6 * kRigMiB, 4 * kRigMiB));
    EXPECT_TRUE(eventually([&] { return r.waiting() == 7 * kRigMiB; }, 10s)) << r.waiting();
    r.from_holder(held_report(9 * kRigMiB, 1 * kRigMiB));
    EXPECT_TRUE(eventually([&] { return r.waiting() == 1 * kRigMiB; }, 10s)) << r.waiting();
    EXPECT_TRUE(r.room(7 * kRigMiB));
    EXPECT_FALSE(r.room(7 * kRigMiB + 1));
    // A person's keys held back while an automated input types wait here, and count.
    r.h.rt->lock()->lives[5].typing.held = std::string(kRigMiB, 'k');
    EXPECT_EQ(r.waiting(), 2 * kRigMiB);
    // A report on another terminal changes nothing here; an unreadable one neither.
    r.from_holder(frame_bytes(109, 6, R"({"received":0,"held":0})") + frame_bytes(109, 5, R"({"held":"x"})"));
    // The program's end forgets what waited for it in the holder.
    r.from_holder(frame_bytes(106, 5, R"({"code":0,"signal":null})"));
    EXPECT_TRUE(eventually([&] { return r.waiting() == kRigMiB; }, 10s)) << r.waiting();
  }
}

TEST(RuntimeInput, AnAutomatedInputWithoutRoomFailsBusyAndIsNeverTyped) {
  for (const bool reports : {false, true}) {
    SCOPED_TRACE(reports ? "a holder that reports" : "an older holder");
    InputRig r(reports);
    r.queue(8 * kRigMiB);
    auto typed = r.h.run(r.type("late", run::Typist::Input, 300ms));
    ASSERT_TRUE(typed);
    if (!reports) {
      EXPECT_TRUE(*typed) << typed->error().message;
      EXPECT_EQ(r.inputs().size(), 2u);
      continue;
    }
    ASSERT_FALSE(*typed);
    EXPECT_EQ(typed->error().kind, "busy");
    EXPECT_EQ(typed->error().message, "t5 is not reading its input");
    // The stop key does not wait: it is how a program that reads nothing is stopped.
    auto stop = r.h.run(r.type("\x03", run::Typist::StopKey, 300ms));
    ASSERT_TRUE(stop);
    EXPECT_TRUE(*stop);
    // An input that waits goes in once the program has read enough, whole.
    auto waiting = asio::co_spawn(r.h.io, r.type(std::string(2 * kRigMiB, 'w'), run::Typist::Input, 60s), asio::use_future);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it found room that was not there";
    r.from_holder(held_report(8 * kRigMiB + 1, 6 * kRigMiB));
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    const std::vector<std::string> sent = r.inputs();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "\x03");
    EXPECT_EQ(sent[2], std::string(2 * kRigMiB, 'w'));
    // The refused input was never typed later.
    for (const std::string& s : sent) EXPECT_EQ(s.find("late"), std::string::npos);
  }
}

}  // namespace
}  // namespace zc::test
