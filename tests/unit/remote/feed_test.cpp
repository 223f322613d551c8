// The event feed from another core: each event's change to the mirrored record, documents, lines
// split across frames with credit for every byte, and the resync of local subscribers.
#include "remote/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "remote/mirror.hpp"
#include "runtime/events.hpp"
#include "wire/frame.hpp"
#include "wire/output.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::remote {
namespace {

// Text that does not parse fails the test but still returns null, so the caller goes on without
// dereferencing an empty optional.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

using Strings = std::vector<std::string>;

// Sets up one listed machine and a queue at each side of the feed: `events` gets what this core
// publishes, `frames` gets what the link sends back to the other core. Tests push input through
// event() or event_frame() and then look at the two queues and the mirrored record.
struct FeedTest : test::RuntimeFixture {
  // Name and id differ on purpose: the mirror is keyed by "k-id", while the addresses in it carry
  // the prefix "kestrel/".
  api::Machine kestrel;
  runtime::QueueReceiver<json::Value> events;
  runtime::QueueReceiver<std::string> frames;
  std::shared_ptr<CoreLink> link;

  void SetUp() override {
    RuntimeFixture::SetUp();
    kestrel.name = "kestrel";
    kestrel.target = "kestrel";
    kestrel.id = "k-id";
    auto [ftx, frx] = runtime::queue<std::string>();
    frames = std::move(frx);
    link = CoreLink::make(std::move(ftx), json::Value::object());
    auto s = rt->lock();
    s->machines = {kestrel};
    auto [tx, rx] = runtime::queue<json::Value>();
    // The empty filter lets this subscriber see the events of each terminal, so a test can also
    // prove that nothing was published.
    s->events.subscribers.push_back({{}, runtime::events::InProcess{std::move(tx)}});
    events = std::move(rx);
  }

