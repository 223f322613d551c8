// Kept terminals get this machine's shell in place of a lost program, in the same terminal (same
// id, name, labels, parent and counters), after a back-off that grows while the shells keep dying
// young.
#include "runtime/kept.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "settings/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/end.hpp"
#include "runtime/live.hpp"
#include "runtime/shell.hpp"
#include "runtime/pool.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {

namespace {

namespace proto = holder::proto;

// Expects the caller to hold the state lock, since it reads `s.stopping` straight from the guarded
// state; `is_stopping` takes that lock itself.
bool stopped(Runtime& rt, const RuntimeState& s) {
  return s.stopping || rt.restarting.load() || host_shutting_down(rt);
}

HolderLink* current_link(RuntimeState& s) {
  for (HolderLink& link : s.holders) {
    if (link.current) return &link;
  }
  return nullptr;
}

}  // namespace

std::string restart_dir(const Terminal& t, const Env& env, const std::function<bool(const std::string&)>& is_dir) {
  if (t.last_cwd && is_dir(*t.last_cwd)) return *t.last_cwd;
  if (is_dir(t.cwd)) return t.cwd;
  // Looked up in the replacement shell's environment, not the core's own, and returned without the
  // `is_dir` check.
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    if (auto it = env.find(name); it != env.end()) return it->second;
  }
  return "/";
}

bool waits_for_shell(const Terminal& t) { return t.live() && t.keep && !t.holder; }

std::vector<uint32_t> start_due_shells(Runtime& rt, RuntimeState& s, bool forced, const KeptShell& shell,
                                       const std::function<bool(const std::string&)>& is_dir) {
  uint64_t now = rt.now_ms();
  // The ids are gathered before any record changes. A terminal with `restart_after_ms` 5000 is due
  // at 5000 but not at 4999, unless the pass is forced.
  std::vector<uint32_t> due;
  for (const auto& [id, t] : s.registry.terminals) {
    if (waits_for_shell(t) && (forced || now >= t.restart_after_ms)) due.push_back(id);
  }
  std::vector<uint32_t> started;
  for (uint32_t id : due) {
    // Looked up again for each terminal; on a break the remaining ones still have no holder, so
    // they stay waiting for a later pass.
    HolderLink* link = current_link(s);
    if (!link) break;
    Terminal& t = s.registry.terminals.at(id);
    Env env = compose_child_env(shell.login, Env(t.restart_env.begin(), t.restart_env.end()));
    std::string cwd = restart_dir(t, env, is_dir);
    auto [full_env, scope] = terminal_env(rt, id, cwd, std::move(env));

    t.scope = std::move(scope);
    // From here `waits_for_shell` is false for this terminal, so another pass does not start a
    // second shell in it.
    t.holder = link->instance;
    t.argv = shell.argv;
    t.cwd = cwd;
    // These settings and states belonged to the lost program and must not be applied to the shell.
    t.template_name.reset();
    t.submit.reset();
    t.stop.reset();
    t.paste_gap_ms.reset();
    t.reported = false;
    t.status_group.reset();
    t.title.clear();
    t.full_screen = false;
    t.win32_input = false;
    t.printed = 0;
    t.screen = Screen::Exact;
    // The new program's output is counted from its start.
    Live& live = s.lives[id];
    live.output_at.reset();
    live.status_group_asked = false;

    // Built with the same columns and rows as the Spawn below, so the screen and the shell agree
    // on the size.
    vt::Emulator emulator = vt::Emulator::create(t.cols, t.rows, shell.history_bytes);
    emulator.set_identity(t.identity);
    live.emulator = std::move(emulator);
    new_program_input(s, id);
    persist_registry(rt, s);

    proto::Spawn spawn{t.argv, std::move(full_env), t.cwd, t.cols, t.rows};
    link->frames.send(proto::encode_spawn(id, spawn));
    // Listed once its Spawn frame is sent; the holder's answer comes separately, through
    // `settle_spawn`.
    started.push_back(id);
  }
  return started;
}

asio::awaitable<void> recover_kept_terminals(std::shared_ptr<Runtime> rt, bool forced) {
  {
    // The inner scope frees the lock before the first `co_await`; `start_holder_process` takes it
    // on a pool thread.
    StateGuard s = rt->lock();
    bool any = false;
    for (const auto& [id, t] : s->registry.terminals) any = any || waits_for_shell(t);
    if (!any || stopped(*rt, *s)) co_return;
  }

  if (auto linked = co_await start_holder(rt); !linked) {
    platform::log_line("core: kept terminals waiting for a holder: " + linked.error().message);
    co_return;
  }

  // A failed load becomes the error of `argv`, so `config` holds a value wherever the check below
  // passes.
  auto config = settings::config::load(rt->paths.config_file);
  Result<std::vector<std::string>> argv = config ? shell_command(*config) : fail(std::move(config.error()));
  if (!argv) {
    platform::log_line("core: kept terminals waiting for a shell: " + argv.error().message);
    co_return;
  }

  KeptShell shell{std::move(*argv), {}, settings::config::history_bytes_of(*config)};
  co_await on_blocking_pool(*rt, [&] { shell.login = platform::login_environment(); });

  // The state may have changed during the waits, so the stop check is repeated and
  // `start_due_shells` picks the due terminals afresh under this lock.
  StateGuard s = rt->lock();
  if (stopped(*rt, *s)) co_return;
  start_due_shells(*rt, *s, forced, shell, platform::is_directory);
}

}  // namespace zc::runtime
