/*
 * Builds and tears down the shared runtime record, and does the work on it that concerns
 * terminals, saving and holder links. A registry change reaches disk through persist_registry,
 * which hands a whole serialised copy to the writer; the writer's progress listener notifies
 * `persisted`, and that is what await_persisted sleeps on. A change that can wait goes through
 * mark_dirty instead, which wakes deferred_save_task. Functions given a RuntimeState work under
 * the caller's state lock, while mark_news_seen and reap_after_parent_read take that lock
 * themselves.
 */
#include "runtime/runtime.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "base/address.hpp"
#include "holder/proto.hpp"
#include "platform/files.hpp"
#include "runtime/viewer_facts.hpp"
#include "runtime/live.hpp"
#include "runtime/saved_screen.hpp"
#include "platform/own_files.hpp"

namespace zc::runtime {

namespace {

uint64_t system_wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

constexpr auto kDeferredSave = std::chrono::seconds(2);

}  // namespace

Runtime::Runtime() = default;

Runtime::~Runtime() {
  // The writer's progress listener points at `persisted`: stop the writer (it writes what is
  // pending) before any member it calls goes.
  writer.reset();
  // Null when make_runtime gave up because the writer did not start: the pool is made after it.
  if (blocking) {
    // Work still queued is abandoned, so the join waits only for handlers already running.
    blocking->stop();
    // The last reference can drop on a pool thread, which can neither join its own pool nor free
    // it while it still runs in it: a thread of its own frees the pool once its threads are done.
    if (blocking->get_executor().running_in_this_thread())
      std::thread([pool = blocking.release()] {
        pool->join();
        delete pool;
      }).detach();
    else
      blocking->join();
  }
}

// Only the change that turns the flag from clear to set notifies: ten changes before a save give
// one wakeup. persist_registry clears the flag, so the next change notifies again.
void Runtime::mark_dirty() {
  if (!dirty.exchange(true)) save_requested.notify();
}

uint64_t Runtime::now_ms() const { return hooks.wall_ms ? hooks.wall_ms() : system_wall_ms(); }

Result<std::shared_ptr<Runtime>> make_runtime(settings::paths::Paths paths, std::string core_id, std::string core_name,
                                              Hooks hooks) {
  auto rt = std::make_shared<Runtime>();
  rt->core_id = std::move(core_id);
  rt->core_name = std::move(core_name);
  rt->paths = std::move(paths);
  rt->hooks = std::move(hooks);
  if (!rt->hooks.wall_ms) rt->hooks.wall_ms = system_wall_ms;
  auto [tx, rx] = queue<NoteMessage>();
  rt->notes_tx = std::move(tx);
  rt->notes_rx.emplace(std::move(rx));
  auto w = RegistryWriter::start(rt->paths.state_dir + "/terminals.json");
  if (!w) return fail(std::move(w.error()));
  rt->writer = std::move(*w);
  // A plain pointer, because a shared_ptr held by the listener would make the runtime own itself
  // through its writer and never be freed.
  Notifier* persisted = &rt->persisted;
  rt->writer->on_progress([persisted] { persisted->notify(); });
  rt->blocking = std::make_unique<asio::thread_pool>(4);
  return rt;
}

// ---- single terminals ---------------------------------------------------------------------

std::string terminal_files_dir(const std::string& state_dir, uint32_t id) {
  return state_dir + "/files/" + base::format_address(id);
}

void emit_terminal_event(Runtime& rt, RuntimeState& s, std::string_view type, uint32_t id, json::Value data,
                         const Terminal* previous) {
  auto it = s.registry.terminals.find(id);
  // A removed terminal is no longer in the map, so its `previous` record then serves as both the
  // current and the earlier one.
  const Terminal* record = it != s.registry.terminals.end() ? &it->second : previous;
  if (!record) return;
  json::Value current = events::event_record(*record);
  std::optional<json::Value> before;
  if (previous) before = events::event_record(*previous);
  events::publish_terminal_event(rt, s, type, base::format_address(id), std::move(data), current,
                                 before ? &*before : nullptr);
}

void remove_terminal(Runtime& rt, RuntimeState& s, uint32_t id) {
  // The extracted node keeps the record alive for the event below, though lookups no longer find
  // it. References to the terminal dangle once this function returns. A second removal gets an
  // empty node and publishes nothing.
  auto node = s.registry.terminals.extract(id);
  if (node.empty()) return;
  emit_terminal_event(rt, s, "removed", id, json::Value::object(), &node.mapped());
  // Everything kept in memory for it goes with it.
  s.lives.erase(id);
  // Only through folders of our own: a link planted in their place is never followed.
  if (screens_dir_ours(rt.paths.state_dir)) (void)platform::remove_file(screen_snapshot_path(rt.paths.state_dir, id));
  if (platform::check_own_dir(rt.paths.state_dir + "/files"))
    (void)platform::remove_tree(terminal_files_dir(rt.paths.state_dir, id));
  persist_registry(rt, s);
}

void mark_news_seen(Runtime& rt, const std::optional<std::string>& caller, uint32_t id) {
  // The mutex is not recursive, so the caller must not hold the state lock.
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  if (it == s->registry.terminals.end() || !caller) return;
  Terminal& t = it->second;
  if (!t.parent || *t.parent != *caller) return;
  // With news 5 and seen 3, seen becomes 5 and is saved; a repeated read finds 5 and 5 and causes
  // no write.
  if (t.seen >= t.news) return;
  t.seen = t.news;
  t.seen_ms = rt.now_ms();
  persist_registry(rt, *s);
}

void reap_after_parent_read(Runtime& rt, const std::optional<std::string>& caller, uint32_t id) {
  mark_news_seen(rt, caller, id);
  // The lock was free between the two steps, so the terminal is looked up afresh: another thread
  // may have removed it.
  auto s = rt.lock();
  auto it = s->registry.terminals.find(id);
  if (it == s->registry.terminals.end()) return;
  const Terminal& t = it->second;
  if (t.live() || !t.rm) return;
  // Two absent values compare equal, so a terminal without a parent is removed when it is read
  // without a caller.
  if (t.parent != caller) return;
  remove_terminal(rt, *s, id);
}

// ---- saving -------------------------------------------------------------------------------

void persist_registry(Runtime& rt, RuntimeState& s) {
  // Cleared before serialising: a change made after this point sets it again and is saved later.
  rt.dirty.store(false);
  rt.writer->submit(serialize_registry(s.registry));
}

asio::awaitable<Result<void>> await_persisted(Runtime& rt, Saving what) {
  auto deadline = Clock::now() + kPersistDeadline;
  // Fixed at the call: with 7 submitted and 5 written the wait ends at 7, and an eighth snapshot
  // handed in meanwhile does not prolong it.
  uint64_t target = rt.writer->submitted();
  // Dealt with: on disk, or its write failed.
  auto dealt_with = [&]() -> Result<void> {
    if (what == Saving::look || rt.writer->saved() >= target) return {};
    return persisted_result(RegistryWriter::Waited::Failed, rt.writer->failure());
  };
  for (;;) {
    // Read before the checks, so progress made between them and the wait shows as a newer
    // generation and is not slept through.
    uint64_t g = rt.persisted.generation();
    if (rt.writer->written() >= target) co_return dealt_with();
    // Asked after the count, so a writer that dealt with the target and then ended still gives its
    // real outcome.
    if (rt.writer->ended()) co_return persisted_result(RegistryWriter::Waited::Stopped);
    if (!co_await rt.persisted.wait(g, deadline)) {
      // Progress may have come just as the deadline passed, so the count decides before a timeout
      // is reported.
      if (rt.writer->written() >= target) co_return dealt_with();
      co_return persisted_result(RegistryWriter::Waited::TimedOut);
    }
  }
}

Result<void> await_persisted_blocking(Runtime& rt) { return await_persisted(*rt.writer); }

asio::awaitable<void> deferred_save_task(std::shared_ptr<Runtime> rt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await rt->save_requested.wait();
    // Changes made during this wait find `dirty` set and ask for nothing more: those at 0, 0.5 and
    // 1.9 s go out together at 2 s.
    timer.expires_after(kDeferredSave);
    co_await timer.async_wait(asio::use_awaitable);
    auto s = rt->lock();
    // A direct persist_registry during the wait has already saved the changes and cleared the
    // flag.
    if (rt->dirty.load()) persist_registry(*rt, *s);
  }
}