  // Empties the queue without waiting, so each call returns only what came since the last one.
  // Some tests call it just to throw away the events of their own preparation.
  std::vector<json::Value> published() {
    std::vector<json::Value> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // Shortens each event to "type address", with "-" where the event has no terminal member.
  Strings published_names() {
    Strings out;
    for (const json::Value& e : published())
      out.push_back(e.find("type")->as_string() + " " +
                    (e.find("terminal") ? e.find("terminal")->as_string() : std::string("-")));
    return out;
  }

  // Takes the address with its machine prefix and returns a copy made under the lock, or null when
  // the mirror has no such record.
  json::Value record(const std::string& address) {
    auto s = rt->lock();
    // Indexing creates an empty map for "k-id" if there was none, so a test that checks for the
    // absence of the whole entry must not call record() first.
    auto& m = s->remote_terminals["k-id"];
    auto it = m.find(address);
    return it == m.end() ? json::Value() : it->second;
  }

  // Goes straight to apply_event, without a channel, line splitting or credit.
  void event(std::string_view params) { apply_event(*rt, "k-id", J(params)); }

  // The CREDIT frames the feed sent, as amounts, each checked to be on `channel`.
  std::vector<uint32_t> credits(uint32_t channel) {
    std::vector<uint32_t> out;
    while (auto f = frames.try_receive()) {
      auto h = wire::decode_header(*f);
      EXPECT_EQ(h.kind, static_cast<uint8_t>(wire::FrameKind::CREDIT));
      EXPECT_EQ(h.channel, channel);
      std::string p = f->substr(wire::kHeaderBytes);
      EXPECT_EQ(p.size(), 4u);
      uint32_t n = 0;
      // The amount is little-endian, so the loop starts at the highest byte: 05 00 00 00 gives 5.
      for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(p[i]);
      out.push_back(n);
    }
    return out;
  }

  // Names the channel directly, as a subscription answer would, but without the merge and resync
  // that come with one. The subscription is guarded by its own mutex, not by the runtime lock.
  void open_channel(uint32_t channel) {
    std::lock_guard lk(link->subscription_mu);
    link->subscription.channel = channel;
  }
};

// Written as the other core sends it, with bare addresses. It holds a value for most members the
// events touch, so that a change or a removal shows; signal 9, for instance, must turn to null on
// "finished".
constexpr std::string_view kRecord =
    R"({"address":"t1","parent":"t0","state":"live","pid":42,"foreground":{"pid":43},"cols":80,"rows":24,)"
    R"("title":"x","turn":"idle","keep":false,"labels":{},"status":null,"signal":9})";

// The expected record is the one from before the event with only the listed changes applied, so a
// stray change to another member fails the row. Members that do not belong to the type are
// ignored, a missing one becomes null (title with {}), and data that is not an object counts as
// having no members. An unknown type such as "bell" leaves the record alone, yet is still
// published.
TEST_F(FeedTest, EachEventTypeChangesItsMembersOnly) {
  struct Case {
    const char* type;
    const char* data;
    const char* changes;  // members of the record after the event (the others stay as they were)
    Strings gone;         // members taken out
  } cases[] = {
      {"turn", R"({"turn":"working"})", R"({"turn":"working"})", {}},
      {"keep", R"({"keep":true,"other":1})", R"({"keep":true})", {}},
      {"size", R"({"cols":100,"rows":30,"title":"no"})", R"({"cols":100,"rows":30})", {}},
      {"title", R"({})", R"({"title":null})", {}},
      {"status",
       R"({"status":"ok","records":[1],"reported":5})",
       R"({"status":"ok","records":[1],"reported":5})",
       {}},
      {"labels", R"({"labels":{"a":"b"}})", R"({"labels":{"a":"b"}})", {}},
      {"finished",
       R"({"reason":"exit","exit_code":0,"finished_ms":7})",
       R"({"state":"finished","reason":"exit","exit_code":0,"signal":null,"finished_ms":7})",
       {"foreground"}},
      {"lost",
       R"({"reason":"lost"})",
       R"({"state":"live","pid":null,"reason":"lost","exit_code":null,"signal":null,"finished_ms":null})",
       {"foreground"}},
      {"foreground", R"({"pid":50,"argv":["vim"]})", R"({"foreground":{"pid":50,"argv":["vim"]}})", {}},
      {"foreground", R"(null)", R"({"foreground":null})", {}},
      {"title", R"("not an object")", R"({"title":null})", {}},
      {"bell", R"({"title":"ignored"})", R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    // Merging the same list ahead of each row puts back what the last row changed or took out, so
    // the rows do not depend on their order.
    merge_session_list(*rt, "k-id", {J(kRecord)});
    const json::Value before = record("kestrel/t1");
    // Drops the events of the merge itself; otherwise the count of one below would not hold.
    published();
    json::Value params = json::Value::object();
    params.set("seq", 9);
    params.set("type", c.type);
    params.set("terminal", "t1");
    params.set("data", J(c.data));
    apply_event(*rt, "k-id", params);

    json::Value want = before;
    const json::Value changes = J(c.changes);
    for (const auto& [k, v] : changes.as_object()) want.set(k, v);
    // Removal is not the same as null: after "finished" the foreground member must be absent,
    // whereas a foreground event with null data keeps it as null.
    for (const std::string& k : c.gone) want.as_object().erase(k);
    EXPECT_EQ(record("kestrel/t1"), want);

    auto out = published();
    // Stops the test here if the count is wrong, because the lines below index out[0].
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].find("type")->as_string(), c.type);
    EXPECT_EQ(out[0].find("terminal")->as_string(), "kestrel/t1");
    // Subscribers get the data as it came, including members the record ignored, such as "other"
    // in the keep row.
    EXPECT_EQ(*out[0].find("data"), J(c.data));
    EXPECT_NE(out[0].find("seq")->get_u64(), std::optional<uint64_t>(9)) << "this core's own numbering";
  }
}

// "created" prefixes both address and parent. "restarted" replaces the record instead of merging
// into it, which is why parent is gone afterwards. "removed" drops it, and a second "removed"
// finds nothing and stays silent.
TEST_F(FeedTest, CreatedRestartedAndRemovedReplaceOrDropTheWholeRecord) {
  event(R"({"type":"created","terminal":"t2","data":{"address":"t2","parent":"t1"}})");
  EXPECT_EQ(record("kestrel/t2"), J(R"({"address":"kestrel/t2","parent":"kestrel/t1"})"));
  event(R"({"type":"restarted","terminal":"t2","data":{"address":"t2","pid":5}})");
  EXPECT_EQ(record("kestrel/t2"), J(R"({"address":"kestrel/t2","pid":5})"));
  event(R"({"type":"removed","terminal":"t2","data":{}})");
  EXPECT_TRUE(record("kestrel/t2").is_null());
  EXPECT_EQ(published_names(), (Strings{"created kestrel/t2", "restarted kestrel/t2", "removed kestrel/t2"}));

  // What the mirror does not hold: nothing published.
  event(R"({"type":"removed","terminal":"t2","data":{}})");
  // Only a whole record can add a terminal: a turn or finished event for the unknown t3 neither
  // creates one nor reaches the subscribers.
  event(R"({"type":"turn","terminal":"t3","data":{"turn":"idle"}})");
  event(R"({"type":"finished","terminal":"t3","data":{}})");
  EXPECT_EQ(published_names(), Strings{});
  EXPECT_TRUE(rt->lock()->remote_terminals["k-id"].empty());
}

// With the machine gone from the list there is no name to publish under, so both terminal and doc
// events are dropped and no mirror entry appears.
TEST_F(FeedTest, EventsOfAMachineNoLongerListedAreDropped) {
  rt->lock()->machines.clear();
  event(R"({"type":"created","terminal":"t2","data":{"address":"t2"}})");
  event(R"({"type":"doc","data":{"name":"x"}})");
  EXPECT_EQ(published_names(), Strings{});
  // Asks the map directly, since record() would create the entry that must be missing.
  EXPECT_FALSE(rt->lock()->remote_terminals.contains("k-id"));
}

// Events are addressed by machine id, and the name is looked up when each one arrives. The turn
// event therefore finds the record that was created under the old name and changes it under the
// new one.
TEST_F(FeedTest, EventsAfterARenameCarryTheNewName) {
  event(R"({"type":"created","terminal":"t2","data":{"address":"t2"}})");
  {
    // The list entry and the mirrored addresses change under one lock, so that no event sees the
    // new name with old addresses. The block releases the lock before record() takes it again.
    auto s = rt->lock();
    s->machines[0].name = "lynx";
    rename_mirror(*rt, *s, "k-id", "kestrel", "lynx");
  }
  published();
  event(R"({"type":"turn","terminal":"t2","data":{"turn":"idle"}})");
  EXPECT_EQ(published_names(), Strings{"turn lynx/t2"});
  EXPECT_EQ(record("lynx/t2"), J(R"({"address":"lynx/t2","turn":"idle"})"));
}

// A doc event has no terminal of its own; the machine's name is added beside the data and the
// terminal inside the data gets the prefix. The second event already names a machine, and it is
// not passed on.
TEST_F(FeedTest, DocumentsArePublishedWithTheMachinesNameUnlessTheyNameOne) {
  event(R"({"type":"doc","data":{"name":"plan","terminal":"t4"}})");
  event(R"({"type":"doc","data":{"name":"other"},"machine":"osprey"})");
  auto out = published();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("type")->as_string(), "doc");
  EXPECT_EQ(out[0].find("machine")->as_string(), "kestrel");
  EXPECT_EQ(*out[0].find("data"), J(R"({"name":"plan","terminal":"kestrel/t4"})"));
  EXPECT_FALSE(out[0].find("terminal"));
}

