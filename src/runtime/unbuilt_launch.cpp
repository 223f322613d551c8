/*
 * Defines launch and recovery operations that, when run, print their own name to stderr and abort
 * the process.
 */
#include "runtime/lifecycle.hpp"
#include "runtime/unbuilt.hpp"
namespace zc::runtime {
void settle_spawn(Runtime&, RuntimeState&, std::string_view, uint32_t, std::variant<uint32_t, std::string>) { unbuilt(__func__); }
Env compose_child_env(Env, Env) { unbuilt(__func__); }
std::pair<Env, std::string> terminal_env(const Runtime&, uint32_t, const std::string&, Env) { unbuilt(__func__); }
// The `co_return` makes this a coroutine, so it aborts when awaited.
asio::awaitable<void> recover_kept_terminals(std::shared_ptr<Runtime>, bool) { unbuilt(__func__); co_return; }
}  // namespace zc::runtime
