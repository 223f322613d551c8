// A stand-in for the core on a real socket: each connection's first request line (and, when the
// script asks for it, every later one) is recorded and answered with whatever the test's script says
// for that connection (or closed unanswered), so the client's handling of every kind of reply can be
// driven exactly.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.hpp"

namespace zc::test {

// What the fake does with one connection after reading its request line.
struct FakeReply {
  std::optional<std::string> bytes;  // written as they are; none: close without answering
  bool hold_open = false;            // keep the connection open after the reply until the fake ends
  bool keep_reading = false;         // answer the connection's next request line too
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
    std::vector<std::string> out;
    for (const auto& [n, line] : lines_) out.push_back(line);
    return out;
  }
  // The same, each led by its connection's number and a space ("0 {...}").
  std::vector<std::string> numbered_lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [n, line] : lines_) out.push_back(std::to_string(n) + " " + line);
    return out;
  }

 private:
  void serve() {
    for (size_t n = 0;; ++n) {
      auto conn = platform::accept_peer(listener_);
      if (stopping_) return;
      if (!conn) continue;
      for (bool first = true;; first = false) {
        std::string line;
        char c;
        bool ended = false;
        for (;;) {
          auto got = platform::pipe_read(*conn, &c, 1);
          if (!got || *got == 0) {
            ended = true;
            break;
          }
          if (c == '\n') break;
          line += c;
        }
        // A later line is answered only when it arrived whole.
        if (ended && !first) break;
        FakeReply reply = script_(line, n);
        std::lock_guard lk(mu_);
        lines_.emplace_back(n, line);
        if (reply.bytes) (void)platform::pipe_write_all(*conn, *reply.bytes);
        if (reply.hold_open) held_.push_back(*conn);
        if (ended || !reply.keep_reading) break;
      }
    }
  }

  std::string path_;
  std::function<FakeReply(const std::string&, size_t)> script_;
  platform::Listener listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<size_t, std::string>> lines_;
  std::vector<platform::Socket> held_;
};

// A fake that answers every request with the same bytes.
inline std::function<FakeReply(const std::string&, size_t)> always(std::string bytes) {
  return [bytes](const std::string&, size_t) { return FakeReply{bytes}; };
}

}  // namespace zc::test
