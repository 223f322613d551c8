// The shared runtime record: its sync primitives, the single-terminal operations, saving and the
// event bus.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/address.hpp"
#include "json/json.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/json_path.hpp"
#include "runtime/saved_screen.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;

// A real runtime on a temporary state folder. Tests put records in with add, listen through
// subscribe, call the operation under test and then look at three things: the shared state under
// its lock, the events queued, and the writer's count of submitted saves or the file itself.
struct Fixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Runtime> rt;
  uint64_t wall = 1'700'000'000'000;
  void SetUp() override {
    settings::paths::Paths p;
    p.state_dir = dir.path();
    Hooks h;
    // The hook reads wall at the moment it is called, so a test moves the runtime's clock by
    // changing the field.
    h.wall_ms = [this] { return wall; };
    auto r = make_runtime(p, "core-id", "core", h);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
  }
  // Taking the id and storing the record happen under one lock. No event is published and no save
  // is asked for, so a test can count from zero after its adds.
  uint32_t add(std::optional<std::string> parent = std::nullopt, bool running = true) {
    auto s = rt->lock();
    uint32_t id = *s->registry.take_id();
    Terminal t;
    t.address = base::format_address(id);
    t.parent = std::move(parent);
    t.state = running ? TerminalState::Live : TerminalState::Finished;
    s->registry.terminals.emplace(id, std::move(t));
    return id;
  }
  // An in-process subscriber with the filter; its queue receives every delivered event.
  QueueReceiver<json::Value> subscribe(events::Filter f = {}) {
    // The caller has to keep the receiver: once it is destroyed the subscriber counts as gone and
    // is removed by a later event.
    auto [tx, rx] = queue<json::Value>();
    rt->lock()->events.subscribers.push_back({std::move(f), events::InProcess{std::move(tx)}});
    return std::move(rx);
  }
  // Saves are written in the background, so the file is worth reading only after waiting for them
  // to be persisted.
  std::string registry_file() { return test::read_file(dir.path() + "/terminals.json"); }
};

std::string type_of(const json::Value& e) { return zc::test::required_string(e, {"type"}); }

// ---- sync ----

TEST(Sync, NotifierNeverLosesAWakeBetweenLookAndWait) {
  Notifier n;
  // The generation is read before the thread starts. If notify runs before the wait begins, the
  // number has already moved on and the wait returns at once; if it runs later, it wakes the wait.
  // Many rounds give both orders a chance to happen.
  for (int i = 0; i < 200; ++i) {
    uint64_t g = n.generation();
    std::thread t([&] { n.notify(); });
    EXPECT_TRUE(n.wait_blocking(g, Clock::now() + 10s));
    t.join();
  }
  // The generation is current and nobody notifies, so the wait runs to its deadline and reports
  // false.
  EXPECT_FALSE(n.wait_blocking(n.generation(), Clock::now() + 10ms));
}

TEST(Sync, CoroutineWaitWakesFromAnotherThreadAndTimesOut) {
  asio::io_context io;
  Notifier n;
  auto woke = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    uint64_t g = n.generation();
    // The pause makes it likely that the coroutine is already suspended when notify comes from the
    // other thread, which is the path under test.
    std::thread([&] { std::this_thread::sleep_for(20ms); n.notify(); }).detach();
    co_return co_await n.wait(g, Clock::now() + 30s);
  }, asio::use_future);
  auto timed = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    // A notifier of its own, so that the wake meant for the first coroutine cannot end this wait
    // early.
    Notifier quiet;
    co_return co_await quiet.wait(quiet.generation(), Clock::now() + 10ms);
  }, asio::use_future);
  // Both coroutines share this thread. run returns once both have finished, so the futures below
  // are ready.
  io.run();
  EXPECT_TRUE(woke.get());
  EXPECT_FALSE(timed.get());
}

