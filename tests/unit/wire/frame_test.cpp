// Reading frames: what the front of a buffer comes to, and the blocking reader that fills its buffer
// from a connection, including a hello line before the frames and every way a connection can end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "wire/blocking.hpp"
#include "wire/frame.hpp"

namespace zc::test {
namespace {

using wire::FrameCut;
using wire::FrameKind;

// A header announcing `length` payload bytes, with none of them.
std::string header_only(uint32_t channel, uint8_t kind, uint32_t length) {
  // An empty payload makes encode_frame return a bare header. Its first five bytes are kept and
  // the length is written anew, low byte first: 0x0102 becomes 02 01 00 00.
  std::string h = wire::encode_frame(channel, kind, "");
  h.resize(5);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return h;
}

TEST(FrameCut, WhatTheFrontOfABufferHolds) {
  const std::string two = wire::encode_frame(7, FrameKind::RESIZE, wire::size_payload(80, 24)) +
                          wire::encode_frame(1, FrameKind::DATA, "next");
  const std::string hello = wire::encode_frame(0, FrameKind::DATA, "hello");
  struct Case {
    const char* what;
    std::string buffer;
    FrameCut::Is is;
    // For a whole frame this is the bytes it takes up; for a short one, the bytes the buffer must
    // hold before cutting can get further. That is 9 until the header is complete, then header
    // plus payload, so "hello" gives 9 + 5 = 14.
    size_t size;
    std::string_view payload;
    uint32_t channel;
  };
  // The limit is judged from the header alone: a length of MAX_FRAME is still Short, one more is
  // TooLarge.
  const std::vector<Case> cases = {
      {"nothing yet", "", FrameCut::Is::Short, wire::kHeaderBytes, "", 0},
      {"part of a header", hello.substr(0, 8), FrameCut::Is::Short, wire::kHeaderBytes, "", 0},
      {"a header alone", hello.substr(0, 9), FrameCut::Is::Short, 14, "", 0},
      {"all but the last byte", hello.substr(0, 13), FrameCut::Is::Short, 14, "", 0},
      {"a whole frame", hello, FrameCut::Is::Whole, 14, "hello", 0},
      {"an empty payload", wire::encode_frame(3, FrameKind::CLOSE, ""), FrameCut::Is::Whole, 9, "", 3},
      {"the first of two", two, FrameCut::Is::Whole, 13, std::string_view(two).substr(9, 4), 7},
      {"exactly the largest payload", header_only(2, 0, wire::MAX_FRAME), FrameCut::Is::Short,
       wire::kHeaderBytes + wire::MAX_FRAME, "", 2},
      {"one byte more than the largest", header_only(2, 0, wire::MAX_FRAME + 1), FrameCut::Is::TooLarge,
       wire::kHeaderBytes, "", 2},
      {"the largest length there is", header_only(2, 0, 0xFFFFFFFF), FrameCut::Is::TooLarge, wire::kHeaderBytes,
       "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameCut cut = wire::cut_frame(c.buffer);
    EXPECT_EQ(cut.is, c.is);
    EXPECT_EQ(cut.size, c.size);
    if (c.is == FrameCut::Is::Whole) {
      EXPECT_EQ(cut.payload, c.payload);
      EXPECT_EQ(cut.header.length, c.payload.size());
      // The payload is a view into the buffer, not a copy.
      EXPECT_EQ(cut.payload.data(), c.buffer.data() + wire::kHeaderBytes);
    }
    // The channel is readable once nine bytes are there, even if the payload is missing or too
    // large. In shorter rows the 0 is not compared.
    if (c.buffer.size() >= wire::kHeaderBytes) {
      EXPECT_EQ(cut.header.channel, c.channel);
    }
  }
}

// A connection whose far end has sent `bytes` and closed its sending side.
struct Sent {
  platform::Socket near;
  platform::Socket far;
  explicit Sent(std::string_view bytes) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near = platform::Socket(platform::Fd(sv[0]));
    far = platform::Socket(platform::Fd(sv[1]));
    // Nobody reads during this write, so the bytes must fit in what the socket buffers; the
    // largest case is a little over 100000. The shutdown after it gives the reader an end of file
    // behind the last byte, where it would otherwise block.
    EXPECT_TRUE(platform::pipe_write_all(far, bytes).has_value());
    ::shutdown(far.fd(), SHUT_WR);
  }
};

TEST(FrameReader, ReadsFramesUntilTheEndAndSaysWhyItStopped) {
  const std::string a = wire::encode_frame(0, FrameKind::DATA, "{\"id\":1}");
  const std::string b = wire::encode_frame(5, FrameKind::CREDIT, wire::u32_payload(4096));
  const std::string big(100000, 'x');  // more than one read of the reader's
  const std::string c = wire::encode_frame(6, FrameKind::DATA, big);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> payloads;
    // Empty when the stream ends exactly between two frames.
    std::string reason;
  };
  // Cutting c at 5000 leaves 9 header bytes and 4991 of payload, and nothing of that partial frame
  // is handed out.
  const std::vector<Case> cases = {
      {"nothing at all", "", {}, ""},
      {"whole frames", a + b + c, {"{\"id\":1}", wire::u32_payload(4096), big}, ""},
      {"an end inside a header", a + b.substr(0, 4), {"{\"id\":1}"}, "unexpected end of file"},
      {"an end inside a payload", a + c.substr(0, 5000), {"{\"id\":1}"}, "unexpected end of file"},
      {"a header announcing too much", a + header_only(1, 0, wire::MAX_FRAME + 1) + "more", {"{\"id\":1}"},
       "frame too large"},
      {"the largest payload announced, then the end", header_only(1, 0, wire::MAX_FRAME), {},
       "unexpected end of file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Sent link(k.bytes);
    wire::FrameReader r(link.near);
    std::vector<std::string> got;
    while (auto f = r.read_frame()) got.push_back(f->payload);
    // read_frame returns nothing both at a proper end and on a failure, so the payloads and
    // end_reason are checked together.
    EXPECT_EQ(got, k.payloads);
    EXPECT_EQ(r.end_reason(), k.reason);
  }
}

TEST(FrameReader, FramesRightBehindTheHelloLineAreKept) {
  const std::string frames = wire::encode_frame(0, FrameKind::DATA, "{\"result\":{}}") +
                             wire::encode_frame(9, FrameKind::FACTS, "{}");
  // Line and frames lie back to back in the socket, so the read that finds the newline may also
  // fetch frame bytes. The reader has to keep those for read_frame, or the first frame would lose
  // its header.
  Sent link("{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n" + frames);
  wire::FrameReader r(link.near);
  EXPECT_EQ(r.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}");
  auto f = r.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channel, 0u);
  EXPECT_EQ(f->payload, "{\"result\":{}}");
  f = r.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channel, 9u);
  EXPECT_EQ(f->kind, static_cast<uint8_t>(FrameKind::FACTS));
  EXPECT_FALSE(r.read_frame());
  EXPECT_EQ(r.end_reason(), "");
}

}  // namespace
}  // namespace zc::test
