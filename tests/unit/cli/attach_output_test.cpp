// The attach output thread: what reaches the person's terminal, what is credited back, and how the
// stream's end is recorded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli/attach/keys.hpp"
#include "cli/attach/output_thread.hpp"
#include "platform/fd.hpp"

namespace zc::cli::attach {
namespace {

// Runs each input through filter_output, which edits the string in place. The second argument,
// true here, stands for a console and turns on the added focus switch. That switch goes at the end
// of the whole chunk, not beside the one it answers: in the focus-off row the "z" stays between
// the two.
TEST(AttachOutputFilter, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"untouched", "hello\x1b[1m", "hello\x1b[1m"},
      {"win32 input mode on removed", "A\x1b[?9001hB", "AB"},
      {"both switches, several times", "\x1b[?9001l\x1b[?9001hx\x1b[?9001h\x1b[?9001l", "x"},
      // Removing one switch can join the halves of another; the search starts again from the front.
      {"nested", "\x1b[?9001\x1b[?9001hh", ""},
      {"focus off answered with on", "\x1b[?1004lz", "\x1b[?1004lz\x1b[?1004h"},
      {"focus on alone untouched", "\x1b[?1004h", "\x1b[?1004h"},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    filter_output(p, true);
    EXPECT_EQ(p, c.out) << c.name;
  }
}

// Into a pipe or a file the session adds nothing of its own: a program's focus switch stays as it
// was sent, and only the win32-input-mode switches still go.
TEST(AttachOutputFilter, NoFocusSwitchIsAddedOutsideAConsole) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[?1004lz", "\x1b[?1004lz"},
      {"\x1b[?1004h", "\x1b[?1004h"},
      {"a\x1b[?9001hb\x1b[?1004l", "ab\x1b[?1004l"},
  };
  for (const auto& [in, out] : cases) {
    std::string p = in;
    filter_output(p, false);
    EXPECT_EQ(p, out);
  }
}

// A core's end of the connection: frames go in, CREDIT frames come back.
struct Link {
  // The two ends of one socket pair. Both stay open for the life of the Link, so a reader on one
  // end sees the end of data only after an explicit shutdown of the other.
  platform::Socket client;
  platform::Socket core;
  Link() {
    int sv[2];
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed socketpair
    // is only recorded and the test goes on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = platform::Socket(platform::Fd(sv[0]));
    core = platform::Socket(platform::Fd(sv[1]));
  }
  // The ASSERT here leaves only this method on failure, not the calling test. Frames are queued in
  // the socket before run_thread starts reading, so they must fit its buffer.
  void send(uint32_t channel, wire::FrameKind kind, std::string_view payload) {
    ASSERT_TRUE(platform::pipe_write_all(core, wire::encode_frame(channel, kind, payload)));
  }
};

struct Seen {
  std::vector<std::string> shown;
  std::optional<json::Value> close;
  std::vector<wire::Frame> credits;
};

// Calls output_thread on the test's own thread, so it returns only once the stream has ended, and
// all frames must be queued beforehand. Credits are collected afterwards from the core's end. That
// needs the shutdown of the client's write side, or the read loop would wait for more frames.
Seen run_thread(Link& link, std::vector<wire::Frame> pending, uint32_t channel, bool console = true) {
  Seen r;
  wire::FrameWriter writer(link.client);
  CloseSlot slot;
  std::atomic<bool> ended{false};
  // The callback copies each view into a string, so the text outlives the buffer it came from.
  output_thread(std::move(pending), wire::FrameReader(link.client), channel,
                OutputShared{writer, slot, ended, [&](std::string_view b) { r.shown.emplace_back(b); }, console});
  EXPECT_TRUE(ended.load());
  r.close = slot.value;
  ::shutdown(link.client.fd(), SHUT_WR);
  wire::FrameReader back(link.core);
  while (auto f = back.read_frame()) r.credits.push_back(std::move(*f));
  return r;
}

