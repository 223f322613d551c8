// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "remote/connect.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstring>

#include "api/response.hpp"
#include "base/utf8.hpp"
#include "platform/line_process.hpp"
#include "runtime/race.hpp"

namespace zc::machines {

namespace {

using Clock = std::chrono::steady_clock;

// The clock starts only after the request has been written. The failure text "no answer within 20
// s" in connect spells this number out, so change both together.
constexpr auto kReplyLimit = std::chrono::seconds(20);
// Added to the clock once, in connect: reading stderr and waiting for the exit share that one
// deadline, so both together take about 5 s at most, not 10.
constexpr auto kEndLimit = std::chrono::seconds(5);
// What is kept of a failed line's stderr: its end, where the reason is.
constexpr size_t kErrorsKept = size_t{1} << 20;

// A racer hands over its result through the caller's variable, and only once it is whole.
asio::awaitable<void> read_reply(LineReader& out, std::optional<json::Value>& reply) {
  for (;;) {
    auto line = co_await out.read_line(kHelloLineLimit);
    // End of data, a read error and a line over the limit all come here. Returning with `reply`
    // still empty is how connect learns that the line gave no answer.
    if (!line) co_return;
    // Login banners, a shell's messages and other replies are not the answer to hello.
    auto v = json::parse(*line);
    if (!v || !v->is_object()) continue;
    const json::Value* id = v->find("id");
    // 1 is the id that hello_request sends. A reply with id 2, or a notification with no id, is
    // skipped and reading goes on.
    if (!id || !id->is_integer() || id->get_i64() != 1) continue;
    reply = std::move(*v);
    co_return;
  }
}

// Collects stderr until its end or an error and sets `read` just once, as the last step. When the
// deadline wins the race in connect, `read` stays empty and the failure is classified without any
// stderr text.
asio::awaitable<void> read_errors(Pipe& errors, std::string& read) {
  std::string text;
  std::vector<char> chunk(8192);
  for (;;) {
    asio::error_code ec;
    size_t n = co_await errors.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before `ec` is looked at, so bytes that arrive together with an error are kept.
    text.append(chunk.data(), n);
    if (text.size() > kErrorsKept) {
      // Keep whole lines from the end.
      size_t cut = text.find('\n', text.size() - kErrorsKept);
      // With 1048586 bytes held, the search starts at offset 10. A newline at offset 14 cuts 15
      // bytes; with no newline from there on, exactly 10 are cut and the text is back at the
      // limit.
      text.erase(0, cut == std::string::npos ? text.size() - kErrorsKept : cut + 1);
    }
    if (ec || n == 0) break;
  }
  read = std::move(text);
}

// Waits until the descriptor is readable and takes nothing from it. An error ends the wait too, so
// the caller must ask LineProcess::ended() for the status instead of assuming an exit.
asio::awaitable<void> wait_exit(Pipe& exited) {
  asio::error_code ec;
  co_await exited.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The result is a view into `s` and lives no longer than the text behind it. Text that is all
// white space gives an empty view.
std::string_view trim(std::string_view s) {
  const std::string_view blank = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(blank);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(blank);
  return s.substr(a, b - a + 1);
}

// The last line of stderr that holds more than white space.
std::string last_line(std::string_view errors) {
  std::string_view last;
  size_t start = 0;
  // `<=` lets `start` reach the size, where substr still gives a valid empty view. For "a\nb\n"
  // `start` takes the values 0, 2 and 4; the empty piece at 4 is passed over and "b" stays the
  // last line.
  while (start <= errors.size()) {
    size_t nl = errors.find('\n', start);
    std::string_view line = errors.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) last = trim(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(last);
}

}  // namespace

// The child held so far has to go through end() before it is replaced; a defaulted move would
// merely delete the object. The self check keeps `x = std::move(x)` from ending the process it
// should keep.
LineProcess& LineProcess::operator=(LineProcess&& other) noexcept {
  if (this != &other) {
    end();
    child_ = std::move(other.child_);
  }
  return *this;
}

// A moved-from object holds no child, so when connect moves `process` into the Line it returns,
// the destructor of the local one leaves the running process alone.
LineProcess::~LineProcess() { end(); }

int LineProcess::pid() const { return child_ ? child_->pid() : 0; }

std::optional<platform::ExitStatus> LineProcess::ended() const {
  if (!child_) return std::nullopt;
  return child_->ended();
}

// Gives the child away, so calling it again, or destroying the object afterwards, does nothing.
void LineProcess::end() {
  if (child_) platform::end_line_process(std::move(child_));
}

asio::awaitable<size_t> LineReader::read_some(char* out, size_t size, asio::error_code& ec) {
  // The buffered path below never sets `ec`, so an error left over from an earlier call would
  // otherwise look like a new one.
  ec = {};
  // Buffered bytes satisfy the call on their own, even when fewer than asked for: with 100 held
  // and `size` 8192 it returns 100 and does not wait on the pipe.
  if (begin_ < end_) {
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    co_return n;
  }
  co_return co_await pipe_.async_read_some(asio::buffer(out, size), asio::redirect_error(asio::use_awaitable, ec));
}

// Looks for "\n" in the held bytes; if there is none, moves them all into `line` and refills the
// buffer. A line may thus span many reads, and what follows its "\n" stays in `buf_` for the next
// read_line or read_some.
asio::awaitable<std::optional<std::string>> LineReader::read_line(size_t limit) {
  std::string line;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const size_t held = end_ - begin_;
    if (const void* nl = held ? std::memchr(start, '\n', held) : nullptr) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      // The "\n" is not counted: a limit of 10 accepts a line of exactly 10 bytes. Pieces already
      // gathered in `line` are dropped here, so the reader can't pick this line up again.
      if (line.size() + n > limit) co_return std::nullopt;
      line.append(start, n);
      begin_ += n + 1;
      if (begin_ == end_) begin_ = end_ = 0;
      co_return line;
    }
    if (line.size() + held > limit) co_return std::nullopt;
    line.append(start, held);
    // The next read fills `buf_` from offset 0, so the held bytes must have been moved out and
    // `begin_` must be 0 for `end_ = n` to be right.
    begin_ = end_ = 0;
    asio::error_code ec;
    size_t n = co_await pipe_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      // The last text of the output counts as a line without its "\n".
      if (ec == asio::error::eof && !line.empty()) co_return line;
      co_return std::nullopt;
    }
    end_ = n;
  }
}

