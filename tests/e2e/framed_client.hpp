// A framed client of a real core for tests: it says `hello` with framed true, then speaks frames.
// Requests go on channel 0 and their replies are matched by id; every other frame is kept per
// channel, in arrival order, for the test to take with a deadline. A reader thread does the
// reading, so a test never blocks on the pipe; the destructor ends the connection and joins it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/core_harness.hpp"
#include "json/json.hpp"
#include "platform/socket.hpp"
#include "wire/frame.hpp"
#include "wire/blocking.hpp"

namespace zc::test {

using namespace std::chrono_literals;

class FramedClient {
 public:
  struct Options {
    // Bytes written in the same write as the hello line (frames that ride behind it).
    std::string behind;
    // Grant a CREDIT of each stream DATA frame's length as it arrives, as the attach client does.
    bool auto_credit = true;
    // The hello's params (a core dialling in names itself there).
    std::string hello_params = R"({"framed":true})";
  };

  explicit FramedClient(const Core& core) : FramedClient(core, Options{}) {}
  FramedClient(const Core& core, Options opt)
      : socket_(core.connect()), writer_(socket_), reader_(socket_), auto_credit_(opt.auto_credit) {
    const std::string hello =
        R"({"jsonrpc":"2.0","id":0,"method":"hello","params":)" + opt.hello_params + "}\n" + opt.behind;
    EXPECT_TRUE(wire::write_raw(writer_, hello));
    auto line = reader_.read_line();
    EXPECT_TRUE(line) << "no hello reply";
    if (line) {
      if (auto v = json::parse(*line)) hello_reply = *v;
    }
    EXPECT_EQ(at(hello_reply, {"result", "framed"}), "true") << (line ? *line : "");
    thread_ = std::thread([this] { read_loop(); });
  }

  ~FramedClient() { close(); }

  FramedClient(const FramedClient&) = delete;
  FramedClient& operator=(const FramedClient&) = delete;

  // Ends the connection from this side and waits for the reader thread.
  void close() {
    socket_.shutdown();
    if (thread_.joinable()) thread_.join();
  }

  json::Value hello_reply;

  // ---- channel 0 ---------------------------------------------------------------------------------

  // Sends a request with a fresh id and returns that id.
  int64_t request(std::string_view method, std::string_view params_json = "{}") {
    const int64_t id = next_id_++;
    send_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                 R"(","params":)" + std::string(params_json) + "}");
    return id;
  }
  // One JSON-RPC message as a DATA frame on channel 0.
  void send_message(std::string_view json_text) { send(0, wire::FrameKind::DATA, json_text); }

  // The reply whose id is `id` (its JSON text), once it came; none by the deadline.
  std::optional<json::Value> reply(std::string_view id_json, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = replies_.begin(); it != replies_.end(); ++it)
        if (at(*it, {"id"}) == id_json) {
          json::Value v = std::move(*it);
          replies_.erase(it);
          return v;
        }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::optional<json::Value> reply(int64_t id, std::chrono::milliseconds timeout = 20s) {
    return reply(std::to_string(id), timeout);
  }

  // A request and its reply envelope (a null value, and a test failure, when none came).
  json::Value call(std::string_view method, std::string_view params_json = "{}",
                   std::chrono::milliseconds timeout = 20s) {
    auto r = reply(request(method, params_json), timeout);
    EXPECT_TRUE(r) << method << ": no reply";
    return r ? *r : json::Value();
  }

  // Every channel-0 message that came and was not taken as a reply yet, oldest first.
  std::vector<json::Value> messages() {
    std::lock_guard lk(mu_);
    return {replies_.begin(), replies_.end()};
  }

  // ---- stream channels ---------------------------------------------------------------------------

  void send(uint32_t channel, wire::FrameKind kind, std::string_view payload) {
    send(channel, static_cast<uint8_t>(kind), payload);
  }
  void send(uint32_t channel, uint8_t kind, std::string_view payload) {
    EXPECT_TRUE(wire::write_raw(writer_, wire::encode_frame(channel, kind, payload)));
  }
  void send_raw(std::string_view bytes) { EXPECT_TRUE(wire::write_raw(writer_, bytes)); }
  void credit(uint32_t channel, uint32_t amount) { send(channel, wire::FrameKind::CREDIT, wire::u32_payload(amount)); }

  // The next frame of `channel` (any kind), taken out; none by the deadline.
  std::optional<wire::Frame> next_frame(uint32_t channel, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto& q = streams_[channel];
      if (!q.empty()) {
        wire::Frame f = std::move(q.front());
        q.pop_front();
        return f;
      }
      if (ended_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        if (!streams_[channel].empty()) continue;
        return std::nullopt;
      }
    }
  }

  // DATA bytes of `channel` taken until they hold `needle` (everything taken, the needle
  // included); none when the deadline came first. Frames of other kinds are kept aside in `others`.
  std::optional<std::string> data_until(uint32_t channel, std::string_view needle,
                                        std::chrono::milliseconds timeout = 20s,
                                        std::vector<wire::Frame>* others = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next_frame(channel, left);
      if (!f) return std::nullopt;
      if (f->kind == uint8_t(wire::FrameKind::DATA))
        got += f->payload;
      else if (others)
        others->push_back(std::move(*f));
    }
    return got;
  }

  // Every frame of every channel in arrival order, as (channel, kind) pairs, replies included.
  std::vector<std::pair<uint32_t, uint8_t>> arrival() {
    std::lock_guard lk(mu_);
    return arrival_;
  }

  // Whether the core has ended the connection by the deadline.
  bool ended(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, std::chrono::steady_clock::now() + timeout, [&] { return ended_; });
  }

 private:
  void read_loop() {
    for (;;) {
      std::optional<wire::Frame> f = reader_.read_frame();
      if (f && f->channel != 0 && auto_credit_ && f->kind == uint8_t(wire::FrameKind::DATA) && !f->payload.empty())
        (void)wire::write_frame(writer_, f->channel, wire::FrameKind::CREDIT,
                                wire::u32_payload(static_cast<uint32_t>(f->payload.size())));
      std::lock_guard lk(mu_);
      if (!f) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      arrival_.emplace_back(f->channel, f->kind);
      if (f->channel == 0) {
        auto v = json::parse(f->payload);
        EXPECT_TRUE(v) << "channel 0 carried no JSON: " << f->payload;
        if (v) replies_.push_back(std::move(*v));
      } else {
        streams_[f->channel].push_back(std::move(*f));
      }
      cv_.notify_all();
    }
  }

  platform::Socket socket_;
  wire::FrameWriter writer_;
  wire::FrameReader reader_;
  bool auto_credit_;
  int64_t next_id_ = 1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::deque<json::Value> replies_;
  std::map<uint32_t, std::deque<wire::Frame>> streams_;
  std::vector<std::pair<uint32_t, uint8_t>> arrival_;
};

}  // namespace zc::test