// Builds one notification ending in the newline that event_frame splits on. The params are pasted
// in as they are, so they must be valid JSON.
std::string line(std::string_view method, std::string_view params) {
  return std::string(R"({"jsonrpc":"2.0","method":")") + std::string(method) + R"(","params":)" +
         std::string(params) + "}\n";
}

// Until the subscription has a channel, a frame is ignored without ending the session: the result
// is true, but nothing is published and no credit is sent.
TEST_F(FeedTest, FramesBeforeTheChannelIsNamedAreNotEvents) {
  const std::string ev = line("event", R"({"type":"created","terminal":"t1","data":{"address":"t1"}})");
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, ev));
  EXPECT_EQ(published_names(), Strings{});
  EXPECT_EQ(credits(0), std::vector<uint32_t>{});
}

// Credit follows the bytes received, not the lines completed. The first frame has 5 bytes and no
// whole line but is credited at once; the second completes line a and brings 10 bytes of b, which
// wait in the buffer for the third. The three amounts add up to both.size().
TEST_F(FeedTest, LinesSplitAcrossFramesAreAppliedOnceWithCreditForEveryByte) {
  open_channel(7);
  const std::string a = line("event", R"({"type":"created","terminal":"t1","data":{"address":"t1"}})");
  const std::string b = line("event", R"({"type":"turn","terminal":"t1","data":{"turn":"working"}})");
  const std::string both = a + b;
  const size_t cut = a.size() + 10;
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, both.substr(0, 5)));
  EXPECT_EQ(published_names(), Strings{});
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, both.substr(5, cut - 5)));
  EXPECT_EQ(published_names(), Strings{"created kestrel/t1"});
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, both.substr(cut)));
  EXPECT_EQ(published_names(), Strings{"turn kestrel/t1"});
  EXPECT_EQ(credits(7), (std::vector<uint32_t>{5, static_cast<uint32_t>(cut - 5),
                                               static_cast<uint32_t>(both.size() - cut)}));
  EXPECT_EQ(record("kestrel/t1"), J(R"({"address":"kestrel/t1","turn":"working"})"));
}