std::string hello_request(const json::Value& params) {
  json::Value p = json::Value::object();
  p.set("generation", 1);
  if (const json::Object* given = params.get_object())
    for (const auto& [key, value] : *given) p.set(key, value);
  return json::write(api::request(1, "hello", std::move(p))) + "\n";
}

// "Permission denied" alone is not enough, since a shell says the same of a file it may not run.
// ssh also names the login methods it tried, and one of those must appear.
bool login_failure(std::string_view errors) {
  return contains(errors, "Permission denied") &&
         (contains(errors, "publickey") || contains(errors, "keyboard-interactive") || contains(errors, "password"));
}

// The order decides: a missing program is reported before a refused login, and the last line of
// stderr is used only when neither fits. 127 is the exit code a shell gives for a command it can't
// find.
RpcError classify_failure(const Transport& transport, std::string_view errors, std::optional<int> exit_code) {
  if (exit_code == 127 || contains(errors, kNotInstalled))
    return RpcError::app("zc_missing", "zc is not installed on " + transport.target,
                         "in a terminal, `" + add_command(transport) + "` offers to copy this zc there");
  if (login_failure(errors)) {
    if (!transport.via)
      return RpcError::app("needs_login", "SSH authentication to " + transport.target + " failed",
                           "check that `ssh " + transport.target +
                               "` logs in without a password prompt (keys or an agent)");
    return RpcError::app("needs_login", transport.target + " wants a login typed by a person (a password or a code)",
                         "run `" + add_command(transport) + "` in a terminal");
  }
  std::string detail = last_line(errors);
  return cannot_reach_error(transport, detail.empty() ? "the connection closed" : detail);
}

