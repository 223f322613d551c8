// The output of a framed connection as the writer sees it: which frame goes next, how pending bytes
// are appended and trimmed, and what a client that stops reading costs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wire/output.hpp"

namespace zc::test {
namespace {

using wire::OutputState;
using wire::FrameKind;

// A frame taken apart again, so that a test can list the expected frames and compare whole
// vectors.
struct Out {
  uint32_t channel;
  FrameKind kind;
  std::string payload;
  bool operator==(const Out&) const = default;
};

// Prints the payload's size instead of its bytes, which keeps a failed comparison of large frames
// readable.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{ch " << o.channel << " kind " << int(o.kind) << " " << o.payload.size() << " bytes}";
}

// Also checks that next_frame returned exactly one frame: the announced length plus the header
// must equal the size of the string.
Out decode(const std::string& frame) {
  EXPECT_GE(frame.size(), wire::kHeaderBytes);
  wire::FrameHeader h = wire::decode_header(frame);
  EXPECT_EQ(h.length + wire::kHeaderBytes, frame.size());
  return {h.channel, static_cast<FrameKind>(h.kind), frame.substr(wire::kHeaderBytes)};
}

// Every frame the writer would write now, in order.
std::vector<Out> drain(OutputState& s) {
  // Draining changes the state: it takes pending bytes, spends credit and removes channels whose
  // CLOSE goes out. A second drain shows only what has become sendable since.
  std::vector<Out> out;
  while (auto f = wire::next_frame(s)) {
    out.push_back(decode(*f));
    // Ends the loop if next_frame never runs dry, so that such a failure shows up as a wrong list
    // and not as a hang.
    if (out.size() > 10000) break;
  }
  return out;
}

std::string data_frame(uint32_t channel, std::string_view payload) {
  return wire::encode_frame(channel, FrameKind::DATA, payload);
}

// For output that must fit under the cap. ASSERT_TRUE returns from this helper only, so the
// calling test carries on after a refusal.
void append(OutputState& s, uint32_t channel, const std::string& bytes) {
  ASSERT_TRUE(wire::queue_channel_output(s, channel, bytes));
}

// The calls are made in a different order from the one expected. Channel 3 is closed before the
// reply is queued, yet its CLOSE comes after both whole frames, since it waits in the channel's
// record and not in the frame queue.
TEST(WireOutput, WholeFramesGoFirstThenDrainedClosesThenStreams) {
  OutputState s;
  wire::open_channel(s, 1, false);
  wire::open_channel(s, 2, false);
  wire::open_channel(s, 3, false);
  append(s, 2, "abc");
  wire::close_channel(s, 3, "bye");
  wire::close_channel(s, 2, "later");  // still has bytes: its CLOSE waits for them
  wire::queue_frame(s, data_frame(0, "{\"id\":1}"));
  wire::close_channel(s, 9, "gone");  // not in the table: a whole frame at once

  EXPECT_EQ(drain(s), (std::vector<Out>{
                          {0, FrameKind::DATA, "{\"id\":1}"},
                          {9, FrameKind::CLOSE, "gone"},
                          {3, FrameKind::CLOSE, "bye"},
                          {2, FrameKind::DATA, "abc"},
                          {2, FrameKind::CLOSE, "later"},
                      }));
  // Sending the CLOSE removes the record. Channel 1 was opened but not closed, so it stays
  // although it never had output.
  EXPECT_EQ(s.channels.count(2), 0u);
  EXPECT_EQ(s.channels.count(1), 1u);
  EXPECT_EQ(s.queued_bytes, 0u);
}

// The true passed to open_channel holds the channel back. Neither bytes, RESIZE nor CLOSE may
// leave before release_channel. "paint" is missing from the final list because queue_resize
// discards the pending bytes and puts the new size at the front; "repaint" is appended after that
// and survives.
TEST(WireOutput, HeldChannelSendsNothingUntilReleased) {
  OutputState s;
  wire::open_channel(s, 1, true);
  append(s, 1, "paint");
  wire::close_channel(s, 1, "");
  EXPECT_FALSE(wire::channel_can_send(s, 1));
  EXPECT_TRUE(drain(s).empty());
  // A RESIZE at position 0 waits too.
  wire::queue_resize(s, 1, 80, 24);
  append(s, 1, "repaint");
  EXPECT_TRUE(drain(s).empty());

  wire::queue_frame(s, data_frame(0, "reply"));
  wire::release_channel(s, 1);
  EXPECT_TRUE(wire::channel_can_send(s, 1));
  EXPECT_EQ(drain(s), (std::vector<Out>{
                          {0, FrameKind::DATA, "reply"},
                          {1, FrameKind::RESIZE, wire::size_payload(80, 24)},
                          {1, FrameKind::DATA, "repaint"},
                          {1, FrameKind::CLOSE, ""},
                      }));
}

// One frame per turn, at most 16384 bytes. Channel 2 has nothing and is skipped, so the turns go
// 3, 1, 3, 1, 3. Channel 1 finishes with 20000 - 16384 = 3616 bytes and channel 3 with 40000 -
// 32768 = 7232.
TEST(WireOutput, ReadyChannelsTakeTurnsAfterTheLastServed) {
  OutputState s;
  for (uint32_t c : {1u, 2u, 3u}) wire::open_channel(s, c, false);
  append(s, 1, std::string(20000, 'a'));
  append(s, 3, std::string(40000, 'c'));
  s.last_served = 1;  // channel 3 is next, then the turn wraps to 1

  std::vector<Out> got = drain(s);
  std::vector<std::pair<uint32_t, size_t>> order;
  for (const Out& o : got) order.emplace_back(o.channel, o.payload.size());
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, size_t>>{
                       {3, 16384}, {1, 16384}, {3, 16384}, {1, 20000 - 16384}, {3, 40000 - 2 * 16384}}));
  EXPECT_EQ(s.last_served, 3u);
}