TEST(Sync, OneshotValueClosedAndTimeout) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    auto [got, v] = rx.receive_blocking(Clock::now() + 1s);
    EXPECT_EQ(got, Got::Value);
    EXPECT_EQ(*v, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(tx); }
    // The moved-to sender was destroyed at the end of its block without sending, which the
    // receiver learns as Closed and not as a timeout.
    EXPECT_EQ(rx.receive_blocking(Clock::now() + 1s).first, Got::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The sender is still alive here, so a reply could yet come: the result is TimedOut, not
    // Closed.
    EXPECT_EQ(rx.receive_blocking(Clock::now() + 5ms).first, Got::TimedOut);
  }
  {
    // Replacing a pending sender drops the older one: its receiver sees the reply gone.
    auto [tx1, rx1] = oneshot<int>();
    auto [tx2, rx2] = oneshot<int>();
    // After the move tx1 feeds rx2, as the 3 sent below shows, while the channel of rx1 has lost
    // its sender.
    tx1 = std::move(tx2);
    EXPECT_EQ(rx1.receive_blocking(Clock::now() + 1s).first, Got::Closed);
    tx1.send(3);
    EXPECT_EQ(*rx2.receive_blocking(Clock::now() + 1s).second, 3);
  }
}

TEST(Sync, QueueBoundsSendersAndReceiver) {
  // The limit of two is shared by the copies of a sender: one value from tx and one from tx2 fill
  // the queue, and the third is refused as Full instead of waiting for room.
  auto [tx, rx] = queue<int>(2);
  EXPECT_EQ(tx.send(1), Sent::Sent);
  auto tx2 = tx;
  EXPECT_EQ(tx2.send(2), Sent::Sent);
  EXPECT_EQ(tx.send(3), Sent::Full);
  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(rx.receive_blocking(Clock::now() + 1s).second, 2);
  { auto a = std::move(tx); auto b = std::move(tx2); }
  // Both senders are gone and both values were taken, so the receiver gets Closed.
  EXPECT_EQ(rx.receive_blocking(Clock::now() + 1s).first, Got::Closed);

  auto [tx3, rx3] = queue<int>();
  { auto gone = std::move(rx3); }
  // A send after the receiver is destroyed reports Gone, which is how a dead subscriber can be
  // told from a slow one.
  EXPECT_EQ(tx3.send(1), Sent::Gone);
}

// ---- single terminals ----

TEST_F(Fixture, RemoveUnknownIdPublishesAndSavesNothing) {
  auto events = subscribe();
  uint64_t before = rt->writer->submitted();
  // The temporary lock lives until the end of the full expression, so it is held for the whole
  // call.
  remove_terminal(*rt, *rt->lock(), 42);
  EXPECT_EQ(rt->writer->submitted(), before);
  EXPECT_FALSE(events.try_receive());
}

TEST_F(Fixture, RemoveReportsTheRemovedRecordAndDeletesItsFiles) {
  uint32_t id = add();
  auto other = add();
  std::filesystem::create_directories(dir.path() + "/screens");
  test::write_file(screen_snapshot_path(dir.path(), id), "x");
  std::filesystem::create_directories(terminal_files_dir(dir.path(), id) + "/sub");
  events::Filter f;
  // The subscriber asks for this terminal by address, so the event has to be matched against the
  // removed record, which is no longer in the registry afterwards.
  f.terminal = "t" + std::to_string(id);
  auto events = subscribe(f);
  remove_terminal(*rt, *rt->lock(), id);
  auto e = events.try_receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(type_of(*e), "removed");
  EXPECT_EQ(*e->find("data"), json::Value::object());
  // Neither add published anything, so the removal takes the first sequence number.
  EXPECT_EQ(e->find("seq")->get_u64(), 1u);
  EXPECT_FALSE(std::filesystem::exists(screen_snapshot_path(dir.path(), id)));
  EXPECT_FALSE(std::filesystem::exists(terminal_files_dir(dir.path(), id)));
  ASSERT_TRUE(await_persisted_blocking(*rt));
  // Searching for the quoted id with its colon finds the map key; the address "t1" does not match
  // it.
  EXPECT_EQ(registry_file().find("\"" + std::to_string(id) + "\":"), std::string::npos);
  EXPECT_NE(registry_file().find("\"" + std::to_string(other) + "\":"), std::string::npos);
  // Files that never existed do not stop a removal.
  remove_terminal(*rt, *rt->lock(), other);
  // The second terminal had no snapshot file and no files folder, yet its record still goes.
  EXPECT_FALSE(rt->lock()->registry.terminals.contains(other));
}

