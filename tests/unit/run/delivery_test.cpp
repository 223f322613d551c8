// The delivery every automated input goes through, and the text procedure on top of it: the
// input lock's order, the person-quiet rule, refusals before the first byte, the hold and flush of
// a person's keys (tests/unit/viewers), paste framing, the submit key, the launch task and the started watch.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "run/run.hpp"
#include "run/typing.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "runtime/viewers/input.hpp"
#include "support/eventually.hpp"
#include "support/typing_fixture.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

TEST(EnvMs, Table) {
  // The whole text must be digits after at most one plus sign; anything else gives the fallback,
  // here 3000. A zero is a real value and not a missing one, so "0" answers 0. A number too long
  // for the parser, like the 23 nines, also falls back and is not cut to fit.
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 3000},
      {"", 3000},
      {"+1000", 1000},
      {"1000", 1000},
      {"0", 0},
      {"+", 3000},
      {"-", 3000},
      {"-5", 3000},
      {"1.5", 3000},
      {"12ms", 3000},
      {" 7", 3000},
      {"++1", 3000},
      {"99999999999999999999999", 3000},
  };
  for (const auto& [text, want] : cases) {
    // The null entry means the variable is not set at all, a case apart from the empty string
    // above it. It has to take the other branch because setenv needs a real string.
    if (text)
      ::setenv("ZC_TEST_KNOB_MS", text, 1);
    else
      ::unsetenv("ZC_TEST_KNOB_MS");
    EXPECT_EQ(env_ms("ZC_TEST_KNOB_MS", 3000).count(), want) << (text ? text : "(unset)");
  }
  ::unsetenv("ZC_TEST_KNOB_MS");
}

// The largest knob still makes a deadline on the steady clock without overflowing it.
TEST(EnvMs, TheLargestValueStillMakesADeadline) {
  ::setenv("ZC_TEST_KNOB_MS", "18446744073709551615", 1);
  // This is 2^64 - 1, the last value an unsigned 64-bit parse accepts, yet it does not fit a
  // signed 64-bit millisecond count. The answer must therefore be a shorter wait that is still
  // huge, not a negative one and not the 3000 fallback.
  const auto wait = env_ms("ZC_TEST_KNOB_MS", 3000);
  ::unsetenv("ZC_TEST_KNOB_MS");
  const auto now = std::chrono::steady_clock::now();
  // The cast to the clock's finer ticks multiplies the count, so a wait that fits in milliseconds
  // can still overflow here. An overflow would typically put the deadline before now, which the
  // next check catches.
  const auto deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  EXPECT_GT(deadline, now);
  EXPECT_GT(wait, std::chrono::hours(24 * 365 * 10));
}

TEST(PasteText, FramingAndTheEndMarker) {
  // An end marker inside the text would close the paste early and leave "b" to arrive as typed
  // keys. It is cut out, so only the closing marker added by the framing remains.
  EXPECT_EQ(paste_text("a\x1b[201~b", true), "\x1b[200~ab\x1b[201~");
  EXPECT_EQ(paste_text("a\x1b[201~b", false), "ab");
  EXPECT_EQ(paste_text("\x1b[201~\x1b[201~", true), "\x1b[200~\x1b[201~");
  // Without its final ~ this is not a complete marker, so it stays in the text as it is.
  EXPECT_EQ(paste_text("\x1b[201", false), "\x1b[201");
  EXPECT_EQ(paste_text("\x1b[20\x1b[201~1~", false), "\x1b[201~");  // one pass: what is left stays
}

// ---- the input lock ------------------------------------------------------------------------------

