// The mirror of another machine's terminals: full lists merged with the fewest events, removals
// before creations, renames and drops, and a control record queued behind a channel's output.
#include "remote/mirror.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/events.hpp"
#include "wire/frame.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::remote {
namespace {

// A text that does not parse is reported with the text itself, and a default Value comes back so
// the test runs on. EXPECT is used because ASSERT cannot return from a function that yields a
// value.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The name parameter is moved first, so target and host are copied from m.name and not from the
// emptied argument.
api::Machine peer_machine(std::string name, std::string id) {
  api::Machine m;
  m.name = std::move(name);
  m.target = m.name;
  m.id = std::move(id);
  m.host = m.name;
  m.version = "0.1.0";
  return m;
}

// Two machines stand in the runtime, each with a name that differs from its id. Mirrors are looked
// up by id ("k-id") while addresses are built with the name ("kestrel/t1"), so mixing up the two
// shows in any test.
struct MirrorTest : test::RuntimeFixture {
  runtime::QueueReceiver<json::Value> events;

  void SetUp() override {
    RuntimeFixture::SetUp();
    auto s = rt->lock();
    s->machines = {peer_machine("kestrel", "k-id"), peer_machine("osprey", "o-id")};
    auto [tx, rx] = runtime::queue<json::Value>();
    // The empty filter lets this subscriber hear terminals with and without labels.
    s->events.subscribers.push_back({{}, runtime::events::InProcess{std::move(tx)}});
    events = std::move(rx);
  }

  // "type terminal" of every event published since the last call, in order.
  std::vector<std::string> published() {
    // Reading empties the queue, so a bare call to published() throws away what the setup steps
    // caused and the next assertion sees only later events.
    std::vector<std::string> out;
    while (auto e = events.try_receive())
      out.push_back(e->find("type")->as_string() + " " + e->find("terminal")->as_string());
    return out;
  }

  // Gives a copy taken under the lock, so tests can compare it with the lock released; a test
  // holding the lock lets go of it first. An unknown id and an empty mirror look the same here,
  // which is why tests about absence ask remote_terminals itself.
  std::map<std::string, json::Value> mirror(const std::string& id) {
    auto s = rt->lock();
    auto it = s->remote_terminals.find(id);
    return it == s->remote_terminals.end() ? std::map<std::string, json::Value>{} : it->second;
  }

  // The order is that of the map, by text: t10 comes before t2.
  std::vector<std::string> keys(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [k, v] : mirror(id)) out.push_back(k);
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST_F(MirrorTest, AListIsStoredInThisCoresTerms) {
  // Each record shows one rule for parent. A bare t3 is the sender's own and gains its name;
  // core/t5 and core-id/t2 point at this core and lose their prefix; o-id/t8 names another known
  // machine by id and becomes osprey/t8; elsewhere/t1 matches nothing and stays. The title t9 and
  // the top-level caller t1 are left alone, while a nested from is rewritten.
  merge_session_list(
      *rt, "k-id",
      {J(R"({"address":"t4","parent":"t3","title":"t9"})"),
       J(R"({"address":"t5","parent":"core/t5","caller":"t1"})"),
       J(R"({"address":"t6","parent":"core-id/t2"})"), J(R"({"address":"t7","parent":"o-id/t8"})"),
       J(R"({"address":"t8","parent":"elsewhere/t1","nested":[{"from":"t2"}]})")});
  auto m = mirror("k-id");
  ASSERT_EQ(keys("k-id"), (Strings{"kestrel/t4", "kestrel/t5", "kestrel/t6", "kestrel/t7", "kestrel/t8"}));
  EXPECT_EQ(m["kestrel/t4"], J(R"({"address":"kestrel/t4","parent":"kestrel/t3","title":"t9"})"));
  EXPECT_EQ(m["kestrel/t5"], J(R"({"address":"kestrel/t5","parent":"t5","caller":"t1"})"));
  EXPECT_EQ(m["kestrel/t6"], J(R"({"address":"kestrel/t6","parent":"t2"})"));
  EXPECT_EQ(m["kestrel/t7"], J(R"({"address":"kestrel/t7","parent":"osprey/t8"})"));
  EXPECT_EQ(m["kestrel/t8"],
            J(R"({"address":"kestrel/t8","parent":"elsewhere/t1","nested":[{"from":"kestrel/t2"}]})"));
  // A first list has nothing to compare with, so each record is a creation.
  EXPECT_EQ(published(), (Strings{"created kestrel/t4", "created kestrel/t5", "created kestrel/t6",
                                  "created kestrel/t7", "created kestrel/t8"}));
}

// A merge compares the new list with the stored mirror by address and then by content. Position in
// the list plays no part, and an equal record is silent.
TEST_F(MirrorTest, MergesPublishOnlyTheDifferenceRemovalsFirst) {
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t1","title":"a"})"), J(R"({"address":"t2","title":"b"})"),
                      J(R"({"address":"t3","title":"c"})")});
  // Drops the three creations of the first list.
  published();

  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t3","title":"c"})"), J(R"({"address":"t1","title":"a"})"),
                      J(R"({"address":"t2","title":"b"})")});
  EXPECT_EQ(published(), Strings{}) << "an equal list in another order";

  // t1 gone, t2 changed (created only), t4 new.
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t4","title":"d"})"), J(R"({"address":"t2","title":"B"})"),
                      J(R"({"address":"t3","title":"c"})")});
  // t3 is equal in both lists and so is missing here. The changed t2 gets no removal of its own,
  // since its address never went away.
  EXPECT_EQ(published(), (Strings{"removed kestrel/t1", "created kestrel/t2", "created kestrel/t4"}));

  // This merge's events are left in the queue, to be read together with those of the next one.
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t2","title":"B"})"), J(R"({"address":"t9","title":"z"})")});
  // kestrel/t9 sorts after kestrel/t10, and its removal still comes first.
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t2","title":"B"})"), J(R"({"address":"t10","title":"y"})")});
  // The first three events belong to the merge that brought t9, the last two to the one that
  // swapped t9 for t10. Walking both maps in a single sorted pass would have put the creation of
  // t10 ahead of the removal of t9.
  EXPECT_EQ(published(), (Strings{"removed kestrel/t3", "removed kestrel/t4", "created kestrel/t9",
                                  "removed kestrel/t9", "created kestrel/t10"}));
}

