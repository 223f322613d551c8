#include "cli/events.hpp"

#include <gtest/gtest.h>

#include "cli/picker/rows.hpp"
#include "cli/print/terminal.hpp"

namespace zc::cli {
namespace {

TEST(EventText, OneLinePerEventOrMissed) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      // Terminal padded to six characters, type to ten; the data compact.
      {R"({"jsonrpc":"2.0","method":"event","params":{"type":"status","terminal":"t3","data":{"a": [1, 2]}}})",
       "t3     status     {\"a\":[1,2]}"},
      // Longer values are printed whole; spaces are only added.
      {R"({"method":"event","params":{"type":"terminal_exited","terminal":"build/t12","data":null}})",
       "build/t12 terminal_exited null"},
      // Widths count characters, not bytes.
      {R"({"method":"event","params":{"type":"naïve","terminal":"été"}})", "été    naïve      null"},
      {R"({"method":"event","params":{"type":7,"terminal":null}})", "?      ?          null"},
      {R"({"method":"event","params":{"type":"doc","terminal":"t1","data":{"name":"notes","version":4}}})",
       "notes  doc  version 4"},
      {R"({"method":"event","params":{"type":"doc","machine":"kestrel","data":{"name":"notes","version":4}}})",
       "kestrel/notes  doc  version 4"},
      {R"({"method":"event","params":{"type":"doc","machine":5,"data":{}}})", "?  doc  version null"},
      {R"({"method":"missed","params":{"terminals":[{},{},{},{},{}]}})",
       "[missed some events; 5 terminals now]"},
      {R"({"method":"missed","params":{"terminals":{}}})", "[missed some events; 0 terminals now]"},
      {R"({"method":"heartbeat","params":{"seq":3}})", std::nullopt},
      {R"({"method":"event")", std::nullopt},
      {"[1,2]", std::nullopt},
      // Control characters from the core, escaped in JSON or not, show as U+FFFD.
      {"{\"method\":\"event\",\"params\":{\"type\":\"st\\u001b[2Jx\",\"terminal\":\"t\\u0007\",\"data\":"
       "{\"label\":\"a\\u009b2Jb\\u007f\"}}}",
       "t\uFFFD     st\uFFFD[2Jx    {\"label\":\"a\uFFFD2Jb\uFFFD\"}"},
      {"{\"method\":\"event\",\"params\":{\"type\":\"doc\",\"machine\":\"b\\u001bx\",\"data\":{\"name\":\"n\\r\","
       "\"version\":1}}}",
       "b\uFFFDx/n\uFFFD  doc  version 1"},
      {"{\"method\":\"event\",\"params\":{\"type\":\"status\",\"terminal\":\"t1\",\"data\":{\"t\":\"a\\nb\"}}}",
       "t1     status     {\"t\":\"a\\nb\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_text(c.line), c.want) << c.line;
}

TEST(EventsHead, TheResultForProgramsTheListingForPeople) {
  auto result = json::parse(R"({"seq":9,"terminals":[],"channel":null})");
  ASSERT_TRUE(result);
  EXPECT_EQ(events_head(*result, true, picker::kUnlimited), R"({"channel":null,"seq":9,"terminals":[]})");
  // The same text as a list answer that has these terminals and nothing else.
  auto listing = json::parse(R"({"terminals":[]})");
  EXPECT_EQ(events_head(*result, false, picker::kUnlimited), print_ls(*listing, picker::kUnlimited));
  EXPECT_FALSE(events_head(*result, false, picker::kUnlimited).empty());
}

}  // namespace
}  // namespace zc::cli
