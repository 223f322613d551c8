// A stand-in for the core on a real socket: each connection's first request line is recorded and
// answered with whatever the test's script says for that connection (or closed unanswered), so the
// client's handling of every kind of reply can be driven exactly.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace zc::test {

// What the fake does with one connection after reading its request line.
struct FakeReply {
  std::optional<std::string> bytes;  // written as they are; none: close without answering
  bool hold_open = false;            // keep the connection open after the reply until the fake ends
};

class FakeCore {
 public:
  // `script` gets the request line (without its line feed) and the connection's number (0 first).
  FakeCore(std::string path, std::function<FakeReply(const std::string&, size_t)> script)
      : path_(std::move(path)), script_(std::move(script)) {
    auto l = platform::listen_socket(path_, path_ + ".lock");
    if (!l) throw std::runtime_error("fake core cannot listen: " + l.error().message());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCore() { stop(); }

  // Stops serving: the socket and its files go, open connections are closed.
  void stop() {
    if (stopping_.exchange(true)) return;
    (void)platform::open_pipe(path_);  // wakes the accept
    thread_.join();
    listener_.remove_files();
    listener_ = platform::Listener();
    std::lock_guard lk(mu_);
    for (auto& s : held_) s.shutdown();
    held_.clear();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void serve() {
    for (size_t n = 0;; ++n) {
      auto conn = platform::accept_peer(listener_);
      if (stopping_) return;
      if (!conn) continue;
      std::string line;
      char c;
      for (;;) {
        auto got = platform::pipe_read(*conn, &c, 1);
        if (!got || *got == 0 || c == '\n') break;
        line += c;
      }
      FakeReply reply = script_(line, n);
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      if (reply.bytes) (void)platform::pipe_write_all(*conn, *reply.bytes);
      if (reply.hold_open) held_.push_back(*conn);
    }
  }

  std::string path_;
  std::function<FakeReply(const std::string&, size_t)> script_;
  platform::Listener listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<platform::Socket> held_;
};

// A fake that answers every request with the same bytes.
inline std::function<FakeReply(const std::string&, size_t)> always(std::string bytes) {
  return [bytes](const std::string&, size_t) { return FakeReply{bytes}; };
}

}  // namespace zc::test