// ---- holder links -------------------------------------------------------------------------

HolderLink* find_link(RuntimeState& s, std::string_view instance) {
  // The result points into the `holders` vector, so it is good only under the state lock and until
  // that vector changes.
  for (auto& l : s.holders)
    if (l.instance == instance) return &l;
  return nullptr;
}

void send_answers(HolderLink& link, uint32_t id, std::string_view answers) {
  const std::string bytes = strip_size_reports(answers);
  // Answers made up of size reports alone leave nothing, and no empty frame is sent.
  if (bytes.empty()) return;
  const auto kind = link.current ? holder::proto::HolderFrameKind::Answer : holder::proto::HolderFrameKind::Input;
  // As Input they are counted like any: the holder counts them so.
  if (!link.current && link.reports_input) link.input[id].sent += bytes.size();
  (void)link.frames.send(holder::proto::encode_frame(kind, id, bytes));
}

bool queue_to_holder(RuntimeState& s, uint32_t id, std::string frame) {
  auto it = s.registry.terminals.find(id);
  if (it == s.registry.terminals.end() || !it->second.holder) return false;
  HolderLink* link = find_link(s, *it->second.holder);
  if (!link) return false;
  (void)link->frames.send(std::move(frame));
  // Says only that a link was found; the result of the send is dropped.
  return true;
}

}  // namespace zc::runtime