// Runs what is ready; a context that ran out of work once needs a restart to run again.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(InputLockOrder, WaitersGetThePermitInArrivalOrderAndADroppedWaiterLeavesTheLine) {
  asio::io_context io;
  auto lock = std::make_shared<runtime::InputLock>();
  std::vector<int> order;
  // The permit sits in an optional so that the test chooses the moment it is given back, with
  // reset().
  std::optional<runtime::InputLock::Held> first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await runtime::InputLock::acquire(lock); },
      asio::detached);
  poll(io);
  // A free lock is granted within a single poll. The second half of the check asks the Held itself
  // whether it has the permit.
  ASSERT_TRUE(first && *first);
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The permit lives as long as this local does. When the coroutine ends it goes to the
          // next in line, which is why the single reset below is enough to let all three through.
          auto held = co_await runtime::InputLock::acquire(lock);
          order.push_back(i);
        },
        asio::detached);
  // All three waiters must be in line before the permit is freed, otherwise the order seen at the
  // end would prove nothing about the queue.
  poll(io);
  EXPECT_TRUE(order.empty());
  first.reset();
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lock->busy());
}

// A waiter whose task goes (its io_context destroyed) before or after it was handed the permit.
TEST(InputLockOrder, AWaiterWhoseTaskGoesLeavesTheLineOrPassesThePermitOn) {
  // The two rounds differ in when the doomed waiter dies: while still in line (false), or after
  // the permit was handed to it but before it could run (true).
  for (bool granted_first : {false, true}) {
    auto lock = std::make_shared<runtime::InputLock>();
    asio::io_context io;
    std::optional<runtime::InputLock::Held> first;
    bool later = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await runtime::InputLock::acquire(lock); },
        asio::detached);
    poll(io);
    {
      // A context of its own lets this waiter be destroyed alone. Leaving the block destroys the
      // context and with it the suspended coroutine, while the waiter on io lives on.
      asio::io_context doomed;
      // It joins the line before the waiter on io, so that one can only get the permit once this
      // one is out of the way.
      asio::co_spawn(doomed, runtime::InputLock::acquire(lock), asio::detached);
      poll(doomed);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto held = co_await runtime::InputLock::acquire(lock);
            later = true;
          },
          asio::detached);
      poll(io);
      if (granted_first) first.reset();  // handed to the doomed waiter, which never resumes
    }
    // In the first round this frees the permit, with the doomed waiter already out of the line. In
    // the second round the optional is already empty and nothing happens, so the later waiter
    // depends on the permit passed on by the destroyed one.
    first.reset();
    poll(io);
    EXPECT_TRUE(later) << granted_first;
    EXPECT_FALSE(lock->busy()) << granted_first;
  }
}

// ---- the delivery ------------------------------------------------------------------------------

using Delivery = test::TypingFixture;

TEST_F(Delivery, ARefusalTypesNothingAndFreesTheTerminal) {
  uint32_t id = live();
  auto refused =
      start(deliver_steps(rt, id, 0ms, [](runtime::RuntimeState&) -> Result<std::vector<InputStep>> {
        // The steps come from a callback that sees the runtime's state, so it can still refuse
        // when the delivery is about to type. Its error becomes the delivery's own answer.
        return fail(RpcError::app("finished", "no"));
      }));
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "finished");
  EXPECT_FALSE(typing(id).holding);
  EXPECT_TRUE(queued_inputs().empty());
  // A second delivery that gets through shows that the refused one did not keep its place at the
  // terminal.
  ASSERT_TRUE(deliver(id, {InputStep::write("next")}).get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"next"}));
}

TEST_F(Delivery, InputsToOneTerminalGoOneAfterTheOtherInArrivalOrder) {
  uint32_t id = live();
  std::vector<std::future<Result<void>>> all;
  // The pause between the two halves gives the other deliveries 30ms to slip in. The pairs stay
  // together only if a delivery keeps its turn through its waits as well as its writes.
  for (const char* name : {"A", "B", "C"})
    all.push_back(deliver(id, {InputStep::write(std::string(name) + "1"), InputStep::wait(30ms),
                               InputStep::write(std::string(name) + "2")}));
  for (auto& f : all) ASSERT_TRUE(f.get());
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"A1", "A2", "B1", "B2", "C1", "C2"}));
}

