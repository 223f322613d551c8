// The registry writer thread (newest snapshot wins, waits, failed writes retried) and docs.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "runtime/persistence.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;
// Checks how the registry writer thread takes, merges, retries and reports snapshots, and how
// docs.json is parsed, loaded and saved. Most writer tests replace the real write function: Gate
// holds a write so that snapshots pile up behind it, and Recorder logs the order of calls and can
// make writes fail. Each accepted snapshot gets a sequence number, and the tests compare
// submitted(), written() and saved() with the outcome of wait_written(). Work that follows a write
// runs after its waiters are freed, so the tests poll for it. The far deadline lets a stuck wait
// end in a failed check instead of a hang.
auto far() { return std::chrono::steady_clock::now() + 60s; }

// A write function that records what it was given and can hold the first write until released.
struct Gate {
  // Guards the flags and the list below, which the writer thread and the test thread both touch.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<std::string> writes;
  // The returned function keeps a pointer to this Gate, so the Gate must outlive the writer; the
  // tests declare it first, and locals are destroyed in reverse order.
  WriteFn fn() {
    return [this](const std::string&, std::string_view bytes) -> platform::SysResult<void> {
      std::unique_lock lock(mu);
      // Recorded before the wait, so a write that is still held already shows in the list.
      writes.emplace_back(bytes);
      entered = true;
      // Both sides wait on the one condition variable with different conditions, so all waiters
      // are woken and each checks its own.
      cv.notify_all();
      // Waiting gives up the mutex, which lets the test thread get in to release. The flag is
      // never reset, so later writes pass straight through.
      cv.wait(lock, [&] { return released; });
      return {};
    };
  }
  void await_entered() {
    std::unique_lock lock(mu);
    // The condition also covers a write that began before this call, whose notification would
    // otherwise be missed.
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Polls until the writer has `seq` on disk (at most a minute).
bool eventually_saved(const RegistryWriter& w, uint64_t seq) {
  const auto deadline = far();
  while (w.saved() < seq && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Looks once more, as the loop may have ended on the deadline rather than on success.
  return w.saved() >= seq;
}

TEST(RegistryWriter, NewestSnapshotReplacesOneNotYetTaken) {
  Gate gate;
  auto w = RegistryWriter::start("unused", WriterOptions{.write = gate.fn()});
  ASSERT_TRUE(w);
  (*w)->submit("1");
  // Without this wait the thread might not have taken "1" yet, and a later snapshot could replace
  // it.
  gate.await_entered();  // the thread is busy writing snapshot 1
  (*w)->submit("2");
  (*w)->submit("3");
  // Released from another thread, so that the wait below can begin while the first write is still
  // held.
  std::thread releaser([&] { gate.release(); });
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
  releaser.join();
  // This is the number of the newest snapshot written, not a count of writes: "2" was skipped, so
  // two writes reach number 3.
  EXPECT_EQ((*w)->written(), 3u);
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.writes, (std::vector<std::string>{"1", "3"}));
}

TEST(RegistryWriter, WaitWithNothingHandedInEndsAtOnce) {
  auto w = RegistryWriter::start("unused", WriterOptions{.write = [](const std::string&, std::string_view) {
                                   return platform::SysResult<void>{};
                                 }});
  ASSERT_TRUE(w);
  // The deadline has already come, yet the result is Written, because no snapshot is outstanding.
  EXPECT_EQ((*w)->wait_written(std::chrono::steady_clock::now()), RegistryWriter::Waited::Written);
}

TEST(RegistryWriter, TimedWaitGivesUpWhileTheWriteGoesOn) {
  Gate gate;
  auto w = RegistryWriter::start("unused", WriterOptions{.write = gate.fn()});
  ASSERT_TRUE(w);
  (*w)->submit("1");
  gate.await_entered();
  // The gate is still shut, so the deadline is what ends this wait.
  auto waited = (*w)->wait_written(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(waited, RegistryWriter::Waited::TimedOut);
  auto e = persisted_result(waited);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, "unavailable");
  EXPECT_EQ(e.error().message, "registry persistence timed out; the operation may already have completed");
  EXPECT_EQ(e.error().hint, "check the terminal and disk before retrying");
  gate.release();
  // Giving up the first wait did not cancel the write; a new wait for the same snapshot succeeds.
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
}

TEST(RegistryWriter, StoppedWriterErrorText) {
  // The mapping from outcome to error needs no running writer.
  auto e = persisted_result(RegistryWriter::Waited::Stopped);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, -32603);
  EXPECT_EQ(e.error().kind, "internal");
  EXPECT_EQ(e.error().message, "cannot save terminals: registry writer stopped");
  EXPECT_EQ(e.error().hint, "");
  EXPECT_TRUE(persisted_result(RegistryWriter::Waited::Written));
}

TEST(RegistryWriter, StoppingWritesWhatIsPending) {
  test::TempDir dir;
  const std::string path = dir / "terminals.json";
  {
    // The writer lives only in this block; its destructor must write what is pending before the
    // file is read below.
    auto w = RegistryWriter::start(path);
    ASSERT_TRUE(w);
    (*w)->submit("first");
    (*w)->submit("last");
  }
  // Whether "first" was written on its own depends on timing; the final content does not.
  EXPECT_EQ(test::read_file(path), "last");
  // The mask leaves just the permission bits, which must be exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RegistryWriter, FailedWriteIsLoggedAndRetried) {
  test::TempDir dir;
  const std::string path = dir / "terminals.json";
  std::filesystem::create_directory(dir / "terminals.tmp");  // the temporary file cannot be made
  // The log function runs while the writer works on its own thread, so the lines need a lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // The short retry delays let the second half of the test see a retry soon after the obstacle is
  // removed.
  auto w = RegistryWriter::start(path, WriterOptions{.log = [&](const std::string& l) {
                                                       std::lock_guard lock(mu);
                                                       lines.push_back(l);
                                                     },
                                                     .first_retry = 5ms,
                                                     .last_retry = 20ms});
  ASSERT_TRUE(w);
  (*w)->submit("snapshot");
  // Waiters are not held up by a failing disk, and are told the write failed.
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Failed);
  // The failure came before anything took the place of the real file, so none exists yet.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE((*w)->failure().empty());
  auto e = await_persisted(**w);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, -32603);
  EXPECT_EQ(e.error().kind, "internal");
  EXPECT_EQ(e.error().message, "cannot save terminals: " + (*w)->failure());
  EXPECT_EQ(e.error().hint, "check the terminal and disk before retrying");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check; the cause after it varies.
    EXPECT_EQ(lines[0].rfind("core: cannot save terminals: ", 0), 0u) << lines[0];
  }
  // With the name free again the pending retry can succeed without another submit.
  std::filesystem::remove(dir / "terminals.tmp");
  // The same snapshot is written once the disk works again.
  auto deadline = far();
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test::read_file(path), "snapshot");
  // Once the retry has written it, a wait for it is a wait for what is on disk.
  EXPECT_TRUE(eventually_saved(**w, 1));
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
}

