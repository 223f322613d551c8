// Stored records written back as reports: the parser takes them back unchanged, and stored text
// that a report could not carry is left out rather than written raw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/osc7501.hpp"

namespace zc::vt::osc7501 {
namespace {

// Parses a written sequence back into the report the emulator would queue.
std::optional<StatusReport> read_back(const std::string& seq) {
  EXPECT_EQ(seq.substr(0, 7), "\x1b]7501;");
  EXPECT_EQ(seq.back(), '\x07');
  std::string out;
  std::vector<StatusReport> reports;
  handle_sequence(true, std::string_view(seq).substr(7, seq.size() - 8), 0x07, out, reports);
  if (reports.size() != 1) return std::nullopt;
  return reports[0];
}

TEST(Osc7501Write, RoundTrip) {
  struct C {
    std::string id;
    Status status;
  };
  const std::vector<C> table = {
      {"", Status{"idle"}},
      {"", Status{"working", {}, 0, "", "", ""}},
      {"", Status{"blocked", "permission", 100, "agent-1.0_x", "Title \xc3\xa9", "a message: with = and /"}},
      {"a/b/c", Status{"done", {}, {}, "", "x", ""}},
      {"t", Status{"error", {}, {}, "", "", "m"}},
      {"", Status{"working", {}, 55, "", std::string(192, 't'), std::string(2048, 'm')}},
      {"", Status{"blocked", "auth", {}, "", "ab", "abc"}},
  };
  for (const auto& c : table) {
    auto seq = write_report(c.id, c.status);
    ASSERT_TRUE(seq.has_value());
    auto back = read_back(*seq);
    ASSERT_TRUE(back.has_value()) << *seq;
    EXPECT_EQ(back->id, c.id);
    EXPECT_EQ(Status::from_report(*back), c.status) << *seq;
  }
}

TEST(Osc7501Write, UnwritableFieldsAreLeftOut) {
  struct C {
    Status status;
    Status written;
  };
  const std::vector<C> table = {
      {Status{"idle", {}, {}, "a:b\x1b[2J", "", ""}, Status{"idle"}},
      {Status{"idle", {}, {}, std::string(33, 'a'), "", ""}, Status{"idle"}},
      {Status{"idle", {}, {}, "", "bell\x07", ""}, Status{"idle"}},
      {Status{"idle", {}, {}, "", std::string(193, 't'), ""}, Status{"idle"}},
      {Status{"idle", {}, {}, "", "", "bad\xff utf8"}, Status{"idle"}},
      {Status{"idle", {}, {}, "", "", std::string(2049, 'm')}, Status{"idle"}},
      {Status{"blocked", "sleepy", 101, "", "", ""}, Status{"blocked"}},
      // Kind and progress that delivery would drop for the state are dropped there, not here.
      {Status{"idle", "auth", 5, "", "", ""}, Status{"idle"}},
  };
  for (const auto& c : table) {
    auto seq = write_report("", c.status);
    ASSERT_TRUE(seq.has_value());
    // Nothing but the introducer and the terminator is a control byte.
    const std::string body = seq->substr(1, seq->size() - 2);
    for (unsigned char ch : body) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << *seq;
    auto back = read_back(*seq);
    ASSERT_TRUE(back.has_value()) << *seq;
    EXPECT_EQ(Status::from_report(*back), c.written) << *seq;
  }
}

TEST(Osc7501Write, UnwritableRecordsAreSkipped) {
  EXPECT_FALSE(write_report("", Status{"clear"}));
  EXPECT_FALSE(write_report("", Status{"Idle"}));
  EXPECT_FALSE(write_report("", Status{"idle\x07"}));
  EXPECT_FALSE(write_report("a//b", Status{"idle"}));
  EXPECT_FALSE(write_report("a b", Status{"idle"}));
  EXPECT_FALSE(write_report(std::string(33, 'x'), Status{"idle"}));
  EXPECT_TRUE(write_report(std::string(32, 'x'), Status{"idle"}));
}

TEST(Osc7501Write, RecordsRootFirstThenById) {
  StatusRecords records;
  records["b"] = Status{"done"};
  records["a"] = Status{"working"};
  records["bad id"] = Status{"idle"};
  const std::string all = write_records(Status{"blocked"}, records);
  EXPECT_EQ(all,
            "\x1b]7501;state=blocked\x07"
            "\x1b]7501;state=working:id=a\x07"
            "\x1b]7501;state=done:id=b\x07");
  EXPECT_EQ(write_records(std::nullopt, {}), "");
}

}  // namespace
}  // namespace zc::vt::osc7501