// What the output path keeps per terminal goes with the terminal, so a core that makes and removes
// many terminals holds nothing for those that are gone.
TEST_F(Fixture, RemovalForgetsTheTerminalsOutputRecords) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    uint32_t id = add(std::nullopt, false);
    ids.push_back(id);
    auto s = rt->lock();
    // Two pieces of output per finished terminal give each an output_count of 2, and one piece for
    // the kept terminal gives it 1.
    handle_output(*rt, *s, id, "line\n");
    handle_output(*rt, *s, id, "more\n");
  }
  uint32_t kept = add();
  handle_output(*rt, *rt->lock(), kept, "still here\n");
  {
    auto s = rt->lock();
    // Five terminals to remove and one to keep. Checking the entries exist first gives the count
    // of 1 after the removals its meaning.
    ASSERT_EQ(s->lives.size(), 6u);
    ASSERT_EQ(s->lives[ids[0]].output_count, 2u);
  }
  for (uint32_t id : ids) remove_terminal(*rt, *rt->lock(), id);
  auto s = rt->lock();
  EXPECT_EQ(s->lives.size(), 1u);
  ASSERT_NE(s->lives.find(kept), nullptr);
  EXPECT_TRUE(s->lives.find(kept)->last_output.has_value());
  EXPECT_EQ(s->lives.find(kept)->output_count, 1u);
}

// A removal deletes a terminal's files only inside folders of the core's own: through a link
// planted in the place of the screens or the files folder, nothing is deleted.
TEST_F(Fixture, RemovalNeverDeletesThroughALinkedFolder) {
  uint32_t id = add(std::nullopt, false);
  const std::string name = base::format_address(id);
  test::TempDir outside;
  // The outside folder is laid out like both screens and files, with name.snap and name/kept.txt,
  // so that a removal following either link would find something to delete.
  std::filesystem::create_directories(outside / name);
  test::write_file(outside / (name + ".snap"), "a screen");
  test::write_file(outside / (name + "/kept.txt"), "a file");
  std::filesystem::create_symlink(outside.path(), dir / "screens");
  std::filesystem::create_symlink(outside.path(), dir / "files");
  remove_terminal(*rt, *rt->lock(), id);
  // The record is removed even though the linked folders are left alone.
  EXPECT_FALSE(rt->lock()->registry.terminals.contains(id));
  EXPECT_EQ(test::read_file(outside / (name + ".snap")), "a screen");
  EXPECT_EQ(test::read_file(outside / (name + "/kept.txt")), "a file");
}

TEST_F(Fixture, NewsSeenOnlyByTheParent) {
  uint32_t id = add("t9");
  rt->lock()->registry.terminals[id].news = 3;
  // The callers that must change nothing come first, while seen is still 0. The parent comes last
  // and brings seen up to news.
  struct Case {
    std::optional<std::string> caller;
    uint64_t seen;
  } cases[] = {{std::nullopt, 0}, {"t8", 0}, {"t9", 3}};
  for (const auto& c : cases) {
    mark_news_seen(*rt, c.caller, id);
    EXPECT_EQ(rt->lock()->registry.terminals[id].seen, c.seen) << c.caller.value_or("(none)");
  }
  EXPECT_EQ(rt->lock()->registry.terminals[id].seen_ms, wall);
  // Nothing new: seen_ms stays and nothing is saved.
  uint64_t saves = rt->writer->submitted();
  wall += 5000;
  mark_news_seen(*rt, "t9", id);
  // The clock has moved 5000 ms on, so wall - 5000 is the stamp of the earlier look. Without news
  // the second look neither renews it nor submits a save.
  EXPECT_EQ(rt->lock()->registry.terminals[id].seen_ms, wall - 5000);
  EXPECT_EQ(rt->writer->submitted(), saves);
}

