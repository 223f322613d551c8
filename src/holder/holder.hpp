// The holder process (`zc hold --socket PATH`): it owns every pty, every program in one and the
// last 1 MiB of each program's output, serves one core link at a time over its socket, and starts a
// core when none has been linked for its grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "holder/holder_proto.hpp"
#include "holder/tail.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/socket.hpp"
#include "base/error.hpp"

namespace zc::holder {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadChunk = 65536;
inline constexpr uint64_t kBackPressure = 8u * 1024 * 1024;
inline constexpr auto kDrainAllowance = std::chrono::milliseconds(200);
inline constexpr auto kShutdownWait = std::chrono::seconds(5);
inline constexpr auto kDefaultGrace = std::chrono::milliseconds(3000);

// An unbounded queue between any number of senders and one receiver. The receiver sees the end
// once the sending side is closed and the queue is empty; after the receiver has gone, pushes drop.
template <class T>
class Queue {
 public:
  bool push(T v) {
    {
      std::lock_guard lk(m_);
      if (receiver_gone_ || senders_closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks for the next item; none at the end.
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !items_.empty() || senders_closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Takes every queued item at once (blocking for the first); empty at the end.
  std::deque<T> pop_all() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !items_.empty() || senders_closed_; });
    std::deque<T> out;
    out.swap(items_);
    return out;
  }
  void close_sending() {
    {
      std::lock_guard lk(m_);
      senders_closed_ = true;
    }
    cv_.notify_all();
  }
  void close_receiving() {
    std::lock_guard lk(m_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
};

// The sending end of a Queue: closing it (or dropping it) ends the receiver once drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~Sender() { close(); }
  bool send(T v) const { return q_ && q_->push(std::move(v)); }
  void close() {
    if (q_) q_->close_sending();
    q_.reset();
  }

 private:
  std::shared_ptr<Queue<T>> q_;
};

// Bytes queued on a link and not yet written, shared by its senders and its writer thread.
struct LinkBacklog {
  std::mutex m;
  std::condition_variable drained;
  bool open = true;
  uint64_t pending = 0;
};

struct CoreLink {
  Sender<std::string> sender;
  std::shared_ptr<LinkBacklog> backlog;
  platform::Socket pipe;
  uint64_t generation = 0;
};

struct HolderEntry {
  Sender<std::string> input;
  OutputTail tail;
  std::optional<holder_proto::Exit> exit;
  std::optional<Clock::time_point> reading_since;
  std::shared_ptr<platform::ProcessHandle> process;
  std::shared_ptr<platform::Pty> pty;
  uint32_t pid = 0;
  std::string scope;  // the program's ZC_SCOPE token, which marks everything it started
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool output_done = false;
};

// Runs jobs on one thread that lives as long as the process, so a program started there can be
// told to die with the holder (the parent-death signal follows the thread that forked).
class ForkThread {
 public:
  ForkThread();
  void run(const std::function<void()>& job);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

// What the watchdog does with the world; replaced in tests.
struct WatchdogHooks {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  // Starts `zc serve` detached; the error text on failure.
  std::function<std::expected<void, std::string>()> start_core;
  // Ends the holder (the state lock is held by the caller).
  std::function<void()> exit;
  std::function<void(const std::string&)> log;
};

struct HolderState {
  // Fixed at start.
  std::string instance;
  std::string state_dir;
  std::string socket;
  Clock::duration grace = kDefaultGrace;
  const platform::Listener* listener = nullptr;  // removed at exit
  std::unique_ptr<ForkThread> forker;            // none: programs start on the calling thread

  // Guarded by m.
  std::mutex m;
  std::optional<CoreLink> link;
  std::vector<Clock::time_point> starts;
  Clock::time_point lost_at = Clock::now();
  std::map<uint32_t, HolderEntry> terminals;
  std::string previous = "none";
  uint64_t generation = 0;

  std::condition_variable changed;
  std::atomic<bool> exit_when_empty{false};
};

// ZC_HOLDER_GRACE_MS: unsigned decimal milliseconds with an optional leading "+"; unset, empty or
// anything else is 3000 ms. 0 acts as 1 ms, so nothing spins; huge values saturate.
Clock::duration parse_grace(const char* text);

// Runs the holder on `socket`; returns only with a start-up or accept-loop error.
Result<void> main(const std::string& socket);

// One core connection, from its first frame to its end.
void serve_core(const std::shared_ptr<HolderState>& state, platform::Socket pipe);

// Queues one frame on the current link (lock held); dropped when no core is linked.
void link_send(HolderState& s, std::string frame);

// Ends the current link as "crash" (lock held).
void end_link_crash(HolderState& s);

// Ends the current link as "handover" (lock held).
void end_link_for_handover(HolderState& s);

void clear_tails(HolderState& s);

// Returns when the backlog is closed, pending is at most `limit`, or the time-out has passed.
void wait_for_backlog(LinkBacklog& b, uint64_t limit, std::optional<Clock::duration> timeout);

// The core link's commands after the greeting. Success at the end of the pipe or after Stop.
std::expected<void, std::string> command_loop(const std::shared_ptr<HolderState>& state,
                                              const platform::Socket& pipe, uint64_t generation);

// Starts the program of a Spawn frame and its three threads (lock held by the caller).
void handle_spawn(const std::shared_ptr<HolderState>& state, uint32_t id, const holder_proto::Spawn& req);

// Ends every session still held, removes the socket and its lock, and ends the process with 0.
[[noreturn]] void exit(HolderState& s, bool lock_held);
void exit_when_empty(HolderState& s);

// One check of the core watchdog, with the state lock taken inside. Returns the time to sleep
// before the next check.
void watchdog_check(HolderState& s, const WatchdogHooks& hooks);
Clock::duration watchdog_period(Clock::duration grace);
// The thread body: never returns.
[[noreturn]] void core_watchdog(std::shared_ptr<HolderState> s, WatchdogHooks hooks);

// "holder: …" lines on standard error, one write each.
void log_line(const std::string& line);

}  // namespace zc::holder