// A creation carries the whole record, already rewritten to this core's addresses, so a subscriber
// need not ask for it. A removal carries an empty object.
TEST_F(MirrorTest, EventsCarryTheRecordsTheyNeed) {
  merge_session_list(*rt, "k-id", {J(R"({"address":"t1","title":"a"})")});
  auto created = events.try_receive();
  ASSERT_TRUE(created);
  EXPECT_EQ(*created->find("data"), J(R"({"address":"kestrel/t1","title":"a"})"));
  merge_session_list(*rt, "k-id", {});
  auto removed = events.try_receive();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed->find("data"), json::Value::object());
  // Only the order is checked: the later event has the greater seq, by whatever step.
  EXPECT_GT(removed->find("seq")->get_u64(), created->find("seq")->get_u64());
}

// The address 7 is not text, so that record counts as having none. It shares the empty key with
// the "no address" record and replaces it, by the same rule that lets "second" replace "first".
TEST_F(MirrorTest, LaterDuplicatesWinAndARecordWithoutAddressIsKeptUnderTheEmptyKey) {
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t1","title":"first"})"), J(R"({"title":"no address"})"),
                      J(R"({"address":"t1","title":"second"})"), J(R"({"address":7})")});
  auto m = mirror("k-id");
  ASSERT_EQ(keys("k-id"), (Strings{"", "kestrel/t1"}));
  EXPECT_EQ(m["kestrel/t1"].find("title")->as_string(), "second");
  EXPECT_EQ(m[""], J(R"({"address":7})"));
}

// No machine in the fixture has the id gone-id, so the merge must neither publish nor leave an
// entry behind.
TEST_F(MirrorTest, AListForAMachineNoLongerThereIsDropped) {
  merge_session_list(*rt, "gone-id", {J(R"({"address":"t1"})")});
  EXPECT_EQ(published(), Strings{});
  EXPECT_FALSE(rt->lock()->remote_terminals.contains("gone-id"));
}

// Had the mirror been emptied between the two lists, t1 would be created again. The lone removal
// shows that the second list was compared with the first.
TEST_F(MirrorTest, TheMirrorOutlivesALostLineUntilTheNextList) {
  merge_session_list(*rt, "k-id", {J(R"({"address":"t1"})"), J(R"({"address":"t2"})")});
  published();
  // A new line's first list lacks t2.
  merge_session_list(*rt, "k-id", {J(R"({"address":"t1"})")});
  EXPECT_EQ(published(), Strings{"removed kestrel/t2"});
}

// A rename changes the address and a parent under the old name, but not a title that merely reads
// like an address. The parent core/t5 was already stored as t5 and stays so, and the mirror of
// osprey is untouched.
TEST_F(MirrorTest, RenameRemovesEveryOldAddressThenCreatesTheNewOnes) {
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t1","parent":"kestrel/t2","title":"kestrel/t1"})"),
                      J(R"({"address":"t2","parent":"core/t5"})")});
  merge_session_list(*rt, "o-id", {J(R"({"address":"t1"})")});
  published();
  {
    // rename_mirror works on state the caller has locked, unlike merge_session_list, which is
    // given only the runtime.
    auto s = rt->lock();
    rename_mirror(*rt, *s, "k-id", "kestrel", "lynx");
  }
  EXPECT_EQ(published(),
            (Strings{"removed kestrel/t1", "removed kestrel/t2", "created lynx/t1", "created lynx/t2"}));
  auto m = mirror("k-id");
  EXPECT_EQ(m["lynx/t1"], J(R"({"address":"lynx/t1","parent":"lynx/t2","title":"kestrel/t1"})"));
  EXPECT_EQ(m["lynx/t2"], J(R"({"address":"lynx/t2","parent":"t5"})"));
  EXPECT_EQ(keys("o-id"), Strings{"osprey/t1"});

  // Renaming an id without a mirror must not create an empty one as a side effect.
  auto s = rt->lock();
  rename_mirror(*rt, *s, "none-id", "a", "b");
  EXPECT_FALSE(s->remote_terminals.contains("none-id"));
}

