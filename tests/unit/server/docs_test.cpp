// Documents: versions, the size bound, the name rule, what docs.json holds, and that a failed save
// leaves everything as it was.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "runtime/persistence.hpp"
#include "runtime/runtime.hpp"
#include "server/methods/docs.hpp"
#include "unit/server/handler_fixture.hpp"

namespace zc::server::methods {
namespace {

// Runs the doc.set and doc.get handlers to completion against the fixture's runtime, whose
// documents are saved in its temporary folder.
struct Docs : test::HandlerFixture {
  std::string path() const { return dir.path() + "/docs.json"; }
  // `version` is the version the caller believes the document has, not the one it will get. The
  // Result is returned unopened so that tests can look at refusals.
  Result<api::DocSetResult> set(std::string name, json::Value value, uint64_t version) {
    return call(doc_set(ctx, {std::move(name), std::move(value), version, std::nullopt}));
  }
  // A failed read is recorded without stopping the test, and a default result stands in for it. A
  // name that was never written is no failure: it reads as null at version 0.
  api::DocGetResult get(std::string name) {
    auto r = call(doc_get(ctx, {std::move(name), std::nullopt}));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : api::DocGetResult{};
  }
  // A string value whose compact JSON is exactly `bytes` long (its two quotes included).
  static json::Value sized(size_t bytes) { return json::Value(std::string(bytes - 2, 'x')); }
};

// A write must name the current version and raises it by one: naming 1 at version 0 is a conflict,
// naming 0 gives version 1, and naming 0 again is a conflict.
TEST_F(Docs, VersionsGoUpOneAtATime) {
  EXPECT_EQ(get("plan"), (api::DocGetResult{json::Value(), 0}));
  const RpcError at1_not0 =
      RpcError::app("conflict", "document plan is at version 1, not 0", "read doc.get and retry with its version");
  const RpcError at0_not1 =
      RpcError::app("conflict", "document plan is at version 0, not 1", "read doc.get and retry with its version");
  auto first = set("plan", json::Value("a"), 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), at0_not1);
  auto ok = set("plan", json::Value("a"), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 1u);
  auto stale = set("plan", json::Value("b"), 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), at1_not0);
  EXPECT_EQ(get("plan"), (api::DocGetResult{json::Value("a"), 1}));
  // Null deletes the value, keeps the name and counts as a write.
  auto deleted = set("plan", json::Value(), 1);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->version, 2u);
  EXPECT_EQ(get("plan"), (api::DocGetResult{json::Value(), 2}));
  // The deleted document is still in the file, with its version, so a restart has what it needs to
  // go on counting from 2.
  EXPECT_EQ(*platform::read_file(path(), 1 << 20), R"({"plan":{"value":null,"version":2}})");
}

TEST_F(Docs, FileKeepsNamesInByteOrder) {
  // Written in the reverse of the order expected in the file.
  ASSERT_TRUE(set("zeta", json::Value(1), 0));
  ASSERT_TRUE(set("alpha", json::Value(true), 0));
  EXPECT_EQ(*platform::read_file(path(), 1 << 20),
            R"({"alpha":{"value":true,"version":1},"zeta":{"value":1,"version":1}})");
}

// The bound is inclusive: 1024 * 1024 = 1048576 bytes pass and one more is refused. The two quotes
// count, so the longest string holds 1048574 characters.
TEST_F(Docs, SizeBoundIsOneMebibyteOfCompactJson) {
  struct Case {
    size_t bytes;
    bool accepted;
  };
  for (const Case& c : {Case{1048576, true}, Case{1048577, false}}) {
    SCOPED_TRACE(c.bytes);
    // Read afresh for each case, so that a refusal can only come from the size and not from a
    // stale version.
    const uint64_t at = get("big").version;
    auto r = set("big", sized(c.bytes), at);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), RpcError::invalid_params("document exceeds 1 MiB of JSON"));
    }
    EXPECT_EQ(get("big").version, at + (c.accepted ? 1 : 0));
  }
}

TEST_F(Docs, AtMostSoManyNamesAndADeletedDocumentKeepsItsName) {
  {
    // Fills the map directly, without a handler call and a save for each entry. The block releases
    // the lock before the handlers run.
    auto s = rt->lock();
    for (size_t i = 0; i < kMaxDocuments; ++i) s->docs["doc-" + std::to_string(i)] = {json::Value(1), 1};
  }
  const RpcError full = RpcError::invalid_params("too many documents: at most 1024, and a deleted one keeps its name");
  struct Case {
    std::string name;
    json::Value value;
    uint64_t version;
    bool accepted;
  };
  // The cases share one store, so their order matters. At the limit, existing names can still be
  // changed or deleted; the last case shows that deleting doc-6 freed no place, and that even a
  // null needs one under a new name.
  const Case cases[] = {
      {"one-more", json::Value(1), 0, false},
      {"doc-5", json::Value("changed"), 1, true},
      {"doc-6", json::Value(), 1, true},
      {"one-more", json::Value(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set(c.name, c.value, c.version);
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), full);
    }
    EXPECT_EQ(get(c.name).version, c.version + (c.accepted ? 1 : 0));
  }
  EXPECT_EQ(rt->lock()->docs.size(), kMaxDocuments);
}