TEST(RegistryWriter, ANewerSnapshotReplacesOneWaitingForRetry) {
  std::mutex mu;
  std::vector<std::string> tried;
  bool failing = true;
  auto w = RegistryWriter::start("unused", WriterOptions{.write = [&](const std::string&, std::string_view b) -> platform::SysResult<void> {
                                                           std::lock_guard lock(mu);
                                                           // Noted before the failure check, so failed attempts
                                                           // are listed too.
                                                           tried.emplace_back(b);
                                                           if (failing) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                                                           return {};
                                                         },
                                                         .log = [](const std::string&) {},
                                                         .first_retry = 60000ms});
  ASSERT_TRUE(w);
  (*w)->submit("old");
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Failed);
  // The failure text is passed in and appended to the fixed prefix; the number is the system's
  // error code for a full disk.
  EXPECT_EQ(persisted_result(RegistryWriter::Waited::Failed, (*w)->failure()).error().message,
            "cannot save terminals: No space left on device (os error 28)");
  {
    std::lock_guard lock(mu);
    // Changed under the lock the write function takes, so the writer thread sees a consistent
    // value.
    failing = false;
  }
  (*w)->submit("new");
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
  std::lock_guard lock(mu);
  // "old" was waiting out a retry delay of a minute when "new" took its place, so it was tried
  // only once.
  EXPECT_EQ(tried, (std::vector<std::string>{"old", "new"}));
}

// Records every write and every after-write call, in order; writes fail while `failing`.
struct Recorder {
  // Guards the events and the failing flag, as the callbacks and the test use them from different
  // threads.
  std::mutex mu;
  std::vector<std::string> events;
  bool failing = false;
  // The callbacks hold a pointer to this Recorder, so it has to be declared before the writer that
  // uses them.
  WriterOptions options() {
    return WriterOptions{.write = [this](const std::string&, std::string_view b) -> platform::SysResult<void> {
                           std::lock_guard lock(mu);
                           // A failed attempt leaves an event as well, which lets a test count
                           // tries and not just successes.
                           events.push_back("write " + std::string(b));
                           if (failing) return std::unexpected(std::make_error_code(std::errc::io_error));
                           return {};
                         },
                         .log = [](const std::string&) {},
                         .after_write = [this](const std::string& path) {
                           std::lock_guard lock(mu);
                           events.push_back("after " + path);
                         },
                         .first_retry = 60000ms};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can compare it freely.
    return events;
  }
};

