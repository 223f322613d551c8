// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/exec/exec.hpp"

#include <cmath>

#include "api/base64.hpp"
#include "api/dispatch_errors.hpp"
#include "platform/exec_process.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/process.hpp"
#include "run/refusals.hpp"
#include "run/run.hpp"
#include "run/text_checks.hpp"
#include "runtime/base_dir.hpp"
#include "runtime/links.hpp"
#include "runtime/runtime.hpp"
#include "tools/exec/run.hpp"

namespace zc::tools::exec {

namespace {

RpcError cannot_start(const std::string& program, const std::string& cwd, const std::string& why) {
  // When the working folder isn't a directory, the message names that folder, since the program
  // itself may be fine.
  const std::string what = platform::is_directory(cwd) ? program : "folder " + cwd;
  return RpcError::app("spawn_failed", "cannot start " + what + ": " + why);
}

asio::awaitable<platform::EnvMap> login_environment(runtime::Runtime& rt) {
  // The map is shared with the job, so the job still has valid memory to write to if this
  // coroutine is destroyed while waiting. The job's result is ignored, and a map that was never
  // filled comes back empty.
  auto env = std::make_shared<platform::EnvMap>();
  std::function<Result<void>()> work = [env]() -> Result<void> {
    *env = platform::login_environment();
    return {};
  };
  (void)co_await runtime::on_blocking_pool(rt, std::move(work));
  co_return std::move(*env);
}

}  // namespace

Result<Request> check_request(const api::ExecParams& p) {
  Request r;
  // Exactly one form is accepted: both together and neither are refused. An empty `line` still
  // counts as given, while an empty argv counts as absent.
  if (p.line && p.argv.empty()) {
    r.argv = platform::shell_argv(*p.line);
  } else if (!p.line && !p.argv.empty()) {
    r.argv = p.argv;
  } else {
    return fail(RpcError::invalid_params("give either argv or line"));
  }
  const double seconds = p.timeout.value_or(kDefaultSeconds);
  // The negated form also refuses NaN, because every comparison with NaN is false.
  if (!(seconds > 0 && seconds <= kMaxSeconds)) {
    return fail(RpcError::invalid_params("timeout must be more than 0 and at most " + api::plain_number(kMaxSeconds) +
                                         " s, not " + api::plain_number(seconds)));
  }
  // The range check above keeps this conversion in bounds: the maximum of 600 s is 6e11 ns, far
  // below the int64_t limit. 0.5 s becomes 500000000 ns.
  r.limit = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
  if (p.input) {
    auto bytes = api::decode_base64(*p.input);
    if (!bytes || bytes->size() > kInputLimit) return fail(RpcError::invalid_params("input: base64, at most 8 MB raw"));
    r.input = std::move(*bytes);
  }
  if (p.line) {
    // The caller's own text is checked, not the argv built from it, so an error names the
    // parameter the caller sent.
    if (auto ok = run::check_text("line", *p.line); !ok) return fail(std::move(ok.error()));
  } else {
    for (const auto& a : p.argv)
      if (auto ok = run::check_text("argv", a); !ok) return fail(std::move(ok.error()));
  }
  if (p.cwd) {
    if (auto ok = run::check_text("cwd", *p.cwd); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = run::check_env(p.env); !ok) return fail(std::move(ok.error()));
  return r;
}

// Checks the request, takes a place, writes the marker, starts the program and waits for its
// outcome. Whatever has been acquired must have an owner at each co_await and co_return: first the
// local objects, then, once the program runs, the guard.
asio::awaitable<Result<api::ExecResult>> machine_exec(std::shared_ptr<runtime::Runtime> rt, api::ExecParams params,
                                                      bool from_core) {
  auto checked = check_request(params);
  if (!checked) co_return fail(std::move(checked.error()));
  Request req = std::move(*checked);
  if (rt->lock()->stopping) co_return fail(run::stopping_error());
  // The place belongs to this frame until the Cleanup takes it, so an early return gives it back.
  std::optional<Place> place = Place::take();
  if (!place) {
    co_return fail(RpcError::app("unavailable", std::to_string(kMaxExecs) + " execs are running already",
                                 "try again when one is done"));
  }
  const std::string cwd = runtime::base_dir(from_core, params.cwd);
  // One token links three things: the marker's file name, the child's environment and the Cleanup
  // that later looks for its carriers.
  const std::string token = "0-" + platform::random_hex();
  const std::string folder = rt->paths.state_dir + "/execs";
  const std::string marker = folder + "/" + token;
  auto noted = platform::create_dir_all(folder);
  // The marker is on disk before the program can start, so no command runs without one.
  if (noted) noted = platform::create_empty_file(marker);
  if (!noted) co_return fail(RpcError::internal("cannot note the exec: " + noted.error().message()));
  struct Marker {
    const std::string* path;
    ~Marker() {
      if (path) (void)platform::remove_file(*path);
    }
  } undo{&marker};

  platform::EnvMap base = co_await login_environment(*rt);
  api::TextMap login;
  for (auto& [k, v] : base) login.emplace(k, std::move(v));
  api::TextMap env = run::api_child_environment(login, params.env, token, cwd);
  platform::ExecCommand cmd;
  cmd.argv = std::move(req.argv);
  cmd.cwd = cwd;
  cmd.input = req.input.has_value();
  // The program is looked up with the same variables the child will get, including those from the
  // request.
  platform::EnvMap lookup(env.begin(), env.end());
  cmd.env.reserve(env.size());
  for (const auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
  const std::string& program = cmd.argv.front();
  auto path = platform::resolve_program(program, cwd, lookup);
  if (!path) {
    // ENOTDIR is reported only when the folder's path exists but is something else. A missing
    // folder gives ENOENT, as does a missing program in a good folder.
    const int err = platform::is_directory(cwd) || !platform::entry_exists(cwd) ? ENOENT : ENOTDIR;
    co_return fail(cannot_start(program, cwd, platform::os_error_text(err)));
  }
  cmd.program = std::move(*path);

  const auto start = runtime::Clock::now();
  auto started = platform::start_exec(cmd);
  if (!started) co_return fail(cannot_start(program, cwd, started.error().message()));
  // From here the Cleanup removes the marker. Leaving the path set would delete it a second time,
  // behind the Cleanup's back.
  undo.path = nullptr;
  // If the request is abandoned during the run, destroying this guard ends the command.
  ExecGuard guard(Cleanup(std::move(started->child), token, marker, started->started, std::move(*place)));
  ExecOutcome out = co_await run_exec(*rt, guard, *started, std::move(req.input), req.limit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - start).count();

  // A stop of the core is answered as an error, and the output gathered so far is dropped. A
  // passed deadline still returns its output, with timed_out set.
  if (out.ended_by == EndedBy::stop) co_return fail(RpcError::app("unavailable", "the core stopped during the exec"));
  api::ExecResult r;
  // Without a readable status, code and signal keep their default values.
  if (out.status) {
    r.code = out.status->code;
    r.signal = out.status->signal;
  }
  r.stdout_b64 = api::encode_base64(out.output);
  r.stderr_b64 = api::encode_base64(out.errors);
  r.truncated = out.truncated;
  r.timed_out = out.ended_by == EndedBy::deadline;
  r.ms = static_cast<uint64_t>(ms < 0 ? 0 : ms);
  co_return r;
}

}  // namespace zc::tools::exec