TEST_F(Delivery, ATerminalThatGoesMidwayReceivesNothingMoreAndTheInputStillSucceeds) {
  uint32_t id = live();
  auto done = deliver(id, {InputStep::write("one"), InputStep::wait(2s), InputStep::write("two")});
  // Taking "one" off the queue proves that the first write is done, so the removal below falls
  // into the two-second wait and not before the delivery began.
  ASSERT_EQ(next_input(id), "one");
  {
    // The state lock is held only for this block. It must be free again before the test waits for
    // the delivery, which works on the same state.
    auto s = rt->lock();
    runtime::remove_terminal(*rt, *s, id);
  }
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(queued_inputs().empty());
  // The delivery wakes up after the removal and must not create the live entry again just by
  // looking for it.
  EXPECT_EQ(rt->lock()->lives.find(id), nullptr);
}

TEST_F(Delivery, ATaskTextMarksTheTurnItStarts) {
  uint32_t id = live([](runtime::Terminal& t) { t.turn = 4; });
  ASSERT_TRUE(deliver(id, {InputStep::text("task", true)}).get());
  // The mark is the terminal's turn number at the time of the text, here 4. Text sent with the
  // flag off, as for the second terminal, leaves the mark unset.
  EXPECT_EQ(record(id)->first_task_turn, 4u);
  uint32_t plain = live([](runtime::Terminal& t) { t.turn = 2; });
  ASSERT_TRUE(deliver(plain, {InputStep::text("msg", false)}).get());
  EXPECT_FALSE(record(plain)->first_task_turn);
}

// ---- the text procedure ------------------------------------------------------------------------

struct SendText : test::TypingFixture {
  void SetUp() override {
    TypingFixture::SetUp();
    // With the quiet and settle times at zero, a test meets those waits only when it sets the knob
    // itself. The 300ms limit keeps the started watch short for terminals that never go to work.
    knob("ZC_QUIET_MS", "0");
    knob("ZC_SETTLE_MS", "0");
    knob("ZC_STARTED_MS", "300");
  }
  Result<TypedText> send(uint32_t id, std::string text, std::optional<std::string> expected = std::nullopt,
                         bool force = false, bool task = false) {
    // Waits for the whole procedure, so any input it queued can be read as soon as this returns.
    return start(send_text(rt, id, std::move(text), std::move(expected), force, task)).get();
  }
};

