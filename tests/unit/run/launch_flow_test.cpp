// A whole launch against a holder link the test plays: what is in place before the holder
// answers, each answer, no answer, and the refusals that leave no trace.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "run/launch.hpp"
#include "runtime/live.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scope_token.hpp"

namespace zc::run {
namespace {

using namespace std::chrono_literals;
namespace proto = holder::proto;
using runtime::EndReason;
using runtime::Terminal;

// Launches run on a thread of their own while the test thread plays the holder: it takes the Spawn
// frame from the link, looks at the state, and then answers or stays silent. The state is shared
// by both threads, so the test reads and changes it under the runtime's lock.
struct LaunchFlow : test::RuntimeFixture {
  asio::io_context io;
  // Keeps io.run() from returning while no launch is pending; without it the thread could end
  // before the first test step posts any work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner;
  runtime::QueueReceiver<std::string> frames;
  runtime::QueueReceiver<json::Value> events;
  std::optional<std::string> old_spawn_ms;

  void SetUp() override {
    RuntimeFixture::SetUp();
    frames = link("h1");
    events = subscribe();
    // The value is copied because tests overwrite the variable, and the pointer from getenv need
    // not survive that.
    if (const char* v = std::getenv("ZC_SPAWN_MS")) old_spawn_ms = v;
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The guard goes and the context is stopped before the join, since run() would not return
    // otherwise. The join must happen before the members are destroyed: destroying a thread that
    // is still joinable ends the process.
    work.reset();
    io.stop();
    runner.join();
    old_spawn_ms ? ::setenv("ZC_SPAWN_MS", old_spawn_ms->c_str(), 1) : ::unsetenv("ZC_SPAWN_MS");
  }

