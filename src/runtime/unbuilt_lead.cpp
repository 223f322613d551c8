/*
 * Gives the runtime's central operations and its event functions bodies that end the process: each
 * passes its own name to `unbuilt`, which prints it to stderr and aborts. Only the constructor and
 * destructor of `Runtime` do their normal work. No state is touched and no result or error reaches
 * a caller.
 */
#include "runtime/runtime.hpp"
#include "runtime/unbuilt.hpp"
#include <asio/thread_pool.hpp>
namespace zc::runtime {
Runtime::Runtime() = default;
Runtime::~Runtime() = default;
void Runtime::mark_dirty() { unbuilt(__func__); }
// No return statement is needed, here or in the other plain functions with a result, because
// `unbuilt` is [[noreturn]].
uint64_t Runtime::now_ms() const { unbuilt(__func__); }
Result<std::shared_ptr<Runtime>> make_runtime(base::paths::Paths, std::string, std::string, Hooks) { unbuilt(__func__); }
std::string screen_snapshot_path(const std::string&, uint32_t) { unbuilt(__func__); }
std::string terminal_files_dir(const std::string&, uint32_t) { unbuilt(__func__); }
void emit_terminal_event(Runtime&, RuntimeState&, std::string_view, uint32_t, json::Value, const Terminal*) { unbuilt(__func__); }
void remove_terminal(Runtime&, RuntimeState&, uint32_t) { unbuilt(__func__); }
void mark_news_seen(Runtime&, const std::optional<std::string>&, uint32_t) { unbuilt(__func__); }
void reap_after_parent_read(Runtime&, const std::optional<std::string>&, uint32_t) { unbuilt(__func__); }
void persist_registry(Runtime&, RuntimeState&) { unbuilt(__func__); }
// The `co_return` is never reached, but its presence makes the function a coroutine: calling it
// only creates the task, and the abort comes once that task runs.
asio::awaitable<Result<void>> await_persisted(Runtime&) { unbuilt(__func__); co_return Result<void>(); }
// Not a coroutine, so this one aborts at the call itself.
Result<void> await_persisted_blocking(Runtime&) { unbuilt(__func__); }
asio::awaitable<void> deferred_save_task(std::shared_ptr<Runtime>) { unbuilt(__func__); co_return; }
HolderLink* find_link(RuntimeState&, std::string_view) { unbuilt(__func__); }
bool queue_to_holder(RuntimeState&, uint32_t, std::string) { unbuilt(__func__); }
namespace events {
// `__func__` holds the bare function name, so the message says "event_record" without the `events`
// namespace.
json::Value event_record(const Terminal&) { unbuilt(__func__); }
std::string notification_line(std::string_view, const json::Value&) { unbuilt(__func__); }
bool filter_matches(const Filter&, const json::Value&) { unbuilt(__func__); }
json::Value snapshot(const RuntimeState&, const Filter&) { unbuilt(__func__); }
void publish(Runtime&, RuntimeState&, json::Value, const json::Value&, const json::Value*) { unbuilt(__func__); }
void publish_terminal_event(Runtime&, RuntimeState&, std::string_view, std::string_view, json::Value, const json::Value&, const json::Value*) { unbuilt(__func__); }
void build_event(Runtime&, RuntimeState&, json::Value, std::optional<std::string>) { unbuilt(__func__); }
}  // namespace events
}  // namespace zc::runtime