TEST_F(Fixture, ReapRemovesFinishedRmTerminalsOfTheCallerOnly) {
  // A terminal goes when it is finished, has rm set and the caller equals its parent, where no
  // caller and no parent count as equal. The other rows break one of these conditions at a time.
  struct Case {
    std::optional<std::string> parent;
    std::optional<std::string> caller;
    bool live;
    bool rm;
    bool removed;
  } cases[] = {
      {std::nullopt, std::nullopt, false, true, true},
      {"t1", std::nullopt, false, true, false},
      {"t1", "t1", false, true, true},
      {"t1", "t2", false, true, false},
      {"t1", "t1", true, true, false},
      {"t1", "t1", false, false, false},
  };
  for (const auto& c : cases) {
    uint32_t id = add(c.parent, c.live);
    rt->lock()->registry.terminals[id].rm = c.rm;
    reap_after_parent_read(*rt, c.caller, id);
    EXPECT_EQ(!rt->lock()->registry.terminals.contains(id), c.removed)
        << c.parent.value_or("-") << " " << c.caller.value_or("-") << " live=" << c.live << " rm=" << c.rm;
  }
}

TEST_F(Fixture, EventForAnUnknownTerminalWithoutRecordIsDropped) {
  auto events = subscribe();
  emit_terminal_event(*rt, *rt->lock(), "title", 5, json::Value::object());
  EXPECT_FALSE(events.try_receive());
  // The dropped event must not use up a sequence number, or subscribers would see a gap.
  EXPECT_EQ(rt->lock()->events.event_seq, 0u);
}

// ---- saving ----

TEST_F(Fixture, EmptyRegistryIsSavedAndAwaited) {
  persist_registry(*rt, *rt->lock());
  asio::io_context io;
  // The awaitable form of the wait is run here; other tests in this file use the blocking one.
  auto done = asio::co_spawn(io, await_persisted(*rt), asio::use_future);
  io.run();
  ASSERT_TRUE(done.get());
  EXPECT_EQ(registry_file(), R"({"next_id":0,"holder":null,"terminals":{}})");
}

TEST_F(Fixture, DeferredSaveWritesABurstOnce) {
  asio::io_context io;
  asio::co_spawn(io, deferred_save_task(rt), asio::detached);
  std::thread runner([&] { io.run(); });
  // Counted before the burst. add submits no save, so a rise of exactly one can be put down to the
  // deferred task.
  uint64_t before = rt->writer->submitted();
  uint32_t id = add();
  rt->lock()->registry.terminals[id].title = "one";
  rt->mark_dirty();
  rt->lock()->registry.terminals[id].title = "two";
  rt->mark_dirty();
  auto deadline = Clock::now() + 30s;
  while (rt->writer->submitted() == before && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rt->writer->submitted(), before + 1);
  // The flag is cleared once the save is taken, so a later change can mark it again.
  EXPECT_FALSE(rt->dirty.load());
  ASSERT_TRUE(await_persisted_blocking(*rt));
  // The one save holds the later title, so it was made from the state after both changes.
  EXPECT_NE(registry_file().find("\"title\":\"two\""), std::string::npos);
  // Stopping makes run return even with the task still waiting. The thread must be joined before
  // io goes, and destroying a joinable std::thread would end the process.
  io.stop();
  runner.join();
}

// ---- event bus ----