TEST_F(SendText, EveryRefusalComesBeforeTheFirstByte) {
  auto status = [](std::string word, std::optional<std::string> kind = std::nullopt) {
    vt::Status st;
    st.state = std::move(word);
    st.kind = std::move(kind);
    return st;
  };
  uint32_t finished = live([](runtime::Terminal& t) { t.state = runtime::TerminalState::Finished; });
  // A lost terminal still counts as live but has no pid. It is refused as unavailable, which
  // invites a retry, and not as finished.
  uint32_t lost = live([](runtime::Terminal& t) {
    t.pid.reset();
    t.reason = runtime::EndReason::HolderLost;
  });
  uint32_t blocked = live([&](runtime::Terminal& t) { t.status = status("blocked", "permission"); });
  uint32_t waiting = live([&](runtime::Terminal& t) { t.status = status("blocked"); });
  uint32_t working = live([&](runtime::Terminal& t) { t.status = status("working"); });
  // No status was ever set here. In a mismatch message this reads as "silent", which is what the
  // caller sees when it expected "working".
  uint32_t silent = live();
  // The bad key is the one that would be pressed after the text. It has to be encoded before the
  // text is typed, or "hello" would be left on the line with nothing to submit it.
  uint32_t badkey = live([](runtime::Terminal& t) { t.submit = "nokey"; });
  auto a = [](uint32_t id) { return base::format_address(id); };
  struct Case {
    uint32_t id;
    std::optional<std::string> expected;
    std::string kind, message, hint;
  };
  // Id 999 was never created and gets the same answer as a finished terminal. A blocked status
  // without a kind is worded as "waiting".
  const Case cases[] = {
      {finished, std::nullopt, "finished", a(finished) + " has finished", "zc read " + a(finished)},
      {999, std::nullopt, "finished", a(999) + " has finished", "zc read " + a(999)},
      {lost, std::nullopt, "unavailable", a(lost) + " is lost, waiting for its new shell",
       "retry after the restarted event"},
      {blocked, std::nullopt, "blocked", a(blocked) + " is blocked (permission)",
       "typing would answer its dialog; read its screen first (zc read " + a(blocked) + "), or --force"},
      {waiting, std::nullopt, "blocked", a(waiting) + " is blocked (waiting)",
       "typing would answer its dialog; read its screen first (zc read " + a(waiting) + "), or --force"},
      {working, "idle", "status_mismatch", a(working) + " is working, not idle", "nothing was typed"},
      {silent, "working", "status_mismatch", a(silent) + " is silent, not working", "nothing was typed"},
      {badkey, std::nullopt, "invalid_params", "unknown key nokey (try enter, esc, up, ctrl+c, alt+x, f5, a)",
       "see `zc schema`"},
  };
  for (const Case& c : cases) {
    auto r = send(c.id, "hello", c.expected);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().hint, c.hint);
  }
  // Nothing reads the queue during the loop, so this one check covers all the cases above.
  EXPECT_TRUE(queued_inputs().empty());
  // Forced, a blocked program gets the text.
  auto forced = send(blocked, "yes", std::nullopt, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, "blocked");
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"yes", "\r"}));
}

TEST_F(SendText, BracketedPasteThenTheSubmitKeyInItsOwnWrite) {
  uint32_t id = live([](runtime::Terminal& t) { t.turn = 7; });
  // Paste framing follows what the program printed: this sequence turns bracketed paste on, and
  // the one further down turns it off again.
  printed(id, "\x1b[?2004h");
  auto r = send(id, "a\x1b[201~b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn, 7u);
  EXPECT_FALSE(r->status);
  EXPECT_FALSE(r->started);  // never reported: nobody can tell
  // The submit key is an entry of its own, outside the end marker. Inside the frame the program
  // would take it as pasted text and not as a key press.
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\x1b[200~ab\x1b[201~", "\r"}));
  printed(id, "\x1b[?2004l");
  ASSERT_TRUE(send(id, "a\x1b[201~b"));
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"ab", "\r"}));
}

TEST_F(SendText, TheTerminalsSubmitKeyIsEncodedForTheProgramsModes) {
  uint32_t id = live([](runtime::Terminal& t) {
    t.submit = "esc";
    // Even with no gap between them, the text and the key stay two separate writes.
    t.paste_gap_ms = 0;
  });
  ASSERT_TRUE(send(id, "x"));
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"x", "\x1b"}));
}

TEST_F(SendText, ALaunchTaskMarksItsTurn) {
  uint32_t id = live([](runtime::Terminal& t) { t.turn = 3; });
  ASSERT_TRUE(send(id, "task", std::nullopt, false, true));
  EXPECT_EQ(record(id)->first_task_turn, 3u);
}

TEST_F(SendText, StartedIsWhetherTheProgramWentWorking) {
  vt::Status idle;
  idle.state = "idle";
  // A reported terminal with a status can answer the question, so the result is a definite false
  // once the 300ms are over, not an empty value.
  uint32_t stays = live([&](runtime::Terminal& t) {
    t.reported = true;
    t.status = idle;
  });
  auto r = send(stays, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "idle");
  EXPECT_EQ(r->started, false);

  // The limit is now far longer than the test should need, so a true answer comes from the status
  // change and not from time running out.
  knob("ZC_STARTED_MS", "20000");
  uint32_t goes = live([&](runtime::Terminal& t) {
    t.reported = true;
    t.status = idle;
    t.turn = 1;
  });
  auto pending = start(send_text(rt, goes, "y", std::nullopt, false, false));
  // The status may change only after typing has begun; changed earlier, the terminal would already
  // be working when the text is sent.
  ASSERT_TRUE(test::eventually([&] { return queued_inputs().size() >= 1; }));
  {
    auto s = rt->lock();
    s->registry.terminals.at(goes).status->state = "working";
  }
  // Writing the record alone wakes nobody. The notice goes out after the block above has released
  // the state lock.
  rt->changed.notify();
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->started, true);
}

