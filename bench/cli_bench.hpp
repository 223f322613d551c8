// What the command-line benchmarks share: whole processes timed from start to exit in one private
// environment, the `zc` client against a private tmux server's own command-line client.
#pragma once

#include "api_bench.hpp"

namespace zc::bench {

// One process run to its end, and how long that took from fork to reaped exit.
struct Timed {
  double ms = 0;
  test::RunResult result;
};

inline Timed timed_run(test::Env& env, std::vector<std::string> argv,
                       std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
  const auto t0 = Clock::now();
  test::RunResult r = env.run(std::move(argv), {}, timeout);
  return Timed{ms_since(t0), std::move(r)};
}

inline std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Runs `argv` and ends the benchmark unless it exits 0.
inline std::string checked(test::Env& env, std::vector<std::string> argv,
                           std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
  test::RunResult r = env.run(argv, {}, timeout);
  if (r.code != 0)
    die(joined(argv) + " exited " + std::to_string(r.code) + (r.timed_out ? " (timed out)" : "") + ": " +
        r.err.substr(0, 2000));
  return r.out;
}

// The environment made ready for both sides: a tmux of its own (its socket folder inside the
// environment), no tmux client of the caller's to nest into.
inline void prepare(test::Env& env) {
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  env.set("TMUX_TMPDIR", env.root().string());
  env.unset("TMUX");
  env.unset("TMUX_PANE");
  enter(env);
}

// A tmux server on a private `-L` socket of the environment (TMUX_TMPDIR), without configuration,
// driven by its own command-line client: one process per command, as a person or a script uses it.
class TmuxCli {
 public:
  explicit TmuxCli(test::Env& env) : env_(env), binary_(on_path("tmux")) {}
  ~TmuxCli() { (void)env_.run(argv({"kill-server"}), {}, std::chrono::seconds(10)); }

  std::vector<std::string> argv(std::vector<std::string> args) const {
    std::vector<std::string> out = {binary_, "-L", "zcbench", "-f", "/dev/null"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  std::string run(std::vector<std::string> args) { return checked(env_, argv(std::move(args))); }
  Timed timed(std::vector<std::string> args) { return timed_run(env_, argv(std::move(args))); }

 private:
  test::Env& env_;
  std::string binary_;
};

inline void print_quantiles(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %8.2f ms   p90 %8.2f ms   min %8.2f ms\n", what, quantile(ms, 0.5), quantile(ms, 0.9),
              quantile(ms, 0.0));
}

}  // namespace zc::bench