// The order is by text, so t10 stands between t1 and t2.
TEST_F(MirrorTest, DropRemovesEachAddressInOrder) {
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t2"})"), J(R"({"address":"t10"})"), J(R"({"address":"t1"})")});
  published();
  {
    auto s = rt->lock();
    drop_mirror(*rt, *s, "k-id");
    // The second drop finds no mirror and must publish nothing; the three events expected below
    // leave no room for repeats.
    drop_mirror(*rt, *s, "k-id");
  }
  EXPECT_EQ(published(), (Strings{"removed kestrel/t1", "removed kestrel/t10", "removed kestrel/t2"}));
  EXPECT_FALSE(rt->lock()->remote_terminals.contains("k-id"));
}

// The removal event has empty data, yet the filtered subscriber must still hear of it, so the
// match has to rest on the labels of the record that goes away. t2 has no labels and is never
// heard of.
TEST_F(MirrorTest, AFilteredSubscriberHearsOfItsTerminalsComingAndGoing) {
  auto [tx, rx] = runtime::queue<json::Value>();
  runtime::events::Filter f;
  f.labels = {{"team", "red"}};
  // The lock lasts only for this statement, so it is free again when the merges below run.
  rt->lock()->events.subscribers.push_back({f, runtime::events::InProcess{std::move(tx)}});
  merge_session_list(*rt, "k-id",
                     {J(R"({"address":"t1","labels":{"team":"red"}})"), J(R"({"address":"t2"})")});
  merge_session_list(*rt, "k-id", {J(R"({"address":"t2"})")});
  std::vector<std::string> seen;
  while (auto e = rx.try_receive())
    seen.push_back(e->find("type")->as_string() + " " + e->find("terminal")->as_string());
  EXPECT_EQ(seen, (Strings{"created kestrel/t1", "removed kestrel/t1"}));
}

// Takes frames until none is left and splits each into kind and payload. The channel number is
// dropped, so callers put output on a single channel.
std::vector<std::pair<wire::FrameKind, std::string>> drain(wire::OutputState& out) {
  std::vector<std::pair<wire::FrameKind, std::string>> frames;
  while (auto f = wire::next_frame(out)) {
    auto h = wire::decode_header(*f);
    frames.push_back({static_cast<wire::FrameKind>(h.kind), f->substr(wire::kHeaderBytes)});
  }
  return frames;
}

// The record marks a point in the stream: bytes queued before it leave in a DATA frame of their
// own and bytes added later may not join them. Without that split, "world" could go out ahead of
// the new size.
TEST(QueueChannelRecord, TheRecordGoesOutAfterTheOutputQueuedBeforeIt) {
  wire::OutputState out;
  wire::open_channel(out, 3, false);
  out.channels[3].pending.append("hello ");
  queue_channel_record(out, 3, wire::size_payload(100, 30));
  out.channels[3].pending.append("world");
  queue_channel_record(out, 9, wire::size_payload(1, 1));  // no such channel: nothing
  auto frames = drain(out);
  // The count also shows that the record for the unopened channel 9 produced no frame.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(wire::FrameKind::DATA, std::string("hello ")));
  EXPECT_EQ(frames[1], std::make_pair(wire::FrameKind::RESIZE, wire::size_payload(100, 30)));
  EXPECT_EQ(frames[2], std::make_pair(wire::FrameKind::DATA, std::string("world")));
}

// With nothing pending there is nothing to send ahead of the record; two frames, not three, rule
// out an empty DATA frame before it.
TEST(QueueChannelRecord, OnAnIdleChannelTheRecordLeadsTheBytesThatFollowIt) {
  // The writer sends a RESIZE with the bytes behind it (the other core's paint follows its RESIZE).
  wire::OutputState out;
  wire::open_channel(out, 1, false);
  queue_channel_record(out, 1, wire::size_payload(80, 24));
  out.channels[1].pending.append("paint");
  auto frames = drain(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::make_pair(wire::FrameKind::RESIZE, wire::size_payload(80, 24)));
  EXPECT_EQ(frames[1], std::make_pair(wire::FrameKind::DATA, std::string("paint")));
}

}  // namespace
}  // namespace zc::remote
