// An io_context kept running by a thread of its own, for fixtures whose coroutines run beside the
// test's thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <thread>

namespace zc::test {

class IoThread {
 public:
  asio::io_context io;

  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { stop(); }

  void start() {
    work_.emplace(io.get_executor());
    runner_ = std::thread([this] { io.run(); });
  }
  void stop() {
    work_.reset();
    io.stop();
    if (runner_.joinable()) runner_.join();
  }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread runner_;
};

}  // namespace zc::test
