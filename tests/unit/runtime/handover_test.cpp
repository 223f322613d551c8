// The restart path with fake holder links: a snapshot for each terminal whose holder acknowledged
// the handover, the older file deleted for every other one, the registry saved, the links dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "runtime/lifecycle.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "screen_fixture.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;
namespace proto = holder::proto;
using test_screen::ScreenFixture;

struct Handover : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    rt->hooks.stop_wait = 200ms;
  }
  std::string snap(uint32_t id) { return "screens/" + base::format_address(id) + ".snap"; }
  void old_snapshot(uint32_t id) {
    auto e = vt::Emulator::create(80, 24);
    e.write("an old screen");
    ASSERT_TRUE(write_snapshot_file(dir.path(), id, *e.snapshot()));
  }
  std::optional<std::string> saved_text(uint32_t id) { return saved_screen_text(dir.path(), dir / "config.toml", id); }
  void out(uint32_t id, std::string_view bytes) {
    auto s = rt->lock();
    handle_output(*rt, *s, id, bytes);
  }
  // A link whose holder never answers the stop; its notice is awaited until the stop gives up.
  QueueSender<std::monostate> silent_link(const std::string& instance) {
    auto rx = add_link(instance);
    auto [closed_tx, closed_rx] = queue<std::monostate>();
    auto s = rt->lock();
    HolderLink& l = s->holders.back();
    l.closed_wait.emplace(std::move(closed_rx));
    silent_frames.push_back(std::move(rx));
    return closed_tx;
  }
  std::vector<QueueReceiver<std::string>> silent_frames;
};

TEST_F(Handover, OnlyAcknowledgedHoldersLeaveScreensBehind) {
  const uint32_t acked = add("h1");
  const uint32_t by_registry = add(std::nullopt);
  rt->lock()->registry.holder = "h1";
  const uint32_t silent = add("h2");
  const uint32_t unlinked = add("h3");
  const uint32_t ended = add("h1", 80, 24, false);
  auto keep_silent_open = silent_link("h2");
  for (uint32_t id : {acked, silent, unlinked, ended, by_registry}) old_snapshot(id);
  out(acked, "the screen\r\nas it is\x1b]2;half a ti");
  out(by_registry, "mine too");
  out(silent, "in flight");

  // h1's reader takes the link out when the holder acknowledges, after the stop word.
  std::thread holder([&] {
    auto word = link_rx.receive_blocking(Clock::now() + 20s);
    ASSERT_EQ(word.first, Got::Value);
    EXPECT_EQ(*word.second, proto::encode_stop(false));
    auto s = rt->lock();
    std::erase_if(s->holders, [](const HolderLink& l) { return l.instance == "h1"; });
  });
  hand_over(rt);
  holder.join();

  EXPECT_EQ(saved_text(acked), "the screen\nas it is");
  EXPECT_EQ(saved_text(by_registry), "mine too");
  EXPECT_FALSE(dir.exists(snap(silent))) << "output may be in flight: no screen may come back as exact";
  EXPECT_FALSE(dir.exists(snap(unlinked)));
  EXPECT_EQ(saved_text(ended), "an old screen") << "a terminal without an emulator keeps its file";

  // The relay's held-back bytes went into the emulator first: the saved parser is mid-title.
  auto bytes = test::read_file(dir / snap(acked));
  auto restored = vt::Emulator::from_snapshot(bytes);
  ASSERT_TRUE(restored);
  restored->write("tle\x07");
  EXPECT_EQ(restored->title(), "half a title");

  auto s = rt->lock();
  EXPECT_TRUE(s->holders.empty());
  EXPECT_EQ(load_registry(dir / "terminals.json")->terminals.size(), 5u);
  for (auto& rx : silent_frames) EXPECT_EQ(*rx.try_receive(), proto::encode_stop(false));
}

