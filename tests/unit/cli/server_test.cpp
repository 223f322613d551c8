/*
 * Runs server status objects through status_line, which makes one line of the core's name and
 * short id, the pid and the uptime, and still gives a full line when members are missing or of the
 * wrong type.
 */
#include "cli/server.hpp"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

TEST(Server, StatusLine) {
  struct Case {
    std::string status;
    std::string line;
  } cases[] = {
      {R"({"core":{"name":"box","id":"0123456789abcdef"},"pid":4242,"uptime_ms":61000})",
       "core box (01234567) running, pid 4242, up 61s"},
      {R"({"core":{"name":"box","id":"abcd"},"pid":1,"uptime_ms":999})", "core box (abcd) running, pid 1, up 0s"},
      {R"({"core":{"name":"box","id":"12345678"},"pid":1,"uptime_ms":1000})", "core box (12345678) running, pid 1, up 1s"},
      // A cut inside a character would break it: the id stays whole.
      {R"({"core":{"name":"b","id":"1234567\u00e9x"},"pid":1,"uptime_ms":0})",
       "core b (1234567\xC3\xA9x) running, pid 1, up 0s"},
      {R"({"core":{"name":"b","id":"123456\u00e9x"},"pid":1,"uptime_ms":0})", "core b (123456\xC3\xA9) running, pid 1, up 0s"},
      {R"({"core":{"name":5},"pid":"p","uptime_ms":-5})", "core ? (?) running, pid \"p\", up 0s"},
      {R"({"uptime_ms":1.5e3})", "core ? (?) running, pid null, up 0s"},
      {R"(7)", "core ? (?) running, pid null, up 0s"},
      // Control characters show as U+FFFD; the id is cut before that.
      {R"({"core":{"name":"b\u001b[31mx\u009b","id":"\u0007bcdefghij"},"pid":1,"uptime_ms":0})",
       "core b\uFFFD[31mx\uFFFD (\uFFFDbcdefgh) running, pid 1, up 0s"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.status);
    ASSERT_TRUE(v) << c.status;
    EXPECT_EQ(status_line(*v), c.line) << c.status;
  }
}

}  // namespace
}  // namespace zc::cli
