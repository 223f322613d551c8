// Saving terminals.json on a thread of its own, and the documents file docs.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/types.hpp"
#include "platform/files.hpp"
#include "base/error.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {

using WriteFn = std::function<platform::SysResult<void>(const std::string& path, std::string_view bytes)>;
using LogFn = std::function<void(const std::string& line)>;

// The registry writer: callers hand in complete snapshots under the runtime lock; one thread,
// "registry-writer", writes the newest of them with the atomic file write, outside every lock.
// A snapshot not yet taken is replaced by a newer one, never queued. Each hand-over gets a
// sequence number, and `written` follows the last one the thread has dealt with.
//
// A failed write is logged ("core: cannot save terminals: …") and counts as dealt with, so no
// waiter hangs on a full disk, but a wait for it ends as failed; the same snapshot is tried again
// after 1 s, doubling up to 30 s, until it is written or a newer one replaces it.
//
// A snapshot equal to the newest one handed in, while that one is still to be written or is on
// disk, is no new snapshot: nothing is written for it and a wait does not wait for it.
struct WriterOptions {
  WriteFn write;  // default: platform::write_atomic_unflushed
  LogFn log;      // default: platform::log_line
  // Run after each successful write once its waiters have been woken; default:
  // platform::finish_unflushed, which clears up after the write and starts the file's way to the
  // disk without waiting for it.
  std::function<void(const std::string& path)> after_write;
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{30000};
};

class RegistryWriter {
 public:
  using Options = WriterOptions;

  // Starts the thread. The error is the system's when no thread can be started.
  static Result<std::unique_ptr<RegistryWriter>> start(std::string path, Options options = WriterOptions());

  // Stops after the pending snapshot is written (and one last try of a failed one), then joins.
  ~RegistryWriter();
  RegistryWriter(const RegistryWriter&) = delete;
  RegistryWriter& operator=(const RegistryWriter&) = delete;

  // Hands over one complete file content; never waits for the disk.
  void submit(std::string bytes);

  enum class Waited { Written, TimedOut, Stopped, Failed };
  // Waits until every snapshot handed in before the call has been dealt with (blocking; run it
  // where blocking is allowed). Ends at once when nothing is outstanding. Failed: the file on disk
  // is older than the newest of them, whose write failed (`failure` says why).
  Waited wait_written(std::chrono::steady_clock::time_point deadline);

  uint64_t submitted() const;
  uint64_t written() const;
  // The newest snapshot that is on disk, and why the last write that failed did.
  uint64_t saved() const;
  std::string failure() const;
  // True once the thread has ended.
  bool ended() const;

  // Called on the writer thread after every change of `written` and when the thread ends, so an
  // asynchronous run time can wake its own waiters (post to it; do not block here).
  void on_progress(std::function<void()> f);

 private:
  RegistryWriter(std::string path, Options options);
  void loop();
  void progressed();

  std::string path_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;       // the writer thread sleeps here
  std::condition_variable progress_;   // waiters sleep here
  std::optional<std::pair<uint64_t, std::shared_ptr<const std::string>>> pending_;
  std::shared_ptr<const std::string> newest_;  // the content of snapshot `submitted_`
  uint64_t submitted_ = 0;
  uint64_t written_ = 0;
  uint64_t saved_ = 0;
  std::string failure_;
  bool stop_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> listeners_;
  std::thread thread_;
};

// The outcome of a timed wait for the registry, as the API reports it; `failure` is the writer's
// error when the write failed.
Result<void> persisted_result(RegistryWriter::Waited w, std::string_view failure = {});
// How long a handler waits for its change to reach the disk.
inline constexpr std::chrono::seconds kPersistDeadline{10};
// Blocks (at most kPersistDeadline) until every snapshot handed in so far is dealt with.
inline Result<void> await_persisted(RegistryWriter& w) {
  const auto waited = w.wait_written(std::chrono::steady_clock::now() + kPersistDeadline);
  return persisted_result(waited, waited == RegistryWriter::Waited::Failed ? w.failure() : std::string());
}

// ---- docs.json ------------------------------------------------------------------------------

using DocStore = std::map<std::string, api::DocGetResult>;

// The file content: compact, names in byte order, each entry {"value":…,"version":N}.
std::string serialize_docs(const DocStore& store);
// Reads the content; the error is the reader's message with its position.
json::Streamed<DocStore> parse_docs(std::string_view text);
// Loads docs.json at start: missing is empty; a file that cannot be read or parsed is logged
// ("core: cannot load documents, starting empty: …") and moved to docs.json.bad, and the store
// starts empty.
DocStore load_docs(const std::string& path, const LogFn& log = platform::log_line);
// Puts one document into the store and writes the whole store; when the write fails the store
// is put back as it was and the call fails with "cannot save document: …".
Result<void> commit_document(DocStore& store, const std::string& path, const std::string& name,
                             api::DocGetResult doc, const WriteFn& write = {});
// The file content of the store with `name` holding `doc`, the store left as it is.
std::string serialize_docs_with(const DocStore& store, const std::string& name, const api::DocGetResult& doc);
// Writes a content made by serialize_docs_with; fails with "cannot save document: …".
Result<void> save_docs(const std::string& path, const std::string& content, const WriteFn& write = {});

}  // namespace zc::runtime