// The screens are written as one batch: a file that cannot be made, or cannot take its place,
// costs that screen alone (its older file goes, as it must not come back as exact), and nothing
// of it stays behind as a temporary file.
TEST_F(Handover, AFailedFileCostsOnlyItsOwnScreen) {
  const uint32_t unmade = add("h1");
  const uint32_t unplaced = add("h1");
  const uint32_t first = add("h1");
  const uint32_t second = add("h1");
  for (uint32_t id : {unmade, unplaced, first, second}) old_snapshot(id);
  for (uint32_t id : {unmade, unplaced, first, second}) out(id, "new screen of " + base::format_address(id));
  const std::string unmade_tmp = "screens/" + base::format_address(unmade) + ".tmp";
  const std::string unplaced_tmp = "screens/" + base::format_address(unplaced) + ".tmp";
  // Folders where the temporary file is made and where the written one is renamed to.
  std::filesystem::create_directory(dir / unmade_tmp);
  std::filesystem::remove(dir / snap(unplaced));
  dir.write(snap(unplaced) + "/keeps-the-folder-full", "");

  // The holder acknowledges the stop: its link goes, and then the wait for it ends.
  rt->hooks.stop_wait = 20s;
  auto [closed_tx, closed_rx] = queue<std::monostate>();
  rt->lock()->holders.front().closed_wait.emplace(std::move(closed_rx));
  std::thread holder([&, closed = std::move(closed_tx)]() mutable {
    auto word = link_rx.receive_blocking(Clock::now() + 20s);
    ASSERT_EQ(word.first, Got::Value);
    EXPECT_EQ(*word.second, proto::encode_stop(false));
    {
      auto s = rt->lock();
      std::erase_if(s->holders, [](const HolderLink& l) { return l.instance == "h1"; });
    }
    closed.send(std::monostate{});
  });
  testing::internal::CaptureStderr();
  hand_over(rt);
  const std::string err = testing::internal::GetCapturedStderr();
  holder.join();

  EXPECT_EQ(saved_text(first), "new screen of " + base::format_address(first));
  EXPECT_EQ(saved_text(second), "new screen of " + base::format_address(second));
  EXPECT_FALSE(dir.exists(snap(unmade))) << "an older screen would come back as if it were exact";
  EXPECT_FALSE(saved_text(unplaced));
  // Only what the test put there and the two good files.
  std::set<std::string> left = {snap(first), snap(second), unmade_tmp, snap(unplaced)};
  std::string expected;
  for (const std::string& name : left) expected += (expected.empty() ? "" : " ") + name.substr(sizeof "screens/" - 1);
  EXPECT_EQ(dir.listing("screens"), expected);
  EXPECT_FALSE(dir.exists(unplaced_tmp));
  for (uint32_t id : {unmade, unplaced})
    EXPECT_NE(err.find("core: cannot save screen of " + base::format_address(id) + ": "), std::string::npos) << err;
  for (uint32_t id : {first, second})
    EXPECT_EQ(err.find("core: cannot save screen of " + base::format_address(id) + ":"), std::string::npos) << err;
}

// Each screen file says where its screen stands in the program's output when the core knows it:
// the holder, the program and the count of output bytes the emulator took in.
TEST_F(Handover, AScreenIsMarkedWithWhereItStandsInItsProgramsOutput) {
  const uint32_t counted = add("h1");
  const uint32_t uncounted = add("h1");
  const uint32_t starting = add("h1");  // no program yet
  {
    auto s = rt->lock();
    s->registry.terminals.at(counted).pid = 321;
    s->registry.terminals.at(uncounted).pid = 322;
    s->lives[counted].output_at = 1000;
    s->lives[starting].output_at = 0;
  }
  for (uint32_t id : {counted, uncounted, starting}) out(id, "screen of " + base::format_address(id));
  // The holder acknowledges the stop: its link goes, and then the wait for it ends.
  rt->hooks.stop_wait = 20s;
  auto [closed_tx, closed_rx] = queue<std::monostate>();
  rt->lock()->holders.front().closed_wait.emplace(std::move(closed_rx));
  std::thread holder([&, closed = std::move(closed_tx)]() mutable {
    auto word = link_rx.receive_blocking(Clock::now() + 20s);
    ASSERT_EQ(word.first, Got::Value);
    {
      auto s = rt->lock();
      std::erase_if(s->holders, [](const HolderLink& l) { return l.instance == "h1"; });
    }
    closed.send(std::monostate{});
  });
  hand_over(rt);
  holder.join();

  const std::string file = test::read_file(dir / snap(counted));
  EXPECT_EQ(screen_mark(file), (ScreenMark{"h1", 321, 1000 + ("screen of " + base::format_address(counted)).size()}));
  for (uint32_t id : {uncounted, starting}) {
    EXPECT_FALSE(screen_mark(test::read_file(dir / snap(id)))) << id;
    EXPECT_EQ(saved_text(id), "screen of " + base::format_address(id));
  }
  EXPECT_EQ(saved_text(counted), "screen of " + base::format_address(counted));
}

TEST_F(Handover, WithoutHoldersNothingIsSavedAsExact) {
  const uint32_t id = add("h1");
  old_snapshot(id);
  rt->lock()->holders.clear();
  hand_over(rt);
  EXPECT_FALSE(dir.exists(snap(id)));
  EXPECT_TRUE(dir.exists("terminals.json"));
}

}  // namespace
}  // namespace zc::runtime
