// A runtime with one live terminal behind a fake holder link, an io thread for the typing
// coroutines, and readers of the input frames the core queued for the holder.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/live.hpp"
#include "support/io_thread.hpp"
#include "holder/proto.hpp"
#include "run/typing.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"
#include "vt/emulator.hpp"

namespace zc::test {

struct TypingFixture : RuntimeFixture {
  IoThread loop;
  asio::io_context& io = loop.io;
  std::optional<runtime::QueueReceiver<std::string>> frames;
  std::map<std::string, std::optional<std::string>> saved_env;
  static constexpr const char* kHolder = "h1";

  void SetUp() override {
    RuntimeFixture::SetUp();
    frames.emplace(link(kHolder));
    loop.start();
  }
  void TearDown() override {
    loop.stop();
    for (auto& [k, v] : saved_env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

  // Sets an environment knob for this test only.
  void knob(const std::string& name, const std::string& value) {
    if (!saved_env.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A live, running terminal on the fake link, with its emulator; old enough to be settled.
  uint32_t live(const std::function<void(runtime::Terminal&)>& shape = {}) {
    uint32_t id = add([&](runtime::Terminal& t) {
      t.holder = kHolder;
      t.pid = 4242;
      t.created_ms = wall - 60'000;
      if (shape) shape(t);
    });
    rt->lock()->lives[id].emulator.emplace(vt::Emulator::create(80, 24));
    return id;
  }
  // Output the program printed: feeds the terminal's emulator (to set modes).
  void printed(uint32_t id, std::string_view bytes) { rt->lock()->lives[id].emulator.value().write(bytes); }

  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future);
  }

  // Types `steps` through the delivery, with `quiet` as the person-quiet period.
  std::future<Result<void>> deliver(uint32_t id, std::vector<run::InputStep> steps,
                                    runtime::Clock::duration quiet = runtime::Clock::duration::zero()) {
    return start(run::deliver_steps(
        rt, id, quiet,
        [steps](runtime::RuntimeState&) -> Result<std::vector<run::InputStep>> { return steps; }));
  }
  // A copy of the terminal's typing record (a fresh one when it has none).
  runtime::TypingState typing(uint32_t id) {
    auto s = rt->lock();
    const runtime::Live* live = s->lives.find(id);
    return live ? live->typing : runtime::TypingState{};
  }

  // The next input frame's payload for terminal `id`, waiting at most 10 s; none when none came.
  std::optional<std::string> next_input(uint32_t id,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      auto [got, bytes] = frames->receive_blocking(runtime::Clock::now() + limit);
      if (got != runtime::Got::Value) return std::nullopt;
      auto f = split_frame(*bytes);
      if (f.kind == static_cast<uint8_t>(holder::proto::HolderFrameKind::Input) && f.id == id)
        return f.payload;
    }
  }
  // Every input frame queued so far, without waiting.
  std::vector<std::string> queued_inputs() {
    std::vector<std::string> out;
    while (auto bytes = frames->try_receive()) {
      auto f = split_frame(*bytes);
      if (f.kind == static_cast<uint8_t>(holder::proto::HolderFrameKind::Input)) out.push_back(f.payload);
    }
    return out;
  }
};

}  // namespace zc::test