TEST(RegistryWriter, ASnapshotLikeTheNewestOnDiskIsNoNewWrite) {
  Recorder rec;
  auto w = RegistryWriter::start("reg", rec.options());
  ASSERT_TRUE(w);
  struct Step {
    const char* bytes;
    uint64_t submitted;  // after the hand-over
  };
  // Equal to the newest only counts: the same content as an older snapshot is written again.
  const Step steps[] = {{"a", 1}, {"a", 1}, {"b", 2}, {"b", 2}, {"a", 3}};
  // The repeats of "a" and "b" keep the numbers 1 and 2, while the last "a" gets 3 because "b" is
  // the newest by then.
  for (const Step& step : steps) {
    (*w)->submit(step.bytes);
    EXPECT_EQ((*w)->submitted(), step.submitted) << step.bytes;
    // A repeat hands in nothing new, so its wait is met by the write already made.
    EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written) << step.bytes;
  }
  EXPECT_TRUE(eventually_saved(**w, 3));
  // Destroying the writer first means no callback can add events while the list is compared.
  w->reset();
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"write a", "after reg", "write b", "after reg", "write a",
                                                  "after reg"}));
}

TEST(RegistryWriter, ASnapshotLikeOneStillToBeWrittenJoinsIt) {
  Gate gate;
  auto w = RegistryWriter::start("unused", WriterOptions{.write = gate.fn()});
  ASSERT_TRUE(w);
  (*w)->submit("1");
  gate.await_entered();  // 1 is being written
  (*w)->submit("1");     // under way: written again after it, in case this write fails
  (*w)->submit("2");
  (*w)->submit("2");     // waiting with 2
  // The first "1" is number 1, its repeat during the write is 2, and "2" is 3; the second "2"
  // joins the waiting one and takes no number.
  EXPECT_EQ((*w)->submitted(), 3u);
  std::thread releaser([&] { gate.release(); });
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
  releaser.join();
  std::lock_guard lock(gate.mu);
  // The repeated "1" was still waiting when "2" replaced it, so it was never written a second
  // time.
  EXPECT_EQ(gate.writes, (std::vector<std::string>{"1", "2"}));
}

TEST(RegistryWriter, ASnapshotLikeOneWhoseWriteFailedIsTriedAgain) {
  Recorder rec;
  // Set without the lock because no writer thread exists yet.
  rec.failing = true;
  auto w = RegistryWriter::start("reg", rec.options());
  ASSERT_TRUE(w);
  (*w)->submit("x");
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Failed);
  {
    std::lock_guard lock(rec.mu);
    rec.failing = false;
  }
  (*w)->submit("x");
  // Equal content normally takes no new number, but the first attempt failed, so this one counts
  // as a new snapshot.
  EXPECT_EQ((*w)->submitted(), 2u);
  EXPECT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
  // Nothing follows a failed write; a good one is followed once its waiters are free.
  EXPECT_TRUE(eventually_saved(**w, 2));
  w->reset();
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"write x", "write x", "after reg"}));
}

TEST(RegistryWriter, TheFileOnDiskFollowsEveryWrite) {
  test::TempDir dir;
  const std::string path = dir / "terminals.json";
  auto w = RegistryWriter::start(path);
  ASSERT_TRUE(w);
  // The longest content comes first, so leftover bytes would show if a shorter one were written
  // over it; the repeated "second" must also be answered as written.
  for (const char* content : {"first, the longest of them", "second", "second", "third"}) {
    (*w)->submit(content);
    ASSERT_EQ((*w)->wait_written(far()), RegistryWriter::Waited::Written);
    // Read straight after the wait: Written means that the new content is already in place under
    // the final name.
    EXPECT_EQ(test::read_file(path), content);
    // The old content left by the swap goes once the waiters are free, a moment after the answer.
    EXPECT_TRUE(test::eventually([&] { return dir.listing() == "terminals.json"; }, 30s)) << dir.listing();
  }
}

// ---- docs.json ----

api::DocGetResult doc(const char* value, uint64_t version) { return {*json::parse(value), version}; }

TEST(DocsFile, WritesNamesAndKeysInByteOrder) {
  DocStore s;
  // Inserted out of order, as are the keys "z" and "y", so sorted output cannot come from
  // insertion order.
  s["b"] = doc("1", 2);
  s["a"] = doc(R"({"z":1,"y":[true,null]})", 1);
  // Object keys are sorted at every level, while array elements keep their order.
  EXPECT_EQ(serialize_docs(s), R"({"a":{"value":{"y":[true,null],"z":1},"version":1},"b":{"value":1,"version":2}})");
  EXPECT_EQ(serialize_docs({}), "{}");
}