TEST(WireOutput, CreditBoundsWhatAChannelSends) {
  OutputState s;
  wire::open_channel(s, 1, false);
  // More than the initial credit, so that credit and not a lack of bytes is what stops the drain.
  append(s, 1, std::string(300000, 'x'));
  size_t sent = 0;
  for (const Out& o : drain(s)) {
    EXPECT_EQ(o.kind, FrameKind::DATA);
    EXPECT_LE(o.payload.size(), wire::MAX_DATA_CHUNK);
    sent += o.payload.size();
  }
  EXPECT_EQ(sent, wire::kInitialCredit);
  EXPECT_FALSE(wire::channel_can_send(s, 1));

  wire::add_credit(s, 1, 0);
  EXPECT_TRUE(drain(s).empty());
  wire::add_credit(s, 1, 5);
  EXPECT_EQ(drain(s), (std::vector<Out>{{1, FrameKind::DATA, "xxxxx"}}));
  wire::add_credit(s, 7, 100);  // unknown: nothing, no record made
  EXPECT_EQ(s.channels.count(7), 0u);

  // Credit saturates instead of wrapping.
  s.channels[1].credit = UINT64_MAX - 3;
  // Plain addition would wrap UINT64_MAX - 3 + 10 round to 6 and all but stop the channel.
  wire::add_credit(s, 1, 10);
  EXPECT_EQ(s.channels[1].credit, UINT64_MAX);
}

TEST(WireOutput, ResizeGoesOutAtItsStreamPosition) {
  OutputState s;
  wire::open_channel(s, 1, false);
  append(s, 1, std::string(100, 'a'));
  // The position counts the pending bytes that go out before the RESIZE. All 150 bytes would fit
  // in one DATA frame, but the frame has to be cut at 100 to let the new size in between.
  s.channels[1].resizes.push_back({100, wire::size_payload(120, 40)});
  append(s, 1, std::string(50, 'b'));
  EXPECT_EQ(drain(s), (std::vector<Out>{
                          {1, FrameKind::DATA, std::string(100, 'a')},
                          {1, FrameKind::RESIZE, wire::size_payload(120, 40)},
                          {1, FrameKind::DATA, std::string(50, 'b')},
                      }));

  // At position 0 it goes even when the credit is small, but not without pending bytes.
  wire::queue_resize(s, 1, 90, 30);
  // A RESIZE spends no credit: with a credit of 1 it goes out and the one byte "p" still follows.
  // The other four bytes of "paint" stay pending.
  s.channels[1].credit = 1;
  EXPECT_TRUE(drain(s).empty());
  append(s, 1, "paint");
  EXPECT_EQ(drain(s), (std::vector<Out>{
                          {1, FrameKind::RESIZE, wire::size_payload(90, 30)},
                          {1, FrameKind::DATA, "p"},
                      }));
}

