/*
 * Writes two files in two ways. RegistryWriter takes whole snapshots through submit and keeps the
 * newest in pending_, from which its own thread writes it; submitted_, written_ and saved_ are
 * sequence numbers under mu_ that let wait_written tell a finished write from a failed one. The
 * document functions run on the caller's thread instead: they build the whole text of a DocStore,
 * write it at once and return the failure directly.
 */
#include "runtime/persistence.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>

#include "json/codec.hpp"
#include "platform/own_files.hpp"

namespace zc::runtime {

RegistryWriter::RegistryWriter(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.write)
    options_.write = [](const std::string& p, std::string_view b) { return platform::write_atomic_unflushed(p, b); };
  if (!options_.after_write) options_.after_write = [](const std::string& p) { platform::finish_unflushed(p); };
  if (!options_.log) options_.log = platform::log_line;
  // A delay of zero would stay zero when doubled, and the thread would retry without a pause.
  // Raising last_retry to first_retry keeps the cap from falling below the first delay.
  if (options_.first_retry.count() < 1) options_.first_retry = std::chrono::milliseconds(1);
  if (options_.last_retry < options_.first_retry) options_.last_retry = options_.first_retry;
}

Result<std::unique_ptr<RegistryWriter>> RegistryWriter::start(std::string path, Options options) {
  std::unique_ptr<RegistryWriter> w(new RegistryWriter(std::move(path), std::move(options)));
  try {
    w->thread_ = std::thread([p = w.get()] {
      pthread_setname_np(pthread_self(), "registry-writer");
      p->loop();
    });
  } catch (const std::system_error& e) {
    return fail(RpcError::internal(e.code()));
  }
  return w;
}

RegistryWriter::~RegistryWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RegistryWriter::submit(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    // Equal to one still to be written or already on disk: it adds nothing. One whose write failed
    // or is under way is handed in again, so it gets a write of its own.
    if (newest_ && (pending_ || saved_ == submitted_) && *newest_ == bytes) return;
    // If 5 is still pending when 6 arrives, 5 is never written and written_ later goes from 4
    // straight to 6, so waiters compare with less-than and not with equality.
    ++submitted_;
    newest_ = std::make_shared<const std::string>(std::move(bytes));
    pending_.emplace(submitted_, newest_);  // an older untaken snapshot is dropped
  }
  wake_.notify_one();
}

uint64_t RegistryWriter::submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

uint64_t RegistryWriter::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

uint64_t RegistryWriter::saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

std::string RegistryWriter::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool RegistryWriter::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void RegistryWriter::on_progress(std::function<void()> f) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(f));
}

// Must be called without mu_ held. The listeners are copied and run unlocked so that one may call
// written() or saved(), which lock the same non-recursive mutex.
void RegistryWriter::progressed() {
  std::vector<std::function<void()>> ls;
  {
    std::lock_guard lock(mu_);
    ls = listeners_;
  }
  progress_.notify_all();
  for (auto& f : ls) f();
}

RegistryWriter::Waited RegistryWriter::wait_written(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const uint64_t target = submitted_;
  while (written_ < target) {
    if (ended_) return Waited::Stopped;
    if (progress_.wait_until(lock, deadline) == std::cv_status::timeout && written_ < target)
      return ended_ ? Waited::Stopped : Waited::TimedOut;
  }
  // Say target is 7: if 8 replaced it and was written, saved_ is 8 and the result is Written; if
  // the write of 7 failed, written_ is 7 but saved_ is lower, hence Failed.
  return saved_ >= target ? Waited::Written : Waited::Failed;
}