TEST_F(Fixture, FilterTable) {
  json::Value view = *json::parse(R"({"address":"t3","parent":"t1","labels":{"team":"a"}})");
  // The parts of a filter that are set must match together, and an unset part matches anything. A
  // null view has no address, parent or labels, so just the empty filter accepts it.
  auto f = [](std::optional<std::string> t, std::optional<std::string> p, api::TextMap l) {
    events::Filter x;
    x.terminal = std::move(t);
    x.children_of = std::move(p);
    x.labels = std::move(l);
    return x;
  };
  struct Case {
    events::Filter filter;
    bool on_view;
    bool on_null;
  } cases[] = {
      {f({}, {}, {}), true, true},
      {f("t3", {}, {}), true, false},
      {f("t4", {}, {}), false, false},
      {f({}, "t1", {}), true, false},
      {f({}, "t2", {}), false, false},
      {f({}, {}, {{"team", "a"}}), true, false},
      {f({}, {}, {{"team", "b"}}), false, false},
      {f("t3", "t1", {{"team", "a"}}), true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events::filter_matches(cases[i].filter, view), cases[i].on_view) << i;
    EXPECT_EQ(events::filter_matches(cases[i].filter, json::Value()), cases[i].on_null) << i;
  }
}

TEST_F(Fixture, LabelFilterSeesTheTerminalEnterAndLeave) {
  uint32_t id = add();
  std::string addr = base::format_address(id);
  auto [tx, rx] = queue<std::string>(events::kLineQueueCapacity);
  auto missed = std::make_shared<std::atomic<bool>>(false);
  events::Filter f;
  f.labels = {{"team", "a"}};
  rt->lock()->events.subscribers.push_back({f, events::LineQueue{std::move(tx), missed}});
  // The copy taken before the change goes along with the event, so the label filter can be tried
  // against the terminal as it was and as it is now. Both steps stay under one lock.
  auto relabel = [&](api::TextMap labels) {
    auto s = rt->lock();
    Terminal before = s->registry.terminals[id];
    s->registry.terminals[id].labels = labels;
    json::Value data = json::Value::object();
    json::Value l = json::Value::object();
    for (auto& [k, v] : labels) l.set(k, v);
    data.set("labels", l);
    emit_terminal_event(*rt, *s, "labels", id, data, &before);
  };
  relabel({{"team", "a"}});
  // The terminal did not match before and does now. The subscriber has not seen it yet, so the
  // event carries its full record.
  auto entered = rx.try_receive();
  ASSERT_TRUE(entered);
  auto line = json::parse(*entered);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("method")->as_string(), "event");
  const json::Value* record = line->find("params")->find("data")->find("record");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("address")->as_string(), addr);
  // The old labels match and the new ones do not. The event is still delivered, so that the
  // subscriber learns of the change, but without a record.
  relabel({});
  auto left = rx.try_receive();
  ASSERT_TRUE(left);
  EXPECT_EQ(json::parse(*left)->find("params")->find("data")->find("record"), nullptr);
  // Neither the empty labels before nor the x label after fits the filter, so nothing is queued.
  relabel({{"x", "y"}});
  EXPECT_FALSE(rx.try_receive());
}

TEST_F(Fixture, FullLineQueueSetsMissedAndGoneReceiversAreRemoved) {
  uint32_t id = add();
  // Room for a single line, so the second event cannot be queued.
  auto [tx, rx] = queue<std::string>(1);
  auto missed = std::make_shared<std::atomic<bool>>(false);
  rt->lock()->events.subscribers.push_back({{}, events::LineQueue{std::move(tx), missed}});
  auto gone = subscribe();
  { auto dropped = std::move(gone); }
  // The first event fills the line queue and finds the other subscriber's receiver gone, which
  // takes that subscriber off the list.
  emit_terminal_event(*rt, *rt->lock(), "title", id, json::Value::object());
  EXPECT_EQ(rt->lock()->events.subscribers.size(), 1u);
  EXPECT_FALSE(missed->load());
  emit_terminal_event(*rt, *rt->lock(), "title", id, json::Value::object());
  // A full queue loses the event but not the subscriber: missed is set, the line already queued
  // stays, and the entry remains in the list.
  EXPECT_TRUE(missed->load());
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rt->lock()->events.subscribers.size(), 1u);
}

