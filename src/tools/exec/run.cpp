// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/exec/run.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <csignal>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "runtime/links.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/startup.hpp"
#include "tools/exec/exec.hpp"

namespace zc::tools::exec {

namespace {

using Descriptor = asio::posix::stream_descriptor;

constexpr size_t kChunk = 64 * 1024;
constexpr auto kDrain = std::chrono::seconds(2);

// Set once the command has ended and been cleaned up; the readers and the writer watch it.
class EndSignal {
 public:
  explicit EndSignal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!set_) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

// Throws when cancelled, like the exit's wait: a request given up reads as neither.
asio::awaitable<void> sleep_until(runtime::Clock::time_point when) {
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> read_stream(Descriptor& d, size_t limit, std::string& kept, bool& truncated) {
  std::vector<char> chunk(kChunk);
  for (;;) {
    asio::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    size_t room = limit - kept.size();
    if (n > room) truncated = true;
    kept.append(chunk.data(), std::min(n, room));
    if (ec) co_return;
  }
}

asio::awaitable<void> drain_after(EndSignal& end) {
  co_await end.wait();
  co_await sleep_until(runtime::Clock::now() + kDrain);
}

// One stream until its end, or for at most 2 s after the command's end (a process outside its
// session may hold the pipe open).
asio::awaitable<void> drain(Descriptor& d, size_t limit, std::string& kept, bool& truncated, EndSignal& end) {
  co_await runtime::first_of(read_stream(d, limit, kept, truncated), drain_after(end));
  d.close();
}

asio::awaitable<void> write_all(Descriptor& d, const std::string& bytes) {
  asio::error_code ec;
  co_await asio::async_write(d, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// The input, unless the command ends first; then end of input for it either way. A command
// without input has no pipe: its stdin is the null device.
asio::awaitable<void> feed(std::optional<Descriptor>& d, const std::string& bytes, EndSignal& end) {
  if (!d) co_return;
  if (!bytes.empty()) co_await runtime::first_of(write_all(*d, bytes), end.wait());
  d->close();
}

asio::awaitable<void> until_stopping(runtime::Runtime& rt) {
  for (;;) {
    uint64_t seen = rt.changed.generation();
    if (rt.lock()->stopping) co_return;
    co_await rt.changed.wait(seen);
  }
}

// Throws when given up, so an abandoned request never reads as the command's exit.
asio::awaitable<void> until_exit(Descriptor& exited) {
  co_await exited.async_wait(Descriptor::wait_read, asio::use_awaitable);
}

asio::awaitable<EndedBy> first_end(runtime::Runtime& rt, Descriptor& exited, runtime::Clock::time_point deadline) {
  const size_t r = co_await runtime::first_of(until_exit(exited), sleep_until(deadline), until_stopping(rt));
  co_return r == 0 ? EndedBy::exit : r == 1 ? EndedBy::deadline : EndedBy::stop;
}

asio::awaitable<void> wait_and_clean(runtime::Runtime& rt, ExecGuard& guard, Descriptor& exited,
                                     std::chrono::nanoseconds limit, ExecOutcome& out, EndSignal& end) {
  const auto now = runtime::Clock::now();
  const auto deadline = limit >= runtime::kNoDeadline - now ? runtime::kNoDeadline : now + limit;
  out.ended_by = co_await first_end(rt, exited, deadline);
  // A request given up meanwhile leaves the clean-up to the guard's drop.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  std::optional<Cleanup> cleanup = guard.take();
  if (out.ended_by != EndedBy::exit && cleanup && cleanup->child->ended()) {
    // It ended by itself at the very moment its time ran out or the core began to stop.
    out.ended_by = EndedBy::exit;
  }
  if (cleanup) {
    // Shared with the pool: an abandoned request leaves the clean-up running there to its end.
    struct Job {
      Cleanup cleanup;
      std::optional<platform::ExitStatus> status;
    };
    auto job = std::make_shared<Job>(Job{std::move(*cleanup), std::nullopt});
    std::function<Result<void>()> work = [job]() -> Result<void> {
      job->status = job->cleanup.run();
      return {};
    };
    (void)co_await runtime::on_blocking_pool(rt, std::move(work));
    out.status = job->status;
  }
  end.set();
}

}  // namespace

std::optional<Place> Place::take() {
  if (runtime::running_execs().fetch_add(1) >= kMaxExecs) {
    runtime::running_execs().fetch_sub(1);
    return std::nullopt;
  }
  return Place();
}

Place::~Place() {
  if (held_) runtime::running_execs().fetch_sub(1);
}

std::optional<platform::ExitStatus> Cleanup::run() {
  std::optional<platform::ExitStatus> status;
  if (child) {
    platform::end_session(child->pid(), token, started);
    if (auto s = child->wait_ended()) status = *s;
    child->reap();
    child.reset();
  }
  if (!marker.empty()) (void)platform::remove_file(marker);
  marker.clear();
  place.reset();
  return status;
}

Cleanup::~Cleanup() {
  if (!child) return;
  // Whatever is in its group ends now; the scans for the rest of its session and its token carriers
  // may take a while.
  platform::signal_group(child->pid(), SIGKILL);
  auto rest = std::make_shared<Cleanup>(std::move(*this));
  try {
    std::thread([rest] { rest->run(); }).detach();
  } catch (const std::system_error&) {
    rest->run();
  }
}

asio::awaitable<ExecOutcome> run_exec(runtime::Runtime& rt, ExecGuard& guard, platform::StartedExec& started,
                                      std::optional<std::string> input, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  ExecOutcome out;
  EndSignal end(ex);
  Descriptor exited(ex, started.exited.release());
  Descriptor output(ex, started.output.release());
  Descriptor errors(ex, started.errors.release());
  std::optional<Descriptor> in;
  if (started.input) in.emplace(ex, started.input.release());
  const std::string bytes = input.value_or(std::string());
  bool out_cut = false, err_cut = false;
  co_await runtime::both(runtime::both(wait_and_clean(rt, guard, exited, limit, out, end), feed(in, bytes, end)),
                         runtime::both(drain(output, kOutputLimit, out.output, out_cut, end),
                                       drain(errors, kErrorLimit, out.errors, err_cut, end)));
  out.truncated = out_cut || err_cut;
  co_return out;
}

}  // namespace zc::tools::exec