TEST_F(Docs, AllDocumentsTogetherStayWithinTheirBound) {
  {
    auto s = rt->lock();
    // 63 documents of the largest size, which leaves a little under 1 MiB for "fill". Two-digit
    // numbers keep the names equally long.
    for (int i = 10; i < 73; ++i) s->docs["big-" + std::to_string(i)] = {sized(kMaxDocumentBytes), 1};
  }
  // The value that brings docs.json to exactly the bound.
  const size_t room = kMaxDocumentsBytes -
                      runtime::serialize_docs_with(rt->lock()->docs, "fill", {sized(2), 1}).size() + 2;
  // If `room` broke the bound on a single document, the refusals below would come from that rule
  // instead of the total.
  ASSERT_LE(room, kMaxDocumentBytes);
  const RpcError over = RpcError::invalid_params("documents exceed 64 MiB of JSON in all");
  struct Case {
    std::string what;
    std::string name;
    size_t bytes;
    bool accepted;
  };
  // Each case starts from what the one before left. "fill" is accepted four times and ends at
  // version 4, so its version stays one digit long, as in the text that `room` was measured on.
  const Case cases[] = {
      {"a new one that fills it", "fill", room, true},
      {"one byte more", "fill", room + 1, false},
      {"a new one past it", "tiny", 3, false},
      {"the same size", "fill", room, true},
      {"smaller", "fill", room - 10, true},
      {"back to the bound", "fill", room, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t at = get(c.name).version;
    auto r = set(c.name, sized(c.bytes), at);
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), over);
    }
    EXPECT_EQ(get(c.name).version, at + (c.accepted ? 1 : 0));
  }
  // The quotes, names and versions count towards the total too: it is the file's whole length that
  // meets the bound.
  EXPECT_EQ(platform::read_file(path(), kMaxDocumentsBytes + 1)->size(), kMaxDocumentsBytes);

  // A store already past the bound (an older core's) may still shrink, never grow.
  rt->lock()->docs["fill"].value = sized(room + 100);
  const uint64_t at = get("fill").version;
  // The total goes from 100 bytes over the bound to 50 over, which is accepted because it shrinks.
  // Going from 50 to 60 over is then refused.
  EXPECT_TRUE(set("fill", sized(room + 50), at));
  auto grown = set("fill", sized(room + 60), at + 1);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), over);
}

TEST_F(Docs, NameRuleComesFirst) {
  for (const char* name : {"Plan", "t7", "", "-x"}) {
    SCOPED_TRACE(name);
    // A stale version and an oversized value too: the name is refused before either is looked at.
    auto r = set(name, sized(1048577), 99);
    ASSERT_FALSE(r);
    // A stale version would give the kind "conflict", and the message check below rules out the
    // size refusal, so what remains is the name rule.
    EXPECT_EQ(r.error().kind, "invalid_params");
    EXPECT_NE(r.error().message, "document exceeds 1 MiB of JSON");
    auto g = call(doc_get(ctx, {name, std::nullopt}));
    ASSERT_FALSE(g);
    // Reading refuses the name with the very same error as writing.
    EXPECT_EQ(g.error(), r.error());
  }
}

TEST_F(Docs, FailedSaveChangesNothing) {
  ASSERT_TRUE(set("plan", json::Value("old"), 0));
  // Subscribed after the first write, so the queue can only hold events of the two writes that
  // fail.
  auto events = subscribe();
  // docs.json replaced by a folder: the atomic rename onto it fails.
  ASSERT_TRUE(platform::remove_file(path()));
  ASSERT_TRUE(platform::create_dir_all(path()));
  auto r = set("plan", json::Value("new"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kInternalCode);
  EXPECT_EQ(r.error().message.rfind("cannot save document: ", 0), 0u) << r.error().message;
  // A name not seen before must not stay behind in memory either; it still reads as version 0
  // below.
  auto r2 = set("other", json::Value(1), 0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(get("plan"), (api::DocGetResult{json::Value("old"), 1}));
  EXPECT_EQ(get("other"), (api::DocGetResult{json::Value(), 0}));
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(Docs, EveryWriteIsAnnouncedWithoutItsValue) {
  auto events = subscribe();
  ASSERT_TRUE(set("plan", json::Value("a"), 0));
  ASSERT_TRUE(set("plan", json::Value("b"), 1));
  auto got = drain(events);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(type_of(got[i]), "doc");
    // A document belongs to no terminal, so its event has no `terminal` member.
    EXPECT_FALSE(got[i].find("terminal"));
    EXPECT_EQ(json::write(*got[i].find("data")), R"({"name":"plan","version":)" + std::to_string(i + 1) + "}");
  }
}

}  // namespace
}  // namespace zc::server::methods