// The CLOSE may not overtake bytes the client has not yet given credit for. A credit of 4 lets
// "0123" go and the CLOSE still waits; the next 100 cover the last six bytes, and the CLOSE
// follows in the same drain.
TEST(WireOutput, ClosingChannelWithoutCreditWaitsForCredit) {
  OutputState s;
  wire::open_channel(s, 5, false);
  append(s, 5, "0123456789");
  s.channels[5].credit = 0;
  wire::close_channel(s, 5, "first");
  wire::close_channel(s, 5, "second");  // replaces the earlier note
  EXPECT_TRUE(drain(s).empty());
  wire::add_credit(s, 5, 4);
  EXPECT_EQ(drain(s), (std::vector<Out>{{5, FrameKind::DATA, "0123"}}));
  wire::add_credit(s, 5, 100);
  EXPECT_EQ(drain(s), (std::vector<Out>{{5, FrameKind::DATA, "456789"}, {5, FrameKind::CLOSE, "second"}}));
}

// Unlike close_channel, close_channel_now does not wait for pending bytes: it drops them along
// with any RESIZE and queues an empty CLOSE. Channel 6 was never opened and gets the same answer.
TEST(WireOutput, ClosingAtOnceDropsEverythingAndAnswersEvenUnknownChannels) {
  OutputState s;
  wire::open_channel(s, 5, false);
  append(s, 5, "unsent");
  wire::queue_resize(s, 5, 10, 10);
  wire::close_channel_now(s, 5);
  wire::close_channel_now(s, 6);
  EXPECT_EQ(drain(s), (std::vector<Out>{{5, FrameKind::CLOSE, ""}, {6, FrameKind::CLOSE, ""}}));
  EXPECT_TRUE(s.channels.empty());
}

