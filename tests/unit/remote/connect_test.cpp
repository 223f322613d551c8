/*
 * Checks what happens as a session to another machine is set up: the exact text of the hello
 * request, how a failed start is sorted into an RpcError, and how lines are read from a pipe. The
 * request and failure tests are plain calls whose whole result is compared. The LineReader tests
 * share a fixture that holds a non-blocking pipe, writes raw bytes into one end and drives one
 * coroutine at a time over the other. Bytes left in the reader by one call are the input of the
 * next, so the order of reads within a test matters.
 */
#include "remote/connect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>

#include <optional>
#include <string>
#include <thread>


namespace zc::machines {
namespace {

// A null or a string adds nothing, so only the default generation 1 is sent. An object is laid
// over that default, which is how 7 replaces 1. The text is compared byte for byte, with sorted
// keys (core, framed, generation) and the closing newline.
TEST(HelloRequest, GenerationFirstThenTheCallersMembersWin) {
  EXPECT_EQ(hello_request(json::Value()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"params\":{\"generation\":1}}\n");
  EXPECT_EQ(hello_request(json::Value("framed")),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"params\":{\"generation\":1}}\n");
  auto params = json::parse(R"({"framed":true,"generation":7,"core":{"id":"a","name":"n"}})");
  ASSERT_TRUE(params);
  EXPECT_EQ(hello_request(*params),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"params\":{\"core\":{\"id\":\"a\",\"name\":\"n\"},"
            "\"framed\":true,\"generation\":7}}\n");
}

// Both halves are needed: the fourth input has the denial without a method, the fifth has methods
// without the denial. The second input shows that the method may stand on a later line than the
// denial.
TEST(LoginFailure, NeedsPermissionDeniedAndAMethod) {
  EXPECT_TRUE(login_failure("ops@box: Permission denied (publickey).\r\n"));
  EXPECT_TRUE(login_failure("Permission denied, please try again.\npassword:"));
  EXPECT_TRUE(login_failure("Permission denied (keyboard-interactive)."));
  EXPECT_FALSE(login_failure("Permission denied"));
  EXPECT_FALSE(login_failure("publickey password"));
  EXPECT_FALSE(login_failure(""));
}

// The order tested is missing zc, then refused login, then unreachable. An input that fits two
// rows, such as a denial followed by the "not installed" line with exit code 255, must give the
// earlier one. The unreachable message quotes the last line that holds more than whitespace,
// trimmed.
TEST(ClassifyFailure, FirstMatchingRowWins) {
  // The flag changes the advice, not the error code: with true the target is a whole command,
  // quoted in the hints after --via.
  const Transport ssh{"ops@box", false};
  const Transport via{"env A=1 sh -c", true};
  struct Case {
    const char* what;
    Transport transport;
    std::string errors;
    std::optional<int> code;
    RpcError want;
  };
  const RpcError missing_ssh = RpcError::app("zc_missing", "zc is not installed on ops@box",
                                             "in a terminal, `zc machine add ops@box` offers to copy this zc there");
  const Case cases[] = {
      {"exit 127 alone", ssh, "", 127, missing_ssh},
      {"the message alone", ssh, "zorvan-core is not installed here\n", 1, missing_ssh},
      {"missing beats a refused login", ssh, "Permission denied (publickey).\nzorvan-core is not installed here\n", 255,
       missing_ssh},
      {"missing over via", via, "zorvan-core is not installed here\n", 127,
       RpcError::app("zc_missing", "zc is not installed on env A=1 sh -c",
                     "in a terminal, `zc machine add --via 'env A=1 sh -c' --name <name>` offers to copy this zc there")},
      {"ssh login", ssh, "ops@box: Permission denied (publickey,password).\r\n", 255,
       RpcError::app("needs_login", "SSH authentication to ops@box failed",
                     "check that `ssh ops@box` logs in without a password prompt (keys or an agent)")},
      {"via login", via, "Permission denied (password)\n", 1,
       RpcError::app("needs_login", "env A=1 sh -c wants a login typed by a person (a password or a code)",
                     "run `zc machine add --via 'env A=1 sh -c' --name <name>` in a terminal")},
      {"last non-blank line", ssh, "Warning: something\nHost key verification failed.\r\n  \n\n", 255,
       RpcError::app("unreachable", "cannot reach ops@box: Host key verification failed.",
                     "check that `ssh ops@box` logs in without a password prompt (keys or an agent)")},
      {"trimmed", ssh, "   ssh: connect to host box port 22: Connection refused  ", 255,
       RpcError::app("unreachable", "cannot reach ops@box: ssh: connect to host box port 22: Connection refused",
                     "check that `ssh ops@box` logs in without a password prompt (keys or an agent)")},
      {"nothing said", via, " \n\r\n", std::nullopt,
       RpcError::app("unreachable", "cannot reach env A=1 sh -c: the connection closed",
                     "check that `env A=1 sh -c echo ok` prints ok without asking anything")},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.transport, c.errors, c.code), c.want) << c.what;
}

// A pipe whose write end the test holds and whose read end a LineReader reads.
struct PipeFixture : ::testing::Test {
  asio::io_context io;
  int write_end = -1;
  // Optional because the reader needs a descriptor that exists only once SetUp has made the pipe.
  std::optional<LineReader> reader;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    write_end = fds[1];
    reader.emplace(Pipe(io, fds[0]));
  }
  void TearDown() override {
    if (write_end >= 0) ::close(write_end);
  }
  void write(std::string_view bytes) { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Gives the reader its end of input. Resetting the field to -1 keeps TearDown from closing the
  // same descriptor twice.
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto done = asio::co_spawn(io, std::move(a), asio::use_future);
    // A context whose run() has finished stays stopped, so without restart() a second call would
    // return at once and the future would never be filled.
    io.restart();
    io.run();
    return done.get();
  }
};

using LineReaderTest = PipeFixture;

TEST_F(LineReaderTest, LinesThenWhatFollowsStaysBuffered) {
  // The explicit length keeps the zero bytes, where a plain literal would end at the first one: 9
  // bytes, then the 5 of "hello".
  const std::string frame("\x00\x00\x00\x00\x00\x05\x00\x00\x00hello", 14);
  write("Welcome to box\r\n{\"id\":1}\n" + frame);
  EXPECT_EQ(run(reader->read_line(100)), "Welcome to box\r");
  EXPECT_EQ(run(reader->read_line(100)), "{\"id\":1}");
  EXPECT_EQ(reader->buffered(), frame);
  char got[4];
  // The closure is a temporary that lives until run() returns, so its captures stay valid while
  // the coroutine runs. The read takes 4 of the 14 buffered bytes and leaves 10.
  auto first = run([&]() -> asio::awaitable<std::string> {
    asio::error_code ec;
    size_t n = co_await reader->read_some(got, sizeof got, ec);
    co_return std::string(got, n);
  }());
  EXPECT_EQ(first, frame.substr(0, 4));
  EXPECT_EQ(reader->buffered(), frame.substr(4));
}

TEST_F(LineReaderTest, LastTextWithoutNewlineIsALine) {
  write("one\ntwo");
  close_write();
  EXPECT_EQ(run(reader->read_line(100)), "one");
  EXPECT_EQ(run(reader->read_line(100)), "two");
  EXPECT_EQ(run(reader->read_line(100)), std::nullopt);
}

TEST_F(LineReaderTest, ALineLongerThanTheBufferComesWhole) {
  const std::string long_line(3 * LineReader::kBuffer + 17, 'x');
  // Writing needs its own thread because the line may not fit in the pipe before anyone reads. A
  // full pipe makes the non-blocking write fail, and the loop tries again after a millisecond.
  std::thread writer([&] {
    std::string all = long_line + "\nnext\n";
    size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(write_end, all.data() + done, all.size() - done);
      if (n > 0) done += size_t(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto line = run(reader->read_line(kHelloLineLimit));
  writer.join();
  EXPECT_EQ(line, long_line);
  EXPECT_EQ(run(reader->read_line(100)), "next");
}

// The limit is inclusive and leaves out the newline: 100 bytes pass with a limit of 100, while 101
// give nullopt, the same result as the end of input.
TEST_F(LineReaderTest, ALineOverTheLimitEndsTheReading) {
  write(std::string(100, 'y') + "\n");
  EXPECT_EQ(run(reader->read_line(100)), std::string(100, 'y'));
  write(std::string(101, 'z') + "\n");
  EXPECT_EQ(run(reader->read_line(100)), std::nullopt);
}

}  // namespace
}  // namespace zc::machines