// Each pass takes the first job that applies: a pending snapshot, a retry that is due, the stop,
// else sleep. mu_ is let go for each write, so submit does not wait for the disk. Since the stop
// comes after both jobs, the destructor's join waits for the last snapshot.
void RegistryWriter::loop() {
  // A snapshot whose write failed, kept for another try until a newer one replaces it.
  std::optional<std::string> retry;
  uint64_t retry_seq = 0;
  auto delay = options_.first_retry;
  auto retry_at = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (true) {
    if (pending_) {
      auto [seq, bytes] = std::move(*pending_);
      pending_.reset();
      // A newer snapshot is complete in itself, and trying the failed one after it would put older
      // content back on disk.
      retry.reset();
      lock.unlock();
      auto r = options_.write(path_, *bytes);
      if (!r) {
        options_.log("core: cannot save terminals: " + platform::os_error_text(r.error()));
        retry = *bytes;
        retry_seq = seq;
        retry_at = std::chrono::steady_clock::now() + delay;
      } else {
        delay = options_.first_retry;
      }
      lock.lock();
      if (r) saved_ = std::max(saved_, seq);
      else failure_ = platform::os_error_text(r.error());
      written_ = std::max(written_, seq);
      lock.unlock();
      progressed();
      if (r) options_.after_write(path_);
      lock.lock();
      continue;
    }
    // On stop a retry is not held to its time; if it fails again the loop breaks, so a full disk
    // cannot keep the destructor waiting for ever.
    if (retry && (stop_ || std::chrono::steady_clock::now() >= retry_at)) {
      std::string bytes = std::move(*retry);
      retry.reset();
      lock.unlock();
      auto r = options_.write(path_, bytes);
      lock.lock();
      if (!r) {
        options_.log("core: cannot save terminals: " + platform::os_error_text(r.error()));
        failure_ = platform::os_error_text(r.error());
        if (stop_) break;
        // With the default options the waits are 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut
        // to the cap.
        delay = std::min(delay * 2, options_.last_retry);
        retry = std::move(bytes);
        retry_at = std::chrono::steady_clock::now() + delay;
      } else {
        delay = options_.first_retry;
        // written_ already covers this number from the failed attempt, so no progress is
        // announced; those who waited for it have been woken before.
        saved_ = std::max(saved_, retry_seq);
        lock.unlock();
        options_.after_write(path_);
        lock.lock();
      }
      continue;
    }
    if (stop_) break;
    if (retry) wake_.wait_until(lock, retry_at);
    else wake_.wait(lock);
  }
  ended_ = true;
  lock.unlock();
  progressed();
}

Result<void> persisted_result(RegistryWriter::Waited w, std::string_view failure) {
  switch (w) {
    case RegistryWriter::Waited::Written: return {};
    case RegistryWriter::Waited::Failed: {
      RpcError e = RpcError::internal("cannot save terminals: " + std::string(failure));
      e.hint = "check the terminal and disk before retrying";
      return fail(std::move(e));
    }
    case RegistryWriter::Waited::TimedOut:
      return fail(RpcError::app("unavailable", "registry persistence timed out; the operation may already have completed",
                                "check the terminal and disk before retrying"));
    case RegistryWriter::Waited::Stopped: break;
  }
  return fail(RpcError::internal("cannot save terminals: registry writer stopped"));
}

// ---- docs.json ------------------------------------------------------------------------------

std::string serialize_docs(const DocStore& store) {
  json::Writer w;
  json::write_of(w, store);
  return w.take();
}

json::Streamed<DocStore> parse_docs(std::string_view text) { return json::read_text_of<DocStore>(text); }

DocStore load_docs(const std::string& path, const LogFn& log) {
  auto content = platform::read_own_file(path);
  std::string error;
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return {};
    error = path + ": " + platform::os_error_text(content.error());
  } else {
    auto r = parse_docs(*content);
    if (r) return std::move(*r);
    error = path + ": " + r.error().text();
  }
  log("core: cannot load documents, starting empty: " + error);
  const std::string bad = path + ".bad";
  // Moving the file away keeps its content, since the next save would replace docs.json with the
  // new store. The rename overwrites an earlier .bad file.
  if (std::rename(path.c_str(), bad.c_str()) != 0)
    log("core: cannot quarantine documents: " + platform::os_error_text(errno));
  return {};
}

Result<void> commit_document(DocStore& store, const std::string& path, const std::string& name, api::DocGetResult doc,
                             const WriteFn& write) {
  std::optional<api::DocGetResult> before;
  if (auto it = store.find(name); it != store.end()) before = it->second;
  store.insert_or_assign(name, std::move(doc));
  auto r = save_docs(path, serialize_docs(store), write);
  if (r) return {};
  if (before) store.insert_or_assign(name, std::move(*before));
  else store.erase(name);
  return r;
}

std::string serialize_docs_with(const DocStore& store, const std::string& name, const api::DocGetResult& doc) {
  json::Writer w;
  w.begin_object();
  bool placed = false;
  auto put = [&](const std::string& n, const api::DocGetResult& d) {
    w.key(n);
    json::write_of(w, d);
  };
  for (const auto& [n, d] : store) {
    // Store keys come in ascending order, so the new entry goes before the first key not below it.
    // With a and c stored, b is written between them, while a new c takes the place of the old
    // one. The text matches what serialize_docs would give after the insert.
    if (!placed && n >= name) {
      put(name, doc);
      placed = true;
      if (n == name) continue;
    }
    put(n, d);
  }
  if (!placed) put(name, doc);
  w.end_object();
  return w.take();
}

Result<void> save_docs(const std::string& path, const std::string& content, const WriteFn& write) {
  auto r = write ? write(path, content) : platform::write_atomic(path, content);
  if (r) return {};
  return fail(RpcError::internal("cannot save document: " + platform::os_error_text(r.error())));
}

}  // namespace zc::runtime