  api::RunParams params() {
    api::RunParams p;
    p.argv = {"prog", "arg"};
    p.cwd = dir.path();
    p.size = api::InitialSize{90, 30};
    // Some of these values are there to be changed by the launch: TERM_PROGRAM is replaced in the
    // program's environment, and the label with an empty value is dropped.
    p.env = {{"MINE", "1"}, {"TERM_PROGRAM", "zorvan"}};
    p.labels = {{"team", "a"}, {"empty", ""}};
    return p;
  }
  std::future<Result<Terminal>> start(api::RunParams p, std::optional<TemplateFacts> tmpl = std::nullopt) {
    return asio::co_spawn(io, launch(rt, std::move(p), std::move(tmpl)), asio::use_future);
  }
  Result<Terminal> finish(std::future<Result<Terminal>>& f) {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  // The Spawn the launch queued on the link.
  std::pair<uint32_t, proto::Spawn> spawn_frame() {
    // Blocks until the launch has sent its request. From here until answer() is called the launch
    // is waiting, so a test can examine the state in between.
    auto [got, bytes] = frames.receive_blocking(runtime::Clock::now() + 30s);
    EXPECT_EQ(got, runtime::Got::Value);
    auto f = test::split_frame(*bytes);
    EXPECT_EQ(f.kind, static_cast<uint8_t>(proto::HolderFrameKind::Spawn));
    return {f.id, *proto::read_payload<proto::Spawn>(f.payload)};
  }
  // A number is the pid of a started program, a string is the holder's reason for not starting it.
  void answer(uint32_t id, std::variant<uint32_t, std::string> outcome) {
    auto s = rt->lock();
    runtime::settle_spawn(*rt, *s, "h1", id, std::move(outcome));
  }
  // Takes the events off the queue, so each call lists only what happened since the one before.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto e = events.try_receive()) out.push_back(e->find("type")->as_string());
    return out;
  }
};

TEST_F(LaunchFlow, EverythingIsInPlaceBeforeTheHolderAnswers) {
  TemplateFacts tmpl{"review", "enter", "esc", 50};
  auto p = params();
  // The foreground colour is valid and the background one is not. A bad colour does not fail the
  // launch; the emulator just keeps its default.
  p.display = api::Display{"#FF8000", "nope", std::nullopt, std::array<uint32_t, 2>{8, 16}};
  auto running = start(p, tmpl);
  auto [id, spawn] = spawn_frame();

  auto t = record(id);
  ASSERT_TRUE(t);
  // Live, without a pid and without a reason: that combination is a terminal whose first start has
  // not been answered yet.
  EXPECT_TRUE(t->live());
  EXPECT_FALSE(t->pid);
  EXPECT_FALSE(t->reason);
  EXPECT_EQ(t->holder, "h1");
  EXPECT_EQ(t->argv, (std::vector<std::string>{"prog", "arg"}));
  EXPECT_EQ(t->cwd, dir.path());
  EXPECT_EQ(t->labels, (api::TextMap{{"team", "a"}}));
  // The restart copy keeps the variables just as the caller gave them, TERM_PROGRAM included. Only
  // the environment sent to the holder has it replaced, as checked below.
  EXPECT_EQ(t->restart_env, (api::TextMap{{"MINE", "1"}, {"TERM_PROGRAM", "zorvan"}}));
  EXPECT_EQ(t->identity, "ghostty");
  EXPECT_EQ(t->created_ms, wall);
  EXPECT_EQ(t->template_name, "review");
  EXPECT_EQ(t->submit, "enter");
  EXPECT_EQ(t->stop, "esc");
  EXPECT_EQ(t->paste_gap_ms, 50u);
  EXPECT_TRUE(t->notify);
  EXPECT_FALSE(t->parent);
  EXPECT_FALSE(t->die_with_parent);
  EXPECT_TRUE(test::is_scope_token(*t->scope)) << *t->scope;
  {
    auto s = rt->lock();
    // The screen exists before the program does, so its very first output has somewhere to go.
    ASSERT_TRUE(s->lives[id].emulator.has_value());
    EXPECT_EQ(s->lives[id].emulator.value().cols(), 90);
    EXPECT_EQ(s->lives[id].emulator.value().rows(), 30);
    EXPECT_EQ(s->lives[id].emulator.value().identity(), "ghostty");
    EXPECT_EQ(s->lives[id].emulator.value().default_fg(), (vt::Rgb{0xff, 0x80, 0x00}));
    // A fresh emulator supplies the expected default, so the test does not repeat the colour
    // itself.
    EXPECT_EQ(s->lives[id].emulator.value().default_bg(), vt::Emulator::create(2, 2).default_bg())
        << "unreadable: unchanged";
    EXPECT_EQ(s->lives[id].emulator.value().cell(), (vt::CellPixels{8, 16}));
    EXPECT_TRUE(s->lives[id].pending_spawn.has_value());
  }
  EXPECT_EQ(spawn.argv, t->argv);
  EXPECT_EQ(spawn.cwd, dir.path());
  EXPECT_EQ(spawn.cols, 90);
  EXPECT_EQ(spawn.rows, 30);
  EXPECT_EQ(spawn.env.at("MINE"), "1");
  EXPECT_EQ(spawn.env.at("TERM_PROGRAM"), "ghostty");
  // The program gets the same scope token and address as the record holds, which lets the two be
  // matched later.
  EXPECT_EQ(spawn.env.at("ZC_SCOPE"), *t->scope);
  EXPECT_EQ(spawn.env.at("ZC_TERMINAL_ID"), t->address);
  EXPECT_EQ(spawn.env.at("PWD"), dir.path());
  EXPECT_FALSE(spawn.env.contains(std::string_view("ZC_RUNTIME")));
  // Saving happens apart from the launch, so the file is read only after the pending write is
  // done.
  EXPECT_TRUE(await_persisted_blocking(*rt));
  EXPECT_NE(dir.read("terminals.json").find("\"holder\":\"h1\""), std::string::npos) << "saved before the answer";

  answer(id, 321u);
  auto done = finish(running);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->pid, 321u);
  EXPECT_EQ(done->program_started_ms, wall);
  // The queue was not read earlier in this test, so the whole launch produced this single event.
  EXPECT_EQ(event_types(), std::vector<std::string>{"created"});
}

TEST_F(LaunchFlow, AHolderRefusalRemovesTheTerminalKeptOrNot) {
  // Keeping a terminal does not help when the holder plainly refuses: no program ever ran, so
  // there is nothing to keep.
  for (bool keep : {false, true}) {
    auto p = params();
    p.keep = keep;
    auto running = start(p);
    auto [id, spawn] = spawn_frame();
    answer(id, std::string("prog: not found on PATH"));
    auto done = finish(running);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, "spawn_failed");
    EXPECT_EQ(done.error().message, "prog: not found on PATH");
    EXPECT_EQ(done.error().hint, "check the program name and cwd");
    EXPECT_FALSE(record(id)) << keep;
    EXPECT_FALSE(rt->lock()->lives[id].emulator.has_value());
    // The only event is the removal; a terminal that never started is not announced as created.
    EXPECT_EQ(event_types(), std::vector<std::string>{"removed"});
  }
}

