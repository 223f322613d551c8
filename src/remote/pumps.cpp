// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The two pipes of a line that the session does not read itself: its stdin, fed from the link's
// one queue so frames never interleave, and its stderr, emptied so the other side never blocks on
// it. Both end quietly: the session learns of a dead line from its own reading.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

#include "remote/session.hpp"

namespace zc::remote {

namespace {

constexpr size_t kDrainBuffer = 8192;

}  // namespace

asio::awaitable<void> write_line(machines::Pipe input, runtime::QueueReceiver<std::string> frames) {
  for (;;) {
    auto [got, frame] = co_await frames.receive();
    if (got != runtime::Got::Value) break;
    asio::error_code ec;
    co_await asio::async_write(input, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Later sends on the link find no receiver and drop their frames; the other side sees its input end.
  frames = runtime::QueueReceiver<std::string>();
  asio::error_code ignored;
  input.close(ignored);
}

asio::awaitable<void> drain_stderr(machines::Pipe errors) {
  std::array<char, kDrainBuffer> buf;
  for (;;) {
    asio::error_code ec;
    co_await errors.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

}  // namespace zc::remote
