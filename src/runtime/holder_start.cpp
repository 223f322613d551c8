// Starting a holder when a launch needs one, and the detached start of our own background
// processes that the client and the holders share.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/identity.hpp"
#include "platform/process.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/links.hpp"

namespace zc::runtime {

namespace {

std::mutex g_exe_mu;
std::string g_exe;

constexpr std::string_view kStopping = "the core is stopping or restarting";

}  // namespace

void set_executable_path(std::string path) {
  std::lock_guard lk(g_exe_mu);
  g_exe = std::move(path);
}

std::string executable_path() {
  std::lock_guard lk(g_exe_mu);
  return g_exe;
}

std::string new_holder_pipe_name(const std::string& holder_socket) {
  std::string name = holder_socket;
  if (name.ends_with(".sock")) name.resize(name.size() - 5);
  return name + "." + platform::random_hex().substr(0, 8) + ".sock";
}

asio::awaitable<Result<void>> on_blocking_pool(Runtime& rt, std::function<Result<void>()> work) {
  auto [tx, rx] = oneshot<Result<void>>();
  // Once handed over, the work runs to its end even when nobody waits for it any more.
  asio::post(*rt.blocking, [work = std::move(work), tx = std::move(tx)]() mutable {
    try {
      tx.send(work());
    } catch (const std::exception& e) {
      tx.send(fail(RpcError::internal(e.what())));
    }
  });
  auto [got, value] = co_await rx.receive();
  if (got != Got::Value) co_return fail(RpcError::internal("the blocking task was lost"));
  co_return std::move(*value);
}

asio::awaitable<Result<void>> start_holder(std::shared_ptr<Runtime> rt) {
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<Result<void>()> work = [rt] { return start_holder_process(rt); };
  auto r = co_await on_blocking_pool(*rt, std::move(work));
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void>();
}

bool is_stopping(Runtime& rt) {
  {
    auto s = rt.lock();
    if (s->stopping) return true;
  }
  return rt.restarting.load();
}

Result<void> start_holder_process(const std::shared_ptr<Runtime>& rt) {
  std::lock_guard start(rt->holder_start_lock);
  if (is_stopping(*rt)) return fail(RpcError::internal(std::string(kStopping)));
  {
    auto s = rt->lock();
    for (const HolderLink& l : s->holders)
      if (l.current) return {};
  }
  std::string pipe_name = new_holder_pipe_name(rt->paths.holder_socket);
  if (auto r = spawn_detached(rt->paths, {"hold", "--socket", pipe_name}, "holder.log"); !r) return r;
  auto pipe = connect_holder_pipe(pipe_name, "holder");
  if (!pipe) return fail(std::move(pipe.error()));
  // The handshake guards itself: a holder that never answers does not keep the start lock.
  auto adopted = holder_handshake(rt, std::move(*pipe), true, pipe_name, std::nullopt);
  if (!adopted) return fail(std::move(adopted.error()));
  return {};
}

Result<void> spawn_detached(const settings::paths::Paths& paths, const std::vector<std::string>& args,
                            const std::string& log_name) {
  if (auto r = paths.create_dirs(); !r) return fail(RpcError::internal(std::move(r.error().message)));
  std::string exe = executable_path();
  if (exe.empty()) {
    auto current = platform::current_exe();
    if (!current) return fail(RpcError::internal(current.error().message()));
    exe = std::move(*current);
  }
  // A background process begins in the home folder, so it pins no folder a client ran in.
  const char* home = std::getenv("HOME");
  std::string cwd = home && *home == '/' ? home : "/";
  auto r = platform::spawn_detached(exe, args, paths.state_dir + "/" + log_name, cwd);
  if (!r) return fail(RpcError::internal(r.error().message()));
  return {};
}

Result<platform::Socket> connect_holder_pipe(const std::string& path, const std::string& what) {
  const auto start = Clock::now();
  for (;;) {
    auto pipe = platform::open_pipe(path);
    if (pipe) return std::move(*pipe);
    if (Clock::now() - start > std::chrono::seconds(5))
      return fail(RpcError::internal(what + " did not start within 5 s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool terminal_exists(std::optional<uint32_t> id, Runtime& rt) {
  if (!id) return false;
  auto s = rt.lock();
  return s->registry.terminals.contains(*id);
}

}  // namespace zc::runtime
