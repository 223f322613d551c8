// A core's runtime inside the test process: a private environment (HOME, XDG folders and
// ZC_SESSION, set in this process too, so the holders it starts inherit them), a Runtime made from
// it, an io_context on its own thread, a way to run a coroutine there to its end with a deadline,
// and a clean-up that shuts the holders down and kills whatever of the session is left, even when
// the test failed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "settings/paths.hpp"
#include "e2e/harness.hpp"
#include "holder/proto.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"
#include "runtime/runtime.hpp"

namespace zc::test {

class RuntimeHarness {
 public:
  // `tune` may change the hooks before the runtime is made.
  explicit RuntimeHarness(const std::function<void(runtime::Hooks&)>& tune = {}) {
    // The environment of this process is the holders' environment: save ours to put it back.
    for (const std::string& kv : env.env()) {
      auto eq = kv.find('=');
      std::string key = kv.substr(0, eq);
      if (key == "HOME" || key.starts_with("XDG_") || key.starts_with("ZC_")) set_env(key, kv.substr(eq + 1));
    }
    for (const char* key : {"ZC_SOCKET", "ZC_SCOPE", "ZC_RUNTIME", "ZC_TERMINAL_ID", "ZC_TERMINAL_SOCKET"})
      unset_env(key);
    // Holders are the built `zc`; the core's build text must be the one they compute.
    runtime::set_executable_path(zc_binary());
    zc::holder::proto::init_build_text(zc_binary());

    settings::paths::Inputs in = settings::paths::current_inputs();
    auto paths = settings::paths::resolve_from(in);
    if (!paths) throw std::runtime_error("paths: " + paths.error().message);
    if (auto made = paths->create_dirs(); !made) throw std::runtime_error("folders: " + made.error().message);
    runtime::Hooks hooks;
    if (tune) tune(hooks);
    auto made = runtime::make_runtime(*paths, "c0ffee00c0ffee00c0ffee00c0ffee00", "test", std::move(hooks));
    if (!made) throw std::runtime_error("make_runtime: " + made.error().message);
    rt = std::move(*made);
    io_thread_ = std::thread([this] { io.run(); });
  }

  RuntimeHarness(const RuntimeHarness&) = delete;
  RuntimeHarness& operator=(const RuntimeHarness&) = delete;

  ~RuntimeHarness() { shut_down(); }

  // Ends the holders (they end their programs), the io thread and every process of the session.
  // Safe to call twice.
  void shut_down() {
    if (rt) runtime::stop_holders(rt, true);
    work_.reset();
    io.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (rt && rt->blocking) rt->blocking->join();
    rt.reset();
    env.cleanup();
    for (auto& [key, value] : saved_) {
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
    saved_.clear();
  }

  // Runs the coroutine on the io thread and waits for its result; a deadline that passes first
  // fails the test (the coroutine keeps running until the harness goes).
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not end within " << deadline.count() << " ms";
      return std::nullopt;
    }
    return fut.get();
  }
  void run(asio::awaitable<void> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not end within " << deadline.count() << " ms";
      return;
    }
    fut.get();
  }

  // The pids of the session's holders (`zc hold`, not their watchers).
  std::vector<pid_t> holder_pids() const { return session_holders(env); }

  Env env;  // first: it goes last
  asio::io_context io;
  std::shared_ptr<runtime::Runtime> rt;

 private:
  void set_env(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }
  void remember(const std::string& key) {
    if (saved_.contains(key)) return;
    const char* old = std::getenv(key.c_str());
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io)};
  std::thread io_thread_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zc::test
