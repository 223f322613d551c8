// A real `zc hold` tells a core that reads them how much input waits for each program (InputHeld
// frames), and an older core, which knows no such frame, is sent none: driven by a fake core.
#include <fstream>

#include "e2e/holder_fake_core.hpp"

namespace zc::test::holder {
namespace {

constexpr uint8_t kInputHeld = 109;
constexpr uint64_t kHeldMiB = 1u << 20;

// A program that reads nothing until `go` exists, then copies its input to `out` byte for byte.
std::vector<std::string> late_reader_argv(const std::string& go, const std::string& out) {
  return {"sh", "-c", "stty raw -echo; echo ready; while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + out};
}

bool is_report(const Frame& f) { return f.kind == kInputHeld && f.id == 1; }

TEST(HolderInput, ReportsWhatWaitsOnlyToACoreThatReadsThem) {
  for (const int version : {2, 3}) {
    SCOPED_TRACE("a core of version " + std::to_string(version));
    Env env;
    Holder h(env);
    const std::string scope = new_scope();
    auto core = h.core();
    auto greeting = core->greet(version);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(u64_of(greeting->welcome, "version"), version >= 3 ? 3u : 1u);
    const std::string go = (env.root() / "go").string();
    const std::string out = (env.root() / "out").string();
    core->spawn(1, late_reader_argv(go, out), "/", h.program_env(scope));
    ASSERT_GT(u64_of(core->until_kind(kSpawned, 1)->json(), "pid"), 0u);
    ASSERT_TRUE(core->output_has(1, "ready"));
    core->spawn(2, {"cat"}, "/", h.program_env(scope));
    ASSERT_TRUE(core->until_kind(kSpawned, 2));

    const std::string input = std::string(3 * kHeldMiB, 'a') + std::string(kHeldMiB, 'b');
    core->send(kInput, 1, input.substr(0, 3 * kHeldMiB));
    core->send(kInput, 1, input.substr(3 * kHeldMiB));
    // The echo of the other terminal comes after any report on the frames sent before it.
    core->send(kInput, 2, "barrier\n");
    ASSERT_TRUE(core->output_has(2, "barrier"));
    std::vector<Frame> reports;
    for (const Frame& f : core->seen)
      if (is_report(f)) reports.push_back(f);
    if (version < 3) {
      EXPECT_TRUE(reports.empty()) << "a core that knows no InputHeld frame is sent one";
    } else {
      // One report per Input frame: all it took from the link, and what waits (the pty took what
      // its own buffers hold, under a MiB).
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(u64_of(reports[1].json(), "received"), 4 * kHeldMiB);
      const uint64_t held = u64_of(reports[1].json(), "held");
      EXPECT_LE(held, 4 * kHeldMiB);
      EXPECT_GE(held, 3 * kHeldMiB);
      // A core that takes the link over hears in the greeting what waits, and counts from nothing.
      core = h.core();
      auto again = core->greet(version);
      ASSERT_TRUE(again);
      const json::Value* terms = again->welcome.find("terminals");
      ASSERT_TRUE(terms && terms->is_array());
      uint64_t greeted = 0;
      for (const json::Value& t : terms->as_array())
        if (u64_of(t, "id") == 1) greeted = u64_of(t, "input_held");
      EXPECT_GE(greeted, 3 * kHeldMiB);
      EXPECT_LE(greeted, 4 * kHeldMiB);
      core->send(kInput, 1, "c");
      auto first = core->until([](const Frame& f) { return is_report(f); });
      ASSERT_TRUE(first);
      EXPECT_EQ(u64_of(first->json(), "received"), 1u);
    }

    // Once the program reads, everything arrives in order, and a core that reads reports hears
    // that nothing waits any more.
    std::ofstream(go).put('\n');
    const std::string expected = input + (version >= 3 ? "c" : "");
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = read_file(out).value_or("")).size() >= expected.size(); }, 60s))
        << got.size() << " bytes";
    EXPECT_TRUE(got == expected) << got.size() << " bytes";
    if (version >= 3) {
      auto drained = core->until([](const Frame& f) { return is_report(f) && u64_of(f.json(), "held") == 0; }, 30s);
      EXPECT_TRUE(drained) << "no report that the input drained";
    } else {
      core->send(kInput, 2, "end\n");
      ASSERT_TRUE(core->output_has(2, "end"));
      for (const Frame& f : core->seen) EXPECT_NE(f.kind, kInputHeld);
    }
  }
}

}  // namespace
}  // namespace zc::test::holder
