// What a paint says about the program besides its screen: the win32-input switch and the status
// records, re-encoded as the program would have reported them.
#include <gtest/gtest.h>

#include "runtime/terminal.hpp"
#include "runtime/viewers/paint.hpp"

namespace zc::viewers {
namespace {

vt::Status status(std::string state) {
  vt::Status s;
  s.state = std::move(state);
  return s;
}

TEST(StatusRecord, FieldsAppearOnlyWhenSetAndInTheirOrder) {
  struct Case {
    const char* name;
    std::string id;
    vt::Status st;
    std::string want;
  };
  // Title and message come out in Base64, while id, kind and app are written as they are. The two
  // lengths cover both endings: the five bytes of "build" give YnVpbGQ= with padding, the three of
  // "hi!" give aGkh without.
  vt::Status full = status("blocked");
  full.kind = "agent";
  full.progress = 7;
  full.app = "fa";
  full.title = "build";
  full.msg = "hi!";
  vt::Status zero = status("working");
  // Zero is a set value, so the record must carry progress=0; leaving progress unset, as in the
  // first case, drops the field.
  zero.progress = 0;
  zero.kind = "";
  const Case cases[] = {
      {"root, state only", "", status("idle"), "\x1b]7501;state=idle\x1b\\"},
      {"every field", "build/test", full,
       "\x1b]7501;state=blocked:id=build/test:kind=agent:progress=7:app=fa:title=YnVpbGQ=:msg=aGkh\x1b\\"},
      {"progress 0 is written, an empty kind is not", "", zero, "\x1b]7501;state=working:progress=0\x1b\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_record(c.id, c.st), c.want) << c.name;
}

TEST(StatusRecord, TheReportingProgramsExample) {
  vt::Status st = status("working");
  st.progress = 40;
  st.title = "build";
  EXPECT_EQ(status_record("", st), "\x1b]7501;state=working:progress=40:title=YnVpbGQ=\x1b\\");
}

TEST(EncodeStatusRecords, CanScreenSwitchThenRootThenRecordsInByteOrder) {
  runtime::Terminal t;
  // With no status set, the win32-input switch is still written, as off. The screen text must not
  // begin with a hex digit, or the \x18 escape in the literal would absorb it.
  EXPECT_EQ(encode_status_records(t, "SCREEN"), "\x18SCREEN\x1b[?9001l");

  t.win32_input = true;
  t.status = status("working");
  // Inserted in reverse, so insertion order cannot pass; "b" sorts before "ba", its own extension.
  t.records.emplace("ba", status("done"));
  t.records.emplace("b", status("error"));
  t.records.emplace("a", status("idle"));
  EXPECT_EQ(encode_status_records(t, "S"),
            "\x18S\x1b[?9001h"
            "\x1b]7501;state=working\x1b\\"
            "\x1b]7501;state=idle:id=a\x1b\\"
            "\x1b]7501;state=error:id=b\x1b\\"
            "\x1b]7501;state=done:id=ba\x1b\\");
}

}  // namespace
}  // namespace zc::viewers
