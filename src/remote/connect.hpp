// Connecting to a machine: start its line, say `hello` in line mode, and hand back the live line
// (whose next bytes are the other core's framed traffic) or a failure classified in words that tell
// a person what to do.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/exec_process.hpp"
#include "remote/line.hpp"

namespace zc::machines {

using Pipe = asio::posix::stream_descriptor;

// The running process of a line. Dropping it ends the process with its whole group (SIGTERM,
// SIGKILL a second later) and reaps it, without blocking.
class LineProcess {
 public:
  LineProcess() = default;
  explicit LineProcess(std::unique_ptr<platform::ExecChild> child) : child_(std::move(child)) {}
  LineProcess(LineProcess&&) noexcept = default;
  LineProcess& operator=(LineProcess&& other) noexcept;
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  ~LineProcess();

  // Its pid (also its process group's and session's id); 0 once ended.
  int pid() const;
  // How it ended, without reaping; none while it runs.
  std::optional<platform::ExitStatus> ended() const;
  // Ends it now (as dropping it does).
  void end();

 private:
  std::unique_ptr<platform::ExecChild> child_;
};

// A line's stdout read through one buffer of 8192 bytes: what came after the hello reply stays in
// it, so the session that reads the framed traffic next loses nothing.
class LineReader {
 public:
  static constexpr size_t kBuffer = 8192;
  explicit LineReader(Pipe pipe) : pipe_(std::move(pipe)), buf_(kBuffer) {}

  // Bytes already read and not handed out yet (the first framed bytes after a hello).
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  // Up to `size` bytes: the buffered ones first, else one read of the pipe. 0 with `ec` set at the
  // end of data or on an error.
  asio::awaitable<size_t> read_some(char* out, size_t size, asio::error_code& ec);
  // The next line without its "\n" (a last line without one counts too); none at the end of data,
  // on a read error, or for a line longer than `limit` bytes.
  asio::awaitable<std::optional<std::string>> read_line(size_t limit);

  Pipe& pipe() { return pipe_; }

 private:
  Pipe pipe_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A connected line, owned by whoever connected it.
struct Line {
  LineProcess process;
  Pipe input;           // its stdin: frames to the other core are written here
  LineReader output;    // its stdout, with what followed the hello reply
  Pipe errors;          // its stderr, for the session to drain
  Pipe exited;          // readable once the process has ended
  json::Value hello;    // the `result` of the hello reply (null when absent)
};

// The longest hello line read (a longer one ends the attempt like a read error).
inline constexpr size_t kHelloLineLimit = size_t{16} << 20;

// The hello request line: {"jsonrpc":"2.0","id":1,"method":"hello","params":…} and "\n", `params`
// being {"generation":1} with every member of `params` copied over it (none unless an object).
std::string hello_request(const json::Value& params);

// Whether stderr tells of a refused login: "Permission denied" with "publickey",
// "keyboard-interactive" or "password".
bool login_failure(std::string_view errors);

// The error of an attempt whose line ended without a reply, from its stderr and exit code (none
// when it was not seen to exit with one).
RpcError classify_failure(const Transport& transport, std::string_view errors, std::optional<int> exit_code);

// Connects once: the sh start line, or the cmd one with `windows`. An sh attempt that ended without
// a reply for a reason other than ssh's own (exit 255), a missing program or a refused login sets
// `retry`. Abandoning it (the awaiting task given up) ends the line process.
asio::awaitable<Result<Line>> connect(json::Value params, std::optional<std::string> session, Transport transport,
                                      bool windows, bool& retry);

// Connects to a machine: once with the start line its target is known for, and, when the sh form
// failed in a way a Windows machine would, once more with the cmd form.
//
// Callers pass named values, not braced temporaries: g++ 12 frees a braced temporary of the
// awaiting coroutine wrongly when the awaited call ends in an exception (an abandoned attempt).
asio::awaitable<Result<Line>> connect_machine(json::Value params, std::optional<std::string> session,
                                              Transport transport);

}  // namespace zc::machines