TEST(AttachOutputThread, PendingFirstThenTheStreamCreditedAsReceived) {
  Link link;
  std::vector<wire::Frame> pending = {
      {.channel = 3, .kind = 0, .payload = "paint"},
      {.channel = 5, .kind = 0, .payload = "other stream"},
  };
  // Ten bytes arrive: "A", the eight-byte switch and "B". Two are shown, but all ten are credited.
  link.send(3, wire::FrameKind::DATA, "A\x1b[?9001hB");
  link.send(5, wire::FrameKind::DATA, "not ours");
  // A frame of another kind on our own channel is neither shown nor credited.
  link.send(3, wire::FrameKind::RESIZE, wire::size_payload(10, 10));
  link.send(3, wire::FrameKind::DATA, "\x1b[?1004l");
  link.send(3, wire::FrameKind::CLOSE, R"({"reason":"killed"})");
  link.send(3, wire::FrameKind::DATA, "after the close");
  Seen r = run_thread(link, std::move(pending), 3);

  EXPECT_EQ(r.shown, (std::vector<std::string>{"paint", "AB", "\x1b[?1004l\x1b[?1004h"}));
  std::vector<uint32_t> credited;
  for (const auto& f : r.credits) {
    EXPECT_EQ(f.channel, 3u);
    EXPECT_EQ(f.kind, static_cast<uint8_t>(wire::FrameKind::CREDIT));
    credited.push_back(*wire::read_credit_payload(f.payload));
  }
  // Credits count bytes as received, before filtering: 5 for "paint", 10 for the chunk with the
  // switch, and 8 for the focus switch, though 16 bytes were shown for that one. Nothing is
  // credited for channel 5.
  EXPECT_EQ(credited, (std::vector<uint32_t>{5, 10, 8}));
  ASSERT_TRUE(r.close);
  EXPECT_EQ(r.close->find("reason")->as_string(), "killed");
}

TEST(AttachOutputThread, AStreamIntoAPipeGetsNoFocusSwitchOfItsOwn) {
  Link link;
  link.send(2, wire::FrameKind::DATA, "\x1b[?1004l");
  link.send(2, wire::FrameKind::DATA, "after\x1b[?9001h");
  link.send(2, wire::FrameKind::CLOSE, "");
  Seen r = run_thread(link, {}, 2, false);
  EXPECT_EQ(r.shown, (std::vector<std::string>{"\x1b[?1004l", "after"}));
}

TEST(AttachOutputThread, CloseInThePendingFramesEndsAtOnce) {
  Link link;
  // Stays unread in the socket, because the CLOSE among the pending frames ends the thread before
  // it turns to the connection.
  link.send(1, wire::FrameKind::DATA, "never read");
  std::vector<wire::Frame> pending = {{.channel = 1, .kind = 2, .payload = R"({"reason":"exited"})"}};
  Seen r = run_thread(link, std::move(pending), 1);
  EXPECT_TRUE(r.shown.empty());
  ASSERT_TRUE(r.close);
  EXPECT_EQ(r.close->find("reason")->as_string(), "exited");
}

TEST(AttachOutputThread, TheEndsThatLeaveNoPayload) {
  struct Case {
    std::string name;
    std::string last;  // raw bytes the core sends last
  };
  const Case cases[] = {
      {"empty CLOSE", wire::encode_frame(1, wire::FrameKind::CLOSE, "")},
      {"CLOSE not JSON", wire::encode_frame(1, wire::FrameKind::CLOSE, "{nope")},
      {"connection ends", ""},
      {"connection ends inside a frame", wire::encode_frame(1, wire::FrameKind::DATA, "cut").substr(0, 10)},
  };
  for (const auto& c : cases) {
    Link link;
    link.send(1, wire::FrameKind::DATA, "x");
    // An empty string adds no bytes, so in that row the connection ends cleanly between two
    // frames.
    ASSERT_TRUE(platform::pipe_write_all(link.core, c.last));
    ::shutdown(link.core.fd(), SHUT_WR);
    Seen r = run_thread(link, {}, 1);
    // The "x" sent first is still shown, and nothing of the cut frame's payload reaches the
    // terminal.
    EXPECT_EQ(r.shown, std::vector<std::string>{"x"}) << c.name;
    EXPECT_FALSE(r.close) << c.name;
  }
}

}  // namespace
}  // namespace zc::cli::attach