TEST_F(Fixture, LocalOnlyAndDocEvents) {
  events::Filter local;
  local.local_only = true;
  events::Filter named;
  named.terminal = "t1";
  auto local_rx = subscribe(local);
  auto named_rx = subscribe(named);
  auto all_rx = subscribe();
  {
    auto s = rt->lock();
    // A machine name marks the event as coming from elsewhere, and nullopt means this core;
    // local_only lets just the second through. The terminal event further down is remote by its
    // address.
    events::build_event(*rt, *s, json::Value::object(), "kestrel");
    events::build_event(*rt, *s, json::Value::object(), std::nullopt);
    json::Value remote_view = *json::parse(R"({"address":"kestrel/t1"})");
    events::publish_terminal_event(*rt, *s, "title", "kestrel/t1", json::Value::object(), remote_view, nullptr);
  }
  EXPECT_EQ(local_rx.size(), 1u);  // the local doc event only
  // The doc events have no terminal to match, and "kestrel/t1" is not the same address as "t1".
  EXPECT_EQ(named_rx.size(), 0u);
  EXPECT_EQ(all_rx.size(), 3u);
  auto first = all_rx.try_receive();
  EXPECT_EQ(first->find("machine")->as_string(), "kestrel");
  EXPECT_EQ(first->find("seq")->get_u64(), 1u);
}

TEST(EventLine, NotificationLineIsCompactWithSortedKeys) {
  json::Value params = *json::parse(R"({"type":"keep","terminal":"t3","seq":12,"data":{"keep":true}})");
  // The keys go in as type, terminal, seq, data and come out in alphabetical order. The line feed
  // at the end separates one notification from the next.
  EXPECT_EQ(events::notification_line("event", params),
            "{\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"data\":{\"keep\":true},\"seq\":12,"
            "\"terminal\":\"t3\",\"type\":\"keep\"}}\n");
}

TEST_F(Fixture, SnapshotListsMatchingTerminalsWithTheSeq) {
  add();
  add("t1");
  events::Filter f;
  f.children_of = "t1";
  // This event brings the sequence to 1, the number the snapshot must report so that a reader can
  // tell which events are newer than its list.
  emit_terminal_event(*rt, *rt->lock(), "title", 1, json::Value::object());
  json::Value snap = events::snapshot(*rt->lock(), f);
  EXPECT_EQ(snap.find("seq")->get_u64(), 1u);
  ASSERT_EQ(snap.find("terminals")->as_array().size(), 1u);
  // The parent t1 is not its own child, so the filter leaves t2 alone in the list.
  EXPECT_EQ(snap.find("terminals")->as_array()[0].find("address")->as_string(), "t2");
}

// A task on the runtime's own pool can hold its last reference (a coroutine that ends there): the
// pool, which that task cannot join, is still freed once its threads are done.
TEST_F(Fixture, ARuntimeLastHeldByATaskOnItsOwnPoolStillFreesThePool) {
  auto threads = [] {
    size_t n = 0;
    // On Linux this folder has one entry per thread of the process.
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Counted while the runtime still exists, so the number includes the pool's threads.
  const size_t with_runtime = threads();
  std::promise<void> dropped;
  // Handed over in a call of its own, so that nothing on this frame still points at the pool.
  auto hand_over = [&dropped](std::shared_ptr<Runtime> last) {
    // The pool is looked up before last is moved into the task, since afterwards last is empty.
    asio::thread_pool& pool = *last->blocking;
    asio::post(pool, [held = std::move(last), &dropped]() mutable {
      // With the fixture's pointer and the parameter moved from, this reset drops the last
      // reference, so the runtime is destroyed on one of its own pool's threads. The promise is
      // set afterwards, so a ready future means the destructor has returned.
      held.reset();
      dropped.set_value();
    });
  };
  hand_over(std::move(rt));
  ASSERT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
  // The pool's four threads end, and whatever joins them.
  ASSERT_TRUE(test::eventually([&] { return threads() + 4 <= with_runtime; }, 30s)) << threads() << " threads";
#if defined(__SANITIZE_ADDRESS__)
  // A pool left behind is unreachable memory from then on.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace zc::runtime