TEST(WireOutput, AppendRulesAtTheCap) {
  const std::string five_mib(5u << 20, 'z');
  struct Case {
    const char* name;
    bool events;  // append_stream_bytes, else queue_channel_output
    std::string pending;
    size_t add;
    bool ok;
    // What is pending after a refusal; not looked at when the append succeeds.
    std::string left;
  };
  // Both calls refuse bytes that would take pending past MAX_PENDING, and reaching it exactly is
  // allowed: 2 + (MAX_PENDING - 2). They differ in what a refusal leaves. Event streams keep
  // everything up to the first newline, or all of it if there is none, so a line is not cut short;
  // channel output drops everything.
  const Case cases[] = {
      {"event line refused keeps the head line", true, "a\nbc", wire::MAX_PENDING, false, "a\n"},
      {"event line refused, head line is all there is", true, "a\n", wire::MAX_PENDING, false, "a\n"},
      {"event line refused, no newline at all", true, "abc", wire::MAX_PENDING, false, "abc"},
      {"event line fits exactly", true, "ab", wire::MAX_PENDING - 2, true, ""},
      {"output refused empties pending", false, "a\nbc", wire::MAX_PENDING, false, ""},
      {"output fits exactly", false, "ab", wire::MAX_PENDING - 2, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputState s;
    wire::open_channel(s, 1, false);
    s.channels[1].pending = c.pending;
    const std::string more(c.add, 'y');
    bool ok = c.events ? wire::append_stream_bytes(s, 1, more)
                       : wire::queue_channel_output(s, 1, more);
    EXPECT_EQ(ok, c.ok);
    const std::string_view p = s.channels[1].pending.view();
    if (c.ok) {
      EXPECT_EQ(p.size(), wire::MAX_PENDING);
      EXPECT_EQ(p.substr(0, c.pending.size()), c.pending);
    } else {
      EXPECT_EQ(p, c.left);
    }
  }
  // 5 MiB into an empty channel: refused either way, nothing kept.
  OutputState s;
  wire::open_channel(s, 1, false);
  EXPECT_FALSE(wire::append_stream_bytes(s, 1, five_mib));
  EXPECT_FALSE(wire::queue_channel_output(s, 1, five_mib));
  EXPECT_TRUE(s.channels[1].pending.empty());
  // A channel that is not there takes anything without complaint and without a record.
  EXPECT_TRUE(wire::append_stream_bytes(s, 2, five_mib));
  EXPECT_TRUE(wire::queue_channel_output(s, 2, five_mib));
  EXPECT_EQ(s.channels.count(2), 0u);
}

// The refusal discards the 1000 bytes that positions 10 and 500 pointed into. Only the latest size
// still matters, so it moves to position 0 and goes out ahead of "fresh".
TEST(WireOutput, RefusedOutputKeepsOnlyTheLastResizeAtTheFront) {
  OutputState s;
  wire::open_channel(s, 1, false);
  append(s, 1, std::string(1000, 'a'));
  s.channels[1].resizes.push_back({10, wire::size_payload(1, 1)});
  s.channels[1].resizes.push_back({500, wire::size_payload(2, 2)});
  EXPECT_FALSE(wire::queue_channel_output(s, 1, std::string(wire::MAX_PENDING, 'b')));
  append(s, 1, "fresh");
  EXPECT_EQ(drain(s), (std::vector<Out>{{1, FrameKind::RESIZE, wire::size_payload(2, 2)},
                                        {1, FrameKind::DATA, "fresh"}}));
}

TEST(WireOutput, PendingBytesSurviveManyPartialTakes) {
  // The writer takes from the front of a large backlog while producers append behind it.
  OutputState s;
  wire::open_channel(s, 1, false);
  // Takes credit out of play, so that all of the roughly 2.8 MB can be drained.
  s.channels[1].credit = UINT64_MAX;
  std::string expect;
  std::string got;
  for (int round = 0; round < 40; ++round) {
    // Each round adds at least 70000 bytes and takes one frame of at most 16384, so the backlog
    // keeps growing. The changing letter and length make lost, repeated or misplaced bytes show in
    // the final comparison.
    std::string chunk(70000 + round, static_cast<char>('a' + round % 26));
    expect += chunk;
    append(s, 1, chunk);
    if (auto f = wire::next_frame(s)) got += decode(*f).payload;
  }
  for (const Out& o : drain(s)) got += o.payload;
  EXPECT_EQ(got, expect);
}

TEST(WireOutput, QueueOfWholeFramesOverflowsPastItsLimit) {
  OutputState s;
  wire::open_channel(s, 1, false);
  append(s, 1, "stream");
  // Exactly the limit is allowed.
  const size_t payload = wire::MAX_QUEUED_FRAMES_BYTES / 4 - wire::kHeaderBytes;
  // Headers count towards the limit, so each frame is exactly a quarter of it and four fill it
  // completely.
  for (int i = 0; i < 4; ++i) wire::queue_frame(s, data_frame(0, std::string(payload, 'r')));
  EXPECT_EQ(s.queued_bytes, wire::MAX_QUEUED_FRAMES_BYTES);
  EXPECT_FALSE(s.overflowed);

  // Ten more bytes go over the limit. Overflow is final for the connection: queue and channels are
  // emptied, and later frames and closes are ignored.
  wire::queue_frame(s, data_frame(0, "x"));
  EXPECT_TRUE(s.overflowed);
  EXPECT_EQ(s.queued_bytes, 0u);
  EXPECT_TRUE(s.channels.empty());
  wire::queue_frame(s, data_frame(0, "after"));
  wire::close_channel_now(s, 1);
  EXPECT_TRUE(drain(s).empty());

  // Every producer's wake-up then signals the overflow as well as the writer.
  wire::ConnectionOutput out;
  std::unique_lock lk(out.mu);
  out.state.overflowed = true;
  // wake must be called with the mutex held and releases it itself. Waiting until now afterwards
  // only asks whether a signal is already there.
  out.wake(lk);
  EXPECT_FALSE(lk.owns_lock());
  EXPECT_TRUE(out.overflow.wait_blocking(wire::Clock::now()));
  EXPECT_TRUE(out.writer_wake.wait_blocking(wire::Clock::now()));
}

TEST(WireOutput, WakeWithoutOverflowOnlyWakesTheWriter) {
  wire::ConnectionOutput out;
  EXPECT_EQ(out.take_channel(), 1u);
  EXPECT_EQ(out.take_channel(), 2u);
  std::unique_lock lk(out.mu);
  out.wake(lk);
  EXPECT_FALSE(out.overflow.wait_blocking(wire::Clock::now()));
  EXPECT_TRUE(out.writer_wake.wait_blocking(wire::Clock::now()));
  // The wait before this one used up the signal, so a single wake lets the writer through once.
  EXPECT_FALSE(out.writer_wake.wait_blocking(wire::Clock::now()));
}

// The raw bytes a lone writer would write now, frame after frame.
std::string drained_bytes(OutputState& s) {
  // Keeps the headers, unlike drain, so that two ways of sending can be compared byte for byte.
  std::string all;
  while (auto f = wire::next_frame(s)) all += *f;
  return all;
}

// What the socket holds now, read without waiting.
std::string readable(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Covers both an empty socket, where recv fails at once because of MSG_DONTWAIT, and a closed
    // far end.
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// Owns both descriptors. The tests declare it before the ConnectionOutput that borrows one of
// them, so they are closed only after that object is gone.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

// With the writer idle, the wake writes from the producer's thread what the socket takes at once;
// what it does not take stays for the writer, the rest of a cut frame at the head. Together they
// are exactly the bytes the writer alone would have sent, and the writer is still woken.
TEST(WireOutput, AnIdleWritersWakeWritesStraightAndLeavesTheRestInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> output;  // channel, bytes
    bool with_whole_frames;
  };
  const std::vector<Case> cases = {
      {"a keystroke's echo", {{1, 5}}, false},
      {"replies and closes", {{1, 40}}, true},
      {"more than the socket takes", {{1, 200000}, {2, 3000000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    wire::ConnectionOutput out;
    {
      std::lock_guard lk(out.mu);
      for (uint32_t ch : {1u, 2u}) wire::open_channel(out.state, ch, false);
      // The largest case gives this channel 3000000 bytes, far beyond the initial credit. Without
      // this, credit would hold them back before the socket could fill up.
      out.state.channels[2].credit = UINT64_MAX;
      char fill = 'a';
      for (auto [ch, n] : c.output) wire::append_stream_bytes(out.state, ch, std::string(n, fill++));
      if (c.with_whole_frames) {
        wire::queue_frame(out.state, data_frame(0, R"({"id":1})"));
        wire::close_channel(out.state, 1, "done");
        wire::close_channel(out.state, 9, "gone");
      }
      // Both settings are needed for a direct write: a descriptor to write to, and a writer that
      // is not using it.
      out.direct_fd = p.a;
      out.writer_idle = true;
    }
    // Draining uses up the state, so the expected bytes come from a copy made before the wake.
    OutputState alone = out.state;
    const std::string expected = drained_bytes(alone);

    std::unique_lock lk(out.mu);
    // Nobody reads p.b until this returns, so the wake has to stop at a full socket; waiting for
    // room would hang the test.
    out.wake(lk);
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_TRUE(out.writer_wake.wait_blocking(wire::Clock::now()));
    const std::string straight = readable(p.b);
    EXPECT_FALSE(straight.empty());
    std::lock_guard relock(out.mu);
    // If the socket filled up inside a frame, its unsent tail comes first here, without a header
    // of its own. That is why raw bytes are joined and compared, not decoded frames.
    const std::string rest = drained_bytes(out.state);
    EXPECT_EQ(straight.size() + rest.size(), expected.size());
    // A plain == keeps megabytes of payload out of a failure message.
    EXPECT_TRUE(straight + rest == expected);
    EXPECT_EQ(out.state.queued_bytes, 0u);
  }
}

// A busy writer (or none) owns the socket: the wake only queues and wakes.
TEST(WireOutput, ABusyOrAbsentWriterLeavesEverythingQueued) {
  // Each pair lacks one of the two conditions: first a busy writer with a descriptor, then an idle
  // one without.
  for (auto [idle, direct] : {std::pair{false, true}, std::pair{true, false}}) {
    SocketPair p;
    wire::ConnectionOutput out;
    std::unique_lock lk(out.mu);
    wire::queue_frame(out.state, data_frame(0, "{}"));
    out.writer_idle = idle;
    out.direct_fd = direct ? p.a : -1;
    out.wake(lk);
    EXPECT_TRUE(out.writer_wake.wait_blocking(wire::Clock::now()));
    EXPECT_EQ(readable(p.b), "");
    std::lock_guard relock(out.mu);
    // The frame is still queued whole, so the writer will send it once and from its first byte.
    EXPECT_EQ(drain(out.state), (std::vector<Out>{{0, FrameKind::DATA, "{}"}}));
  }
}

}  // namespace
}  // namespace zc::test
