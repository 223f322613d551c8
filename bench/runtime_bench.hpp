// What the whole-runtime benchmarks share: a private environment that this process and the holders
// it starts live in, a runtime with its io thread, launching programs, and the workload file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/harness.hpp"
#include "base/address.hpp"
#include "settings/paths.hpp"
#include "holder/proto.hpp"
#include "run/launch.hpp"
#include "runtime/links.hpp"
#include "runtime/runtime.hpp"

namespace zc::bench {

using Clock = std::chrono::steady_clock;
inline constexpr const char* kCoreId = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holders never start a core of their own, and they run the built `zc`.
inline void enter_current() {
  ::setenv("ZC_HOLDER_GRACE_MS", "600000", 1);
  runtime::set_executable_path(test::zc_binary());
  holder::proto::init_build_text(test::zc_binary());
}

// This process takes the environment's HOME, XDG folders and session, so the paths it resolves and
// the holders it starts are the environment's.
inline void enter(const test::Env& env) {
  for (const std::string& kv : env.env()) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (key == "HOME" || key.starts_with("XDG_") || key.starts_with("ZC_")) ::setenv(key.c_str(), kv.c_str() + eq + 1, 1);
  }
  enter_current();
}

inline settings::paths::Paths current_paths() {
  auto paths = settings::paths::resolve_from(settings::paths::current_inputs());
  if (!paths) die("paths: " + paths.error().message);
  if (auto made = paths->create_dirs(); !made) die("folders: " + made.error().message);
  return *paths;
}

// A runtime and the io thread its coroutines run on.
struct Core {
  std::shared_ptr<runtime::Runtime> rt;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;

  explicit Core(std::shared_ptr<runtime::Runtime> r) : rt(std::move(r)), thread([this] { io.run(); }) {}
  ~Core() {
    work.reset();
    io.stop();
    thread.join();
  }

  // Starts `argv` in a new terminal of that size; its id.
  uint32_t launch(std::vector<std::string> argv, uint16_t cols, uint16_t rows) {
    api::RunParams p;
    p.argv = std::move(argv);
    p.size = api::InitialSize{cols, rows};
    p.no_parent = true;
    auto fut = asio::co_spawn(io, run::launch(rt, p), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) die("launch: no answer");
    auto t = fut.get();
    if (!t) die("launch: " + t.error().message);
    return *base::parse_address(t->address);
  }

  // Waits until every terminal in `ids` printed `lines` line feeds.
  void wait_printed(const std::vector<uint32_t>& ids, uint64_t lines, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      size_t done = 0;
      {
        auto s = rt->lock();
        for (uint32_t id : ids) {
          auto it = s->registry.terminals.find(id);
          if (it != s->registry.terminals.end() && it->second.printed >= lines) ++done;
        }
      }
      if (done == ids.size()) return;
      if (Clock::now() > deadline) die("the programs did not print everything in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// The coloured workload of gen_vt_workload.py in `path`: `bytes` of it exactly.
inline std::string workload(const std::string& path, uint64_t bytes) {
  const std::string cmd = "python3 " + test::source_dir() + "/bench/gen_vt_workload.py " + path + " " +
                          std::to_string(static_cast<double>(bytes) / 1e6 + 0.01);
  if (std::system(cmd.c_str()) != 0) die("cannot make the workload: " + cmd);
  auto made = test::read_file(path);
  if (!made || made->size() < bytes) die("cannot read the workload " + path);
  made->resize(bytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(made->data(), 1, made->size(), f) != made->size() || std::fclose(f) != 0)
    die("cannot write the workload " + path);
  return *made;
}

inline uint64_t line_feeds(const std::string& bytes) {
  return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace zc::bench