TEST_F(SendText, AYoungTerminalStillPrintingIsRefusedAtTheSettleDeadline) {
  knob("ZC_SETTLE_MS", "60000");
  // The terminal is 1000ms old on the test's clock. With a settle time of 60000 that is too young,
  // while the 500 set further down is already covered by its age.
  uint32_t id = live([&](runtime::Terminal& t) { t.created_ms = wall - 1000; });
  auto r = send(id, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_settle_refusal(r.error()));
  const std::string a = base::format_address(id);
  EXPECT_EQ(r.error().message, a + " is still starting: its output has not settled");
  EXPECT_EQ(r.error().hint, "nothing was typed; check zc read " + a + ", then retry");
  EXPECT_TRUE(queued_inputs().empty());
  // The same age counts as settled once the quiet output time is no longer than it.
  knob("ZC_SETTLE_MS", "500");
  EXPECT_TRUE(send(id, "x"));
}

TEST_F(SendText, AnOldTerminalIsSettledEvenWhileItPrints) {
  knob("ZC_SETTLE_MS", "60000");
  // At 12 seconds old the terminal is let through on age alone, although it has just printed and
  // the settle time is a full minute.
  uint32_t id = live([&](runtime::Terminal& t) { t.created_ms = wall - 12'000; });
  rt->lock()->lives[id].last_output = Clock::now();
  ASSERT_TRUE(send(id, "x"));
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"x", "\r"}));
}


// A first message meets a person half way through a line: it tries again until the line is done,
// within its time, as it does while the program's output settles.
TEST_F(SendText, AFirstMessageWaitsForAPersonsLineToEnd) {
  uint32_t id = live([](runtime::Terminal& t) { t.reported = true; });
  // Keys without an Enter leave the person's line unfinished, which is what holds the message
  // back.
  viewers::take_terminal_input(*rt->lock(), id, "draft", false);
  // Reading the queue also empties it, so the later check sees only what came after the draft.
  ASSERT_EQ(queued_inputs(), (std::vector<std::string>{"draft"}));
  auto first = start(deliver_first_message(rt, id, "fix it", std::nullopt, false, Clock::now() + 60s));
  // Refused at once, it would be answered as not sent right away; it keeps trying instead.
  EXPECT_EQ(first.wait_for(500ms), std::future_status::timeout);
  viewers::take_terminal_input(*rt->lock(), id, "\r", false);
  api::FirstMessage sent = first.get();
  EXPECT_TRUE(sent.sent) << sent.reason.value_or("");
  // The person's Enter goes first; the message and its own submit key follow, so the two lines
  // never mix.
  EXPECT_EQ(queued_inputs(), (std::vector<std::string>{"\r", "fix it", "\r"}));

  // Out of time, it says why it was not sent.
  uint32_t other = live([](runtime::Terminal& t) { t.reported = true; });
  viewers::take_terminal_input(*rt->lock(), other, "draft", false);
  // The deadline is already reached when the call starts, so it answers with the reason at once
  // instead of trying again.
  api::FirstMessage late = start(deliver_first_message(rt, other, "fix it", std::nullopt, false, Clock::now())).get();
  EXPECT_FALSE(late.sent);
  EXPECT_EQ(late.reason, "a person is typing in t" + std::to_string(other) +
                             "; it goes in once they press Enter or clear the line");
}

}  // namespace
}  // namespace zc::run