// The hint points at the program and the folder only when the start failed on one of them.
TEST_F(LaunchFlow, OnlyAMissingOrForbiddenProgramOrFolderGetsTheHint) {
  const std::string hint = "check the program name and cwd";
  struct Case {
    std::string refusal;
    std::string hint;
  } cases[] = {
      {"cannot start \"prog\": prog: not found on PATH", hint},
      {"cannot start \"prog\": No such file or directory (os error 2)", hint},
      {"cannot start \"prog\": Not a directory (os error 20)", hint},
      {"cannot start \"prog\": Permission denied (os error 13)", hint},
      {"cannot start \"prog\": Too many open files (os error 24)", ""},
      {"cannot start \"prog\": Resource temporarily unavailable (os error 11)", ""},
      {"cannot start \"\": empty argv", ""},
      {"removed while starting", ""},
  };
  // The holder's text always reaches the caller unchanged; only the hint depends on it. Error 2,
  // for example, is about a missing path and gets the hint, while error 24 is about open files and
  // gets none.
  for (const Case& c : cases) {
    auto running = start(params());
    auto [id, spawn] = spawn_frame();
    answer(id, c.refusal);
    auto done = finish(running);
    ASSERT_FALSE(done) << c.refusal;
    EXPECT_EQ(done.error().kind, "spawn_failed");
    EXPECT_EQ(done.error().message, c.refusal);
    EXPECT_EQ(done.error().hint, c.hint) << c.refusal;
  }
  // Nor does a holder that did not answer in time.
  ::setenv("ZC_SPAWN_MS", "+100", 1);
  auto running = start(params());
  // The request is taken off the link but never answered, so the 100ms deadline set above ends the
  // launch.
  spawn_frame();
  auto late = finish(running);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the holder did not answer");
  EXPECT_EQ(late.error().hint, "");
}

TEST_F(LaunchFlow, NoAnswerInTimeRemovesAPlainTerminalAndKeepsAKeptOnePending) {
  ::setenv("ZC_SPAWN_MS", "+100", 1);
  // Silence is not a refusal, as the program may still have started. Without keep the terminal is
  // removed all the same.
  auto plain = start(params());
  auto [gone, s1] = spawn_frame();
  auto r1 = finish(plain);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "the holder did not answer");
  EXPECT_EQ(r1.error().kind, "spawn_failed");
  EXPECT_FALSE(record(gone));
  EXPECT_EQ(event_types(), std::vector<std::string>{"removed"});

  auto p = params();
  p.keep = true;
  auto kept = start(p);
  auto [id, s2] = spawn_frame();
  auto r2 = finish(kept);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "the holder did not answer");
  auto t = record(id);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->live());
  // The caller got an error, but the kept terminal stays live with this reason, so that a late
  // answer still finds it.
  EXPECT_EQ(t->reason, EndReason::SpawnPending);
  EXPECT_TRUE(rt->lock()->lives[id].emulator.has_value());
  // The screen stays while the pending spawn is gone: no launch is waiting any more, so a later
  // answer has to be handled without one.
  EXPECT_FALSE(rt->lock()->lives[id].pending_spawn.has_value());

  // The holder's late answer brings it to life as a restart.
  answer(id, 55u);
  EXPECT_EQ(record(id)->pid, 55u);
  EXPECT_FALSE(record(id)->reason);
  // The launch had already been reported as failed, so the late start is announced as a restart
  // and not as a creation.
  EXPECT_EQ(event_types(), std::vector<std::string>{"restarted"});
  // A late answer for the removed one ends that program on its holder.
  frames.try_receive();
  // The record is gone, so nothing could ever own this program. The holder is sent a signal under
  // the same id instead.
  answer(gone, 56u);
  auto sig = test::split_frame(*frames.try_receive());
  EXPECT_EQ(sig.kind, static_cast<uint8_t>(proto::HolderFrameKind::Signal));
  EXPECT_EQ(sig.id, gone);
}

