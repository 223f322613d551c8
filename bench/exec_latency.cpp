// What a one-off command through the core costs next to starting the program directly: a core
// holding many idle live terminals answers `machine.exec {"argv":["true"]}` requests one after
// another on one connection, against posix_spawn and wait of `true` from here. Run by hand on a
// release build:
//
//   exec_latency [terminals] [samples]     (default 100 terminals, 500 samples of each)
//
// Samples take turns between the two, so a busy machine slows both alike. The last line is
// "ratio_vs_direct_spawn: <r>", the p50 through the core over the direct p50.
#include <spawn.h>
#include <sys/wait.h>

#include "api_bench.hpp"

extern char** environ;

namespace {

using namespace zc;
using bench::Clock;
using bench::die;

double direct_spawn(const std::string& program) {
  char* args[] = {const_cast<char*>(program.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) die("posix_spawn failed");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = bench::ms_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("true did not exit 0");
  return ms;
}

double through_core(bench::ServeCore& core, bench::LineStream& conn) {
  const auto t0 = Clock::now();
  json::Value r = core.call(conn, "machine.exec", R"({"argv":["true"]})");
  const double ms = bench::ms_since(t0);
  const json::Value* code = r.find("code");
  if (!code || json::write(*code) != "0") die("machine.exec of true answered " + json::write(r));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const std::string truth = bench::on_path("true");

  test::Env env;
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  bench::enter(env);
  bench::seed_kept_terminals(env, n, 80, 24, "[\"" + bench::on_path("sh") + "\", \"-c\", \"exec cat\"]");
  std::printf("exec_latency: %d idle live terminals, %d samples of each\n", n, samples);
  std::fflush(stdout);

  std::vector<double> exec_ms, direct_ms;
  {
    bench::ServeCore core(env);
    bench::LineStream conn = core.connect();
    // Every kept terminal runs its program under the holder.
    const bool up = test::eventually(
        [&] {
          json::Value st = core.call(conn, "server.status");
          const json::Value* holder = st.find("holder");
          const json::Value* count = holder && holder->is_object() ? holder->find("terminals") : nullptr;
          return count && json::write(*count) == std::to_string(n);
        },
        std::chrono::seconds(120));
    if (!up) die("the terminals did not all start");
    for (int i = 0; i < 20; ++i) {
      (void)through_core(core, conn);
      (void)direct_spawn(truth);
    }
    for (int i = 0; i < samples; ++i) {
      exec_ms.push_back(through_core(core, conn));
      direct_ms.push_back(direct_spawn(truth));
    }
    (void)core.call(conn, "server.stop");
  }
  env.cleanup();

  const double exec_p50 = bench::quantile(exec_ms, 0.5), direct_p50 = bench::quantile(direct_ms, 0.5);
  std::printf("machine.exec true: p50 %.3f ms, p99 %.3f ms\n", exec_p50, bench::quantile(exec_ms, 0.99));
  std::printf("direct spawn true: p50 %.3f ms, p99 %.3f ms\n", direct_p50, bench::quantile(direct_ms, 0.99));
  std::printf("ratio_vs_direct_spawn: %.2f\n", exec_p50 / direct_p50);
  return 0;
}
