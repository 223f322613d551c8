// Screens across a core restart with real holders: after a handover a new runtime puts each
// screen back exactly; after the core dies (a core in a child process killed with SIGKILL) it
// rebuilds it from the holder's tail and says so.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/address.hpp"
#include "e2e/runtime_harness.hpp"
#include "run/launch.hpp"
#include "runtime/links.hpp"
#include "runtime/live.hpp"
#include "runtime/load.hpp"
#include "runtime/saved_screen.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCoreId = "c0ffee00c0ffee00c0ffee00c0ffee00";
constexpr const char* kChildVar = "ZC_TEST_SCREEN_CORE_CHILD";
constexpr const char* kReady = "core-child-ready";

// Coloured numbered lines, more than the screen holds, a title, then the program waits.
const char* kProgram =
    "i=0; while [ $i -lt 200 ]; do printf '\\033[3%dmline %d \\033[1mbold\\033[0m\\n' $((i%8)) $i; i=$((i+1)); done;"
    " printf '\\033]2;restart me\\007\\033[7mlast\\033[0m'; exec sleep 1000";

api::RunParams program_params() {
  api::RunParams p;
  p.argv = {"sh", "-c", kProgram};
  p.size = api::InitialSize{90, 30};
  p.no_parent = true;
  return p;
}

// The launched terminal's id once its program has printed everything.
std::optional<uint32_t> launch_and_wait(const std::shared_ptr<runtime::Runtime>& rt, asio::io_context& io) {
  auto fut = asio::co_spawn(io, run::launch(rt, program_params()), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) return std::nullopt;
  auto t = fut.get();
  if (!t) {
    ADD_FAILURE() << "launch: " << t.error().message;
    return std::nullopt;
  }
  const uint32_t id = *base::parse_address(t->address);
  const bool printed = eventually(
      [&] {
        auto s = rt->lock();
        const vt::Emulator* e = runtime::emulator_of(*s, id);
        return e && e->plain_text().ends_with("last");
      },
      30s);
  if (!printed) return std::nullopt;
  return id;
}

struct Screen {
  std::string text;
  std::vector<std::string> lines;
  int row = 0, col = 0;
};
std::optional<Screen> screen_of(runtime::Runtime& rt, uint32_t id) {
  auto s = rt.lock();
  const vt::Emulator* e = runtime::emulator_of(*s, id);
  if (!e) return std::nullopt;
  return Screen{e->plain_text(), e->screen_lines(), e->cursor().row, e->cursor().col};
}

// Holders wait this long for a new core before starting one themselves; these tests start it.
struct NoCoreStarts {
  NoCoreStarts() { ::setenv("ZC_HOLDER_GRACE_MS", "600000", 1); }
  ~NoCoreStarts() { ::unsetenv("ZC_HOLDER_GRACE_MS"); }
};

// The state folder's runtime as the next core builds it.
std::shared_ptr<runtime::Runtime> next_core(const settings::paths::Paths& paths) {
  auto rt = runtime::load(paths, kCoreId, "test");
  if (!rt) {
    ADD_FAILURE() << "load: " << rt.error().message;
    return nullptr;
  }
  return *rt;
}

TEST(ScreenRestart, AfterAHandoverTheNextCoreRestoresTheScreenExactly) {
  NoCoreStarts no_core_starts;
  RuntimeHarness h;
  auto id = launch_and_wait(h.rt, h.io);
  ASSERT_TRUE(id);
  auto before = screen_of(*h.rt, *id);
  ASSERT_TRUE(before);
  const uint32_t pid = *h.rt->lock()->registry.terminals.at(*id).pid;

  runtime::hand_over(h.rt);
  EXPECT_TRUE(h.rt->lock()->holders.empty());
  EXPECT_TRUE(std::filesystem::exists(runtime::screen_snapshot_path(h.rt->paths.state_dir, *id)));

  const settings::paths::Paths paths = h.rt->paths;
  h.rt.reset();
  h.rt = next_core(paths);
  ASSERT_TRUE(h.rt);
  auto s = h.rt->lock();
  const runtime::Terminal& t = s->registry.terminals.at(*id);
  EXPECT_TRUE(t.live());
  EXPECT_EQ(t.screen, runtime::Screen::Exact);
  EXPECT_EQ(t.pid, pid);
  EXPECT_EQ(t.title, "restart me");
  const vt::Emulator& e = s->lives[*id].emulator.value();
  EXPECT_EQ(e.plain_text(), before->text);
  EXPECT_EQ(e.screen_lines(), before->lines);
  EXPECT_EQ(e.cursor().row, before->row);
  EXPECT_EQ(e.cursor().col, before->col);
}

// Plays the first core in a child process: launches the program, says so, and waits to be killed.
TEST(ScreenRestart, DISABLED_CoreChild) {
  if (!std::getenv(kChildVar)) GTEST_SKIP();
  runtime::set_executable_path(zc_binary());
  zc::holder::proto::init_build_text(zc_binary());
  auto paths = settings::paths::resolve_from(settings::paths::current_inputs());
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->create_dirs());
  auto rt = runtime::make_runtime(*paths, kCoreId, "test");
  ASSERT_TRUE(rt);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  io_thread.detach();
  auto id = launch_and_wait(*rt, io);
  ASSERT_TRUE(id);
  ASSERT_TRUE(runtime::await_persisted_blocking(**rt));
  std::printf("%s\n", kReady);
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
  std::_Exit(1);
}

bool wait_for_line(int fd, const std::string& line, std::chrono::milliseconds limit) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(line) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(ScreenRestart, AfterTheCoreDiesTheNextCoreReplaysTheTailInexactly) {
  NoCoreStarts no_core_starts;
  RuntimeHarness h;
  const settings::paths::Paths paths = h.rt->paths;
  h.rt.reset();

  h.env.set(kChildVar, "1");
  h.env.set("ZC_HOLDER_GRACE_MS", "600000");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  Child core = h.env.spawn({self, "--gtest_filter=ScreenRestart.DISABLED_CoreChild", "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(wait_for_line(core.out, kReady, 60s)) << "the first core did not get its program running";
  ::kill(core.pid, SIGKILL);
  EXPECT_EQ(h.env.wait(core.pid), -1);

  // A screen file of an earlier handover must not pass for this one.
  auto registry = runtime::load_registry(paths.state_dir + "/terminals.json");
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->terminals.size(), 1u);
  const uint32_t id = registry->terminals.begin()->first;
  auto old = vt::Emulator::create(90, 30);
  old.write("an old screen");
  ASSERT_TRUE(runtime::write_snapshot_file(paths.state_dir, id, *old.snapshot()));

  // Whether or not the holder has noticed its core's end yet, a new link replaces a crashed one.
  h.rt = next_core(paths);
  ASSERT_TRUE(h.rt);
  auto s = h.rt->lock();
  const runtime::Terminal& t = s->registry.terminals.at(id);
  EXPECT_TRUE(t.live());
  EXPECT_EQ(t.screen, runtime::Screen::Inexact);
  EXPECT_EQ(t.title, "restart me");
  const std::string text = s->lives[id].emulator.value().plain_text();
  EXPECT_TRUE(text.ends_with("last")) << text;
  EXPECT_NE(text.find("line 199 bold"), std::string::npos) << text;
  EXPECT_EQ(text.find("an old screen"), std::string::npos);
}

}  // namespace
}  // namespace zc::test