// The lines skipped are an empty one, text that is not JSON, an object without a method, a
// heartbeat and a method that is not a string. None of them ends the session or holds up the
// events after it, and the single credit covers their bytes too.
TEST_F(FeedTest, JunkLinesAreSkippedAndTheRestAppliedInOrder) {
  open_channel(2);
  const std::string frame =
      "\n" + std::string("not json\n") + R"({"no":"method"})" + "\n" + line("heartbeat", R"({"seq":4})") +
      line("event", R"({"type":"created","terminal":"t1","data":{"address":"t1"}})") + R"({"method":7})" +
      "\n" + line("event", R"({"type":"created","terminal":"t2","data":{"address":"t2"}})");
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, frame));
  EXPECT_EQ(published_names(), (Strings{"created kestrel/t1", "created kestrel/t2"}));
  EXPECT_EQ(credits(2), std::vector<uint32_t>{static_cast<uint32_t>(frame.size())});
}

// An unfinished line may fill the bound, as the two halves do, but one byte more returns false.
// That last frame is still credited, hence three credits.
TEST_F(FeedTest, ALineLongerThanTheBoundEndsTheSession) {
  open_channel(2);
  const std::string chunk(kMaxEventLine / 2, 'x');
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, chunk));
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, chunk));
  EXPECT_FALSE(event_frame(*rt, kestrel, *link, "x"));
  EXPECT_EQ(credits(2).size(), 3u);

  // A line that arrives whole but too long the same.
  {
    std::lock_guard lk(link->subscription_mu);
    // Without this the bytes left from the first part would count towards the next line.
    link->subscription.buffer.clear();
  }
  EXPECT_TRUE(event_frame(*rt, kestrel, *link, chunk));
  // Here the newline comes in the same frame that passes the bound, so the length has to be
  // checked for finished lines as well as for the rest kept in the buffer.
  EXPECT_FALSE(event_frame(*rt, kestrel, *link, chunk + "yy\n"));
}