TEST_F(LaunchFlow, ALaunchWhoseRequestWentAwayStillSettlesItsTerminal) {
  ::setenv("ZC_SPAWN_MS", "+3000", 1);
  asio::cancellation_signal cancel;
  auto p = params();
  // A kept terminal survives the deadline, so its reason can still be read after the request's
  // task has ended.
  p.keep = true;
  // Whatever the cancelled task ends with, the terminal's state when it ended.
  std::promise<std::optional<EndReason>> ended;
  uint32_t id = 0;
  asio::co_spawn(io, launch(rt, p),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<Terminal>) {
                   // Reads the reason at the very moment the task ends, which shows whether the
                   // deadline had already passed by then.
                   ended.set_value(record(id)->reason);
                 }));
  id = spawn_frame().first;
  // The signal is emitted on the thread that runs the launch, because a cancellation signal must
  // not be used from two threads at once.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto gone = ended.get_future();
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gone.get(), std::nullopt) << "the request's task ended before the deadline";
  // The request's task is over by now, so the wait for the holder must go on apart from it and
  // mark the terminal once the three seconds have passed.
  ASSERT_TRUE(test::eventually([&] { return record(id)->reason == EndReason::SpawnPending; }, 30s));
  EXPECT_FALSE(rt->lock()->lives[id].pending_spawn.has_value());
}

TEST_F(LaunchFlow, RefusalsBeforeTheTerminalExistsLeaveNoTrace) {
  add([](Terminal& t) { t.name = "busy"; });
  // Noting the next id shows later that no refused launch used one up, even if it left no record
  // behind.
  uint32_t next = rt->lock()->registry.next_id;
  struct {
    std::function<void(api::RunParams&)> shape;
    std::string kind, message;
  } cases[] = {
      {[](api::RunParams& p) { p.name = "busy"; }, "name_taken", "a live terminal is already named busy"},
      {[](api::RunParams& p) { p.name = "t7"; }, "invalid_params", ""},
      {[](api::RunParams& p) { p.argv.clear(); }, "invalid_params", "nothing to run"},
      {[](api::RunParams& p) { p.labels = {{"a=b", "1"}}; }, "invalid_params", "bad label key \"a=b\""},
      {[](api::RunParams& p) { p.size = api::InitialSize{0, 3}; }, "invalid_params",
       "size.cols and size.rows must be at least 1"},
      {[](api::RunParams& p) { p.parent = "t9"; }, "not_found", ""},
      {[](api::RunParams& p) { p.env = {{"A=B", "1"}}; }, "invalid_params", "env names must be non-empty and hold no ="},
  };
  // Each case starts from valid parameters and breaks a single one, so the refusal can only come
  // from that one. An empty message means that only the kind is checked.
  for (const auto& c : cases) {
    auto p = params();
    c.shape(p);
    auto running = start(p);
    auto r = finish(running);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_EQ(rt->lock()->registry.next_id, next);
  EXPECT_EQ(rt->lock()->registry.terminals.size(), 1u);
  // Nothing was sent to the holder either, which is why this loop never waits for a Spawn frame.
  EXPECT_EQ(frames.size(), 0u);
  EXPECT_TRUE(event_types().empty());
}

TEST_F(LaunchFlow, AStoppingCoreRefuses) {
  // Only the flag is set and nothing is really shut down, so the refusal comes from the launch
  // checking it.
  rt->lock()->stopping = true;
  auto running = start(params());
  auto r = finish(running);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "unavailable");
  EXPECT_EQ(r.error().message, "the core is stopping");
  EXPECT_EQ(r.error().hint, "run it again once it has stopped");
}

TEST_F(LaunchFlow, AFinishedNamesakeAndACallerParent) {
  // One finished terminal plays two parts: it holds the name the launch asks for, and it is the
  // caller. A live terminal with that name would make the launch fail with name_taken.
  uint32_t caller = add([](Terminal& t) {
    t.name = "old";
    t.state = runtime::TerminalState::Finished;
  });
  auto p = params();
  p.name = "old";
  p.caller = base::format_address(caller);
  p.no_notify = true;
  auto running = start(p);
  auto [id, spawn] = spawn_frame();
  auto t = record(id);
  EXPECT_EQ(t->name, "old");
  // No parent was given, so the caller takes that place, finished or not, and the new terminal is
  // also set to die with it.
  EXPECT_EQ(t->parent, base::format_address(caller));
  EXPECT_TRUE(t->die_with_parent);
  EXPECT_FALSE(t->notify);
  // The launch is still waiting for the holder, so it needs an answer before its result can be
  // collected.
  answer(id, 9u);
  EXPECT_TRUE(finish(running));
}

}  // namespace
}  // namespace zc::run
