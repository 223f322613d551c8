// Tasks started together whose answers are taken in the order they finish. Whatever still runs
// when the set goes (an answer came early, the deadline passed, the request was abandoned) is
// cancelled at its current wait, so a call it made on another machine is given up there too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"

namespace zc::run {

template <class T>
class TaskSet {
 public:
  struct Done {
    size_t index = 0;            // the order of its spawn, from 0
    std::optional<T> value;      // none: the task threw or was cancelled
  };

  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = runtime::queue<Done>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~TaskSet() { abort(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` now on the set's executor; returns its index.
  size_t spawn(asio::awaitable<T> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const size_t index = signals_.size();
    signals_.push_back(signal);
    // The completion handler holds the signal: it must outlive the wait it cancels.
    asio::co_spawn(ex_, run_one(std::move(task), index, tx_),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return index;
  }

  size_t size() const { return signals_.size(); }

  // The next task to finish; none once every task's end has been taken, or when `deadline`
  // passes first.
  asio::awaitable<std::optional<Done>> next(runtime::Clock::time_point deadline = runtime::kNoDeadline) {
    if (taken_ == signals_.size()) co_return std::nullopt;
    auto [got, done] = co_await rx_.receive(deadline);
    if (got != runtime::Got::Value || !done) co_return std::nullopt;
    ++taken_;
    co_return std::move(done);
  }

  // Cancels every task still running. Must run on the executor's thread. A task that has ended
  // has no handler left on its signal, so emitting there does nothing.
  void abort() {
    for (const auto& s : signals_) s->emit(asio::cancellation_type::terminal);
  }

 private:
  static asio::awaitable<void> run_one(asio::awaitable<T> task, size_t index, runtime::QueueSender<Done> tx) {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      // Cancelled, or failed: either way it has no answer.
    }
    (void)tx.send(Done{index, std::move(value)});
  }

  asio::any_io_executor ex_;
  runtime::QueueSender<Done> tx_;
  runtime::QueueReceiver<Done> rx_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
  size_t taken_ = 0;
};

}  // namespace zc::run