// The subscribers a resync looks at: an unfiltered plain one, a filtered one, a core that dialled
// in and a framed one.
struct ResyncTest : FeedTest {
  runtime::QueueReceiver<std::string> plain;
  runtime::QueueReceiver<std::string> filtered;
  runtime::QueueReceiver<std::string> peer;
  std::shared_ptr<wire::ConnectionOutput> output = std::make_shared<wire::ConnectionOutput>();

  // Registers a subscriber and hands back its receiver. The caller must keep it, because dropping
  // it closes the queue. The `missed` flag is shared so that a test can watch it, and a small
  // capacity lets a test fill the queue.
  runtime::QueueReceiver<std::string> add_plain(runtime::events::Filter f,
                                                std::shared_ptr<std::atomic<bool>> missed,
                                                size_t capacity = runtime::events::kLineQueueCapacity) {
    auto [tx, rx] = runtime::queue<std::string>(capacity);
    rt->lock()->events.subscribers.push_back(
        {std::move(f), runtime::events::LineQueue{std::move(tx), std::move(missed)}});
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(rx);
  }

  void SetUp() override {
    FeedTest::SetUp();
    plain = add_plain({}, std::make_shared<std::atomic<bool>>(false));
    runtime::events::Filter labels;
    labels.labels = {{"a", "b"}};
    filtered = add_plain(labels, std::make_shared<std::atomic<bool>>(false));
    runtime::events::Filter local;
    local.local_only = true;
    peer = add_plain(local, std::make_shared<std::atomic<bool>>(false));
    {
      std::lock_guard lk(output->mu);
      // The channel is opened before its subscriber is added, so that there is a place for pending
      // bytes once events are sent to it.
      wire::open_channel(output->state, 4, false);
    }
    // Added last on purpose: the test of a closed queue checks that this subscriber is at the back
    // again.
    rt->lock()->events.subscribers.push_back({{}, runtime::events::FramedChannel{output, 4}});
    add();  // one terminal of this core, t1
  }

  // The methods of the lines a plain subscriber got, and the last line.
  Strings methods(runtime::QueueReceiver<std::string>& rx, std::string* last = nullptr) {
    Strings out;
    while (auto l = rx.try_receive()) {
      out.push_back(J(*l).find("method")->as_string());
      if (last) *last = *l;
    }
    return out;
  }

  // Reads the pending bytes without taking them out, so unlike methods() a second call returns the
  // earlier lines again. Each pending line is expected to end in a newline.
  Strings framed_methods() {
    std::string bytes;
    {
      std::lock_guard lk(output->mu);
      // Copied while the lock is held, since the view points into the output's own buffer.
      bytes = std::string(output->state.channels[4].pending.view());
    }
    Strings out;
    for (size_t start = 0; start < bytes.size();) {
      size_t end = bytes.find('\n', start);
      out.push_back(J(std::string_view(bytes).substr(start, end - start)).find("method")->as_string());
      start = end + 1;
    }
    return out;
  }
};

// The list is merged whether or not a channel comes with it, but "missed" goes out only with a
// usable channel. The first answer adds t9 and the error answer removes it, one event each. The
// third has channel -1, which counts as none, and its empty list changes nothing.
TEST_F(ResyncTest, AnAnswerWithoutAChannelMergesButResyncsNobody) {
  subscription_answer(*rt, kestrel, *link,
                      J(R"({"id":2,"result":{"seq":1,"terminals":[{"address":"t9"}],"channel":null}})"));
  EXPECT_FALSE(link->subscription.channel);
  EXPECT_FALSE(record("kestrel/t9").is_null());
  EXPECT_EQ(methods(plain), Strings{"event"});
  EXPECT_EQ(framed_methods(), Strings{"event"});

  subscription_answer(*rt, kestrel, *link, J(R"({"id":2,"error":{"code":-32000,"message":"no"}})"));
  EXPECT_FALSE(link->subscription.channel);
  EXPECT_TRUE(record("kestrel/t9").is_null()) << "an error answer merges as an empty list";
  EXPECT_EQ(methods(plain), Strings{"event"});

  subscription_answer(*rt, kestrel, *link, J(R"({"id":2,"result":{"terminals":[],"channel":-1}})"));
  EXPECT_FALSE(link->subscription.channel);
  EXPECT_EQ(methods(plain), Strings{});
}