TEST(DocsFile, ReadRules) {
  // An expectation starting with "!" is the error text; any other is the store written out again.
  // An entry may be an object or a pair of value and version, and unknown fields are dropped. A
  // document name given twice keeps the last entry, but a field given twice within an entry is an
  // error. A null value counts as present.
  struct {
    const char* in;
    const char* expect;
  } cases[] = {
      {"{}", "{}"},
      {R"({"n":{"value":null,"version":3}})", R"({"n":{"value":null,"version":3}})"},
      {R"({"n":[{"a":1},2]})", R"({"n":{"value":{"a":1},"version":2}})"},
      {R"({"n":{"value":1,"version":1,"extra":[1]}})", R"({"n":{"value":1,"version":1}})"},
      {R"({"n":{"value":1,"version":1},"n":{"value":2,"version":2}})", R"({"n":{"value":2,"version":2}})"},
      {"[]", "!invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"n":{"value":1)", "!EOF while parsing an object at line 1 column 15"},
      {R"({"n":{"value":1}})", "!missing field `version` at line 1 column 16"},
      {R"({"n":{"version":1}})", "!missing field `value` at line 1 column 18"},
      {R"({"n":{"value":1,"value":2,"version":1}})", "!duplicate field `value` at line 1 column 23"},
      {R"({"n":[1]})", "!invalid length 1, expected struct DocGetResult with 2 elements at line 1 column 8"},
      {R"({"n":[1,2,3]})", "!trailing characters at line 1 column 11"},
      {R"({"n":5})", "!invalid type: integer `5`, expected struct DocGetResult at line 1 column 6"},
      {"", "!EOF while parsing a value at line 1 column 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_docs(c.in);
    if (c.expect[0] == '!') {
      ASSERT_FALSE(r);
      // Skips the "!" marker. For {"n":5} the text names column 6, where the 5 stands when
      // counting from 1.
      EXPECT_EQ(r.error().text(), c.expect + 1);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // Comparing the written form checks names, values and versions in one go.
      EXPECT_EQ(serialize_docs(*r), c.expect);
    }
  }
}

TEST(DocsFile, LoadMovesABadFileAside) {
  test::TempDir dir;
  const std::string path = dir / "docs.json";
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  // A file that does not exist is an ordinary empty start and logs nothing.
  EXPECT_TRUE(load_docs(path, log).empty());
  EXPECT_TRUE(lines.empty());

  // An earlier bad file already holds the name, so moving the new one aside has to replace it.
  test::write_file(dir / "docs.json.bad", "older");
  test::write_file(path, "[]");
  EXPECT_TRUE(load_docs(path, log).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "core: cannot load documents, starting empty: " + path +
                          ": invalid type: sequence, expected a map at line 1 column 0");
  // The bad file is moved and not copied, so the next load starts from a missing file instead of
  // the same error.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(test::read_file(dir / "docs.json.bad"), "[]");

  test::write_file(path, R"({"a":{"value":[1],"version":4}})");
  // Here the array is the document's value inside an object entry, not the pair form of an entry.
  auto good = load_docs(path, log);
  EXPECT_EQ(serialize_docs(good), R"({"a":{"value":[1],"version":4}})");
}

TEST(DocsFile, FailedSaveRestoresTheStore) {
  test::TempDir dir;
  const std::string path = dir / "docs.json";
  DocStore s;
  ASSERT_TRUE(commit_document(s, path, "a", doc("1", 1)));
  EXPECT_EQ(test::read_file(path), R"({"a":{"value":1,"version":1}})");

  // A directory under the temporary file's name makes every later save in this test fail.
  std::filesystem::create_directory(dir / "docs.tmp");
  auto e = commit_document(s, path, "a", doc("2", 2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, -32603);
  EXPECT_EQ(e.error().message.rfind("cannot save document: ", 0), 0u) << e.error().message;
  // The entry was being replaced, so undoing the change must bring back both the old value and its
  // version.
  EXPECT_EQ(serialize_docs(s), R"({"a":{"value":1,"version":1}})");
  EXPECT_FALSE(commit_document(s, path, "b", doc("3", 1)));
  // "b" did not exist before, so undoing means removing it, not leaving an empty entry behind.
  EXPECT_EQ(s.count("b"), 0u);
  // Both failures stopped before the real file was touched, so it still matches the store in
  // memory.
  EXPECT_EQ(test::read_file(path), R"({"a":{"value":1,"version":1}})");
}

}  // namespace
}  // namespace zc::runtime