asio::awaitable<Result<Line>> connect(json::Value params, std::optional<std::string> session, Transport transport,
                                      bool windows, bool& retry) {
  auto remote = start_line(windows, session);
  if (!remote) co_return fail(std::move(remote.error()));
  auto command = build_transport(transport, kLinkOptions, *remote);
  if (!command) co_return fail(std::move(command.error()));
  auto started = platform::start_line_process(command->argv);
  if (!started) co_return fail(cannot_reach_error(transport, "cannot run it: " + started.error().message()));

  // From here every way out, an abandoned attempt included, ends what was started.
  LineProcess process(std::move(started->child));
  auto ex = co_await asio::this_coro::executor;
  // release() hands each descriptor over to its Pipe, which closes it from then on; with two
  // owners it would be closed twice.
  Pipe input(ex, started->input.release());
  LineReader output(Pipe(ex, started->output.release()));
  Pipe errors(ex, started->errors.release());
  Pipe exited(ex, started->exited.release());

  {
    // A line that is already gone shows in its output and its exit, not here.
    const std::string request = hello_request(params);
    asio::error_code ec;
    co_await asio::async_write(input, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  }

  std::optional<json::Value> reply;  // none: the output ended (or failed) first
  // first_of gives the index of the racer that finished first, and 1 is the sleep. 0 says only
  // that read_reply ended, so `reply` may still be empty.
  if (co_await runtime::first_of(read_reply(output, reply), runtime::sleep_until(Clock::now() + kReplyLimit)) == 1)
    co_return fail(cannot_reach_error(transport, "no answer within 20 s"));
  if (reply) {
    // Done before the error check, because even an error reply proves that the cmd form reached a
    // zc there.
    if (windows && !is_windows_target(transport.target)) remember_windows_target(transport.target);
    if (const json::Value* error = reply->find("error")) {
      const json::Value* kind = error->find("data") ? error->find("data")->find("kind") : nullptr;
      if (kind && kind->is_string() && kind->as_string() == "unsupported_generation")
        co_return fail(RpcError::app("incompatible", "zc on " + transport.target + " speaks another protocol generation",
                                     "in a terminal, `" + add_command(transport) + "` offers to update it"));
      co_return fail(api::error_from_json(*error));
    }
    json::Value hello;
    if (json::Value* result = reply->find("result")) hello = std::move(*result);
    co_return Line{std::move(process), std::move(input), std::move(output), std::move(errors), std::move(exited),
                   std::move(hello)};
  }

  // The line ended without a reply: its stderr and exit status say why.
  const auto end_by = Clock::now() + kEndLimit;
  std::string text;
  co_await runtime::first_of(read_errors(errors, text), runtime::sleep_until(end_by));
  // Invalid text is dropped whole, so the checks below rest on the exit code alone and the detail
  // falls back to "the connection closed".
  if (!base::is_valid_utf8(text)) text.clear();
  std::optional<int> exit_code;
  if (co_await runtime::first_of(wait_exit(exited), runtime::sleep_until(end_by)) == 0) {
    if (auto status = process.ended(); status && status->code) exit_code = *status->code;
  }

  const bool missing = contains(text, kNotInstalled);
  if (windows) {
    if (missing && !is_windows_target(transport.target)) remember_windows_target(transport.target);
  } else if (exit_code != 255 && !missing && !login_failure(text)) {
    // An empty `exit_code` also differs from 255, so a line not seen to exit with a code is tried
    // again too. `retry` is never set to false here; the caller must do that first.
    retry = true;
  }
  co_return fail(classify_failure(transport, text, exit_code));
}

asio::awaitable<Result<Line>> connect_machine(json::Value params, std::optional<std::string> session,
                                              Transport transport) {
  const bool windows = is_windows_target(transport.target);
  bool retry = false;
  auto first = co_await connect(params, session, transport, windows, retry);
  if (first || !retry) co_return std::move(first);
  auto second = co_await connect(params, session, transport, true, retry);
  // The second failure counts only if that attempt showed the target to be a Windows one.
  // Otherwise the cmd form was a wrong guess, and the first error is the one that tells something.
  if (second || is_windows_target(transport.target)) co_return std::move(second);
  co_return std::move(first);
}

}  // namespace zc::machines