// The channel number 4294967299 is 2^32 + 3 and is kept as 3. The merge publishes its event first
// and "missed" follows, with this core's own t1 and then the mirrored kestrel/t9. The label filter
// and the local-only filter keep the other two subscribers from getting either line.
TEST_F(ResyncTest, AnAnswerWithAChannelResyncsTheUnfilteredSubscribers) {
  subscription_answer(
      *rt, kestrel, *link,
      J(R"({"id":2,"result":{"seq":1,"terminals":[{"address":"t9"}],"channel":4294967299}})"));
  EXPECT_EQ(link->subscription.channel, std::optional<uint32_t>(3)) << "the low 32 bits";

  std::string last;
  EXPECT_EQ(methods(plain, &last), (Strings{"event", "missed"}));
  const json::Value missed = J(last);
  const json::Value& terminals = *missed.find("params")->find("terminals");
  ASSERT_EQ(terminals.as_array().size(), 2u);
  EXPECT_EQ(terminals.as_array()[0].find("address")->as_string(), "t1");
  EXPECT_EQ(terminals.as_array()[1].find("address")->as_string(), "kestrel/t9");
  EXPECT_EQ(methods(filtered), Strings{});
  EXPECT_EQ(methods(peer), Strings{});
  EXPECT_EQ(framed_methods(), (Strings{"event", "missed"}));
}

TEST_F(ResyncTest, ASubscriberWhoseQueueClosedIsRemoved) {
  (void)add_plain({}, std::make_shared<std::atomic<bool>>(false));  // its receiver is gone at once
  // Counted in a statement of its own, so that this short lock is released before the next line
  // takes the one held to the end.
  const size_t before = rt->lock()->events.subscribers.size();
  auto s = rt->lock();
  resync_subscribers(*rt, *s);
  EXPECT_EQ(s->events.subscribers.size(), before - 1);
  // The others kept their order.
  EXPECT_TRUE(std::holds_alternative<runtime::events::FramedChannel>(s->events.subscribers.back().sink));
}

// A "missed" line from the other core carries a full list that replaces the mirror: t8 is not in
// it and goes, t9 is new and comes. Those are the two events that precede the resync.
TEST_F(ResyncTest, AMissedLineOnTheEventChannelMergesAndResyncs) {
  open_channel(3);
  merge_session_list(*rt, "k-id", {J(R"({"address":"t8"})")});
  // Empties the queue of the event from the merge above, so that only the effects of the "missed"
  // line are counted.
  while (plain.try_receive()) {
  }
  EXPECT_TRUE(
      event_frame(*rt, kestrel, *link, line("missed", R"({"seq":40,"terminals":[{"address":"t9"}]})")));
  EXPECT_TRUE(record("kestrel/t8").is_null());
  EXPECT_FALSE(record("kestrel/t9").is_null());
  // The merge's own events, then the resync.
  EXPECT_EQ(methods(plain), (Strings{"event", "event", "missed"}));
}

// With room for one line, the first resync fills the queue and leaves the flag alone. The second
// finds no room and sets the flag, while the line already queued can still be read.
TEST_F(ResyncTest, AFullQueueIsMarkedFallenBehind) {
  auto missed = std::make_shared<std::atomic<bool>>(false);
  auto small = add_plain({}, missed, 1);
  {
    auto s = rt->lock();
    resync_subscribers(*rt, *s);
    EXPECT_FALSE(missed->load());
    resync_subscribers(*rt, *s);
  }
  EXPECT_TRUE(missed->load());
  EXPECT_TRUE(small.try_receive());
}

}  // namespace
}  // namespace zc::remote
