// A core whose disk fails it: a state folder that fills up, and a screens folder it cannot write.
// It goes on serving, says what failed, keeps the last terminals.json it wrote whole, and saves
// again once it can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// A program that prints a numbered line every 50 ms for as long as it runs.
constexpr const char* kPrinter = "i=0; while :; do echo line $i; i=$((i+1)); sleep 0.05; done";

// An address as JSON text ("\"t7\"") without its quotes.
std::string plain(const std::string& quoted) {
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

// Counts the lines of `text` that start with `prefix`.
size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = end + 1;
  }
  return n;
}

struct DiskFault : ::testing::Test {
  Env env;
  std::optional<Core> core;
  std::vector<std::filesystem::path> mounts;  // unmounted last, in reverse
  std::mutex err_mu;
  std::string err;  // everything the cores started here wrote on standard error
  std::vector<std::thread> drains;

  ~DiskFault() override {
    // The processes go before their files: a mount still in use would outlive the test.
    env.cleanup();
    for (auto& d : drains) d.join();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs over `dir` (created first); false, with the reason in `why`, when this
  // process may not mount.
  bool mount_tmpfs(const std::filesystem::path& dir, const std::string& options, unsigned long flags,
                   std::string& why) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = "cannot mount a tmpfs on " + dir.string() + ": " + std::strerror(errno);
      return false;
    }
    mounts.push_back(dir);
    return true;
  }

  // A core started here whose standard error is collected as it comes, so it never blocks on a
  // full pipe and the test can look for its lines.
  void start_core() {
    core.emplace(env);
    int fd = core->child().err;
    drains.emplace_back([this, fd] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(err_mu);
        err.append(buf, static_cast<size_t>(n));
      }
    });
  }

  std::string logged() {
    std::lock_guard lk(err_mu);
    return err;
  }
  size_t logged(const std::string& prefix) { return count_lines(logged(), prefix); }

  json::Value call(std::string_view method, const std::string& params = "{}") { return core->call(method, params); }
  std::string run(const std::string& argv) {
    json::Value r = call("terminal.run", R"({"argv":)" + argv + "}");
    EXPECT_EQ(at(r, {"error"}), "<absent>") << json::write(r);
    return at(r, {"result", "address"});
  }
  std::string text(const std::string& t) {
    return at(call("terminal.read", R"({"terminal":)" + t + R"(,"lines":20})"), {"result", "text"});
  }

  // The terminals of terminals.json as the file now holds it; none when it is missing.
  std::optional<json::Value> saved_terminals() {
    auto bytes = read_file(env.state_dir() / "terminals.json");
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes);
    EXPECT_TRUE(v) << "terminals.json does not parse: " << *bytes;
    if (!v) return std::nullopt;
    const json::Value* t = v->find("terminals");
    return t ? std::optional<json::Value>(*t) : std::nullopt;
  }
  // The field `key` of a terminal (its address as JSON text) in terminals.json ("<absent>" when
  // the file has no such terminal).
  std::string saved(const std::string& address, std::string_view key) {
    auto t = saved_terminals();
    return t ? at(*t, {plain(address).substr(1), key}) : "<absent>";
  }
};

// Fills a file system to the last byte, and gives the space back.
class Filler {
 public:
  explicit Filler(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~Filler() { release(); }
  bool ok() const { return fd_ >= 0; }

  // Writes until nothing more fits, in smaller and smaller pieces down to one byte. Again after
  // something freed space, to keep the disk full.
  void top_up() {
    static const std::string chunk(1 << 16, 'f');
    for (size_t size = chunk.size(); size > 0; size /= 2)
      while (::write(fd_, chunk.data(), size) > 0) {
      }
  }
  void release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(DiskFault, AFullStateFolderKeepsTheLastSavedRegistryAndSavesAgainOnceSpaceIsBack) {
  std::string why;
  if (!mount_tmpfs(env.state_dir(), "size=4m,mode=0700", 0, why)) GTEST_SKIP() << why;
  start_core();

  const std::string echo = run(R"(["cat"])");
  const std::string doomed = run(R"(["sleep","600"])");
  const std::string printer = run(R"(["sh","-c",")" + std::string(kPrinter) + R"("])");
  ASSERT_EQ(at(call("doc.set", R"({"name":"plan","value":1,"version":0})"), {"result", "version"}), "1");
  ASSERT_TRUE(eventually([&] { return text(printer).find("line 3") != std::string::npos; }, 30s));

  Filler filler(env.state_dir() / "filler");
  ASSERT_TRUE(filler.ok());
  filler.top_up();
  // The printer's output marks the registry for its next save, which can no longer be written:
  // the core says so, and the file on disk is from here on the last one written whole.
  ASSERT_TRUE(eventually([&] { return logged("core: cannot save terminals: ") > 0; }, 30s)) << logged();
  const std::string full = "No space left on device (os error 28)";
  EXPECT_NE(logged().find("core: cannot save terminals: " + full + "\n"), std::string::npos) << logged();
  const auto good = read_file(env.state_dir() / "terminals.json");
  ASSERT_TRUE(good && !good->empty());

  // Changes of every kind while the disk is full: each is made, and answered with the writer's
  // reason, since it is not on disk.
  const std::string not_saved =
      R"(-32603 "internal" "cannot save terminals: )" + full + R"(" "check the terminal and disk before retrying")";
  json::Value labelled = call("terminal.label", R"({"terminal":)" + echo + R"(,"labels":{"role":"full"}})");
  EXPECT_EQ(error_of(labelled), not_saved) << json::write(labelled);
  EXPECT_EQ(at(call("terminal.get", R"({"terminal":)" + echo + "}"), {"result", "labels"}), R"({"role":"full"})");
  EXPECT_EQ(error_of(call("terminal.kill", R"({"terminal":)" + doomed + "}")), not_saved);
  EXPECT_EQ(at(call("terminal.get", R"({"terminal":)" + doomed + "}"), {"result", "state"}), "\"finished\"");
  EXPECT_TRUE(eventually([&] { return logged("core: cannot save screen of ") > 0; }, 30s)) << logged();
  EXPECT_NE(logged().find("core: cannot save screen of " + plain(doomed) + ": " + full + "\n"),
            std::string::npos)
      << logged();
  EXPECT_EQ(error_of(call("terminal.rm", R"({"terminal":)" + doomed + "}")), not_saved);
  filler.top_up();  // the removal may have freed the screen file's space

  EXPECT_EQ(error_of(call("doc.set", R"({"name":"plan","value":2,"version":1})")),
            R"(-32603 "internal" "cannot save document: )" + full + R"(" "")");
  EXPECT_EQ(at(call("doc.get", R"({"name":"plan"})"), {"result"}), R"({"value":1,"version":1})");
  json::Value put = call("terminal.put", R"({"terminal":)" + echo + R"(,"name":"f.txt","data":"aGk="})");
  EXPECT_EQ(at(put, {"error", "message"}), "\"cannot write the file: " + full + "\"") << json::write(put);

  // The core serves on: input goes in, output comes out, listing and reading work: none of them
  // is a save.
  EXPECT_NE(at(call("terminal.send", R"({"terminal":)" + echo + R"(,"text":"still here"})"), {"result"}), "<absent>");
  EXPECT_TRUE(eventually([&] { return text(echo).find("still here") != std::string::npos; }, 30s)) << text(echo);
  const size_t failures = logged("core: cannot save terminals: ");
  EXPECT_TRUE(eventually([&] { return logged("core: cannot save terminals: ") > failures; }, 30s));
  json::Value list = call("terminal.list", R"({"all":true})");
  EXPECT_NE(json::write(list).find(echo), std::string::npos) << json::write(list);
  EXPECT_EQ(json::write(list).find(doomed), std::string::npos) << json::write(list);
  EXPECT_TRUE(alive(core->pid()));

  // Nothing written while full replaced the last good file, whole or in part.
  EXPECT_EQ(read_file(env.state_dir() / "terminals.json"), good);

  // Space back: the registry is written again as it now is, without any further change asked for.
  filler.release();
  EXPECT_TRUE(eventually(
      [&] {
        return saved(doomed, "address") == "<absent>" && saved(echo, "labels") == R"({"role":"full"})";
      },
      60s))
      << read_file(env.state_dir() / "terminals.json").value_or("<none>");
  EXPECT_EQ(at(call("doc.set", R"({"name":"plan","value":2,"version":1})"), {"result", "version"}), "2");
  // And screens: a program that ends now leaves its screen behind.
  EXPECT_EQ(at(call("terminal.kill", R"({"terminal":)" + echo + "}"), {"result", "state"}), "\"finished\"");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(env.state_dir() / "screens" / (plain(echo) + ".snap")); },
                         30s));
  EXPECT_NE(text(echo).find("still here"), std::string::npos) << text(echo);
}

// A run whose record cannot be saved would leave a program the next core knows nothing of, and so
// ends without a word: the run ends it before it answers, and answers why. Once space is back
// runs are saved and kept again.
TEST_F(DiskFault, ARunWhoseRecordCannotBeSavedEndsItsProgramAndSaysWhy) {
  std::string why;
  if (!mount_tmpfs(env.state_dir(), "size=4m,mode=0700", 0, why)) GTEST_SKIP() << why;
  env.set("ZC_HOLDER_GRACE_MS", "600000");  // the next core is started here, not by a holder
  start_core();
  const std::string kept = run(R"(["sleep","600"])");
  ASSERT_TRUE(eventually([&] { return saved(kept, "state") == "\"live\""; }, 30s));

  Filler filler(env.state_dir() / "filler");
  ASSERT_TRUE(filler.ok());
  const std::string not_saved = R"x(-32603 "internal" "cannot save terminals: No space left on device (os error 28)" )x"
                                R"("check the terminal and disk before retrying")";
  const struct {
    const char* what;
    std::string extra;
  } cases[] = {
      {"in the background", ""},
      {"waited", R"(,"wait":true,"timeout":60)"},
      {"waited, removed at its end", R"(,"wait":true,"timeout":60,"rm":true)"},
      {"kept", R"(,"keep":true)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    filler.top_up();
    const std::string mark = "ZC_UNSAVED_RUN=" + std::to_string(++n);
    json::Value r = call("terminal.run", R"({"argv":["sleep","600"],"env":{"ZC_UNSAVED_RUN":")" + std::to_string(n) +
                                             "\"}" + c.extra + "}");
    EXPECT_EQ(error_of(r), not_saved) << json::write(r);
    // Ended before the answer, and nothing left of it.
    EXPECT_EQ(pids_with_env(mark), std::vector<pid_t>{});
  }
  // The only terminal there is the one started before the disk filled.
  json::Value list = call("terminal.list", R"({"all":true})");
  const json::Value* result = list.find("result");
  const json::Value* terminals = result ? result->find("terminals") : nullptr;
  ASSERT_TRUE(terminals && terminals->is_array()) << json::write(list);
  ASSERT_EQ(terminals->as_array().size(), 1u) << json::write(list);
  EXPECT_EQ(at(terminals->as_array()[0], {"address"}), kept);

  // Space back: a run answers, and the next core takes it up.
  filler.release();
  const std::string after = run(R"(["sleep","600"])");
  ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  start_core();
  for (const std::string& t : {kept, after}) {
    json::Value adopted = call("terminal.get", R"({"terminal":)" + t + "}");
    EXPECT_EQ(at(adopted, {"result", "state"}), "\"live\"") << json::write(adopted);
  }
}

// A restart while the disk is full: the next core comes up on it, takes up every terminal the
// saved registry holds, and is the one that saves once space is back.
TEST_F(DiskFault, ACoreRestartedOnAFullStateFolderComesUpAndTakesUpTheSavedTerminals) {
  std::string why;
  if (!mount_tmpfs(env.state_dir(), "size=4m,mode=0700", 0, why)) GTEST_SKIP() << why;
  env.set("ZC_HOLDER_GRACE_MS", "600000");  // the next core is started here, not by a holder
  start_core();
  const std::string echo = run(R"(["cat"])");
  ASSERT_NE(at(call("terminal.send", R"({"terminal":)" + echo + R"(,"text":"before"})"), {"result"}), "<absent>");
  ASSERT_TRUE(eventually([&] { return text(echo).find("before") != std::string::npos; }, 30s));
  const std::string pid = at(call("terminal.get", R"({"terminal":)" + echo + "}"), {"result", "pid"});
  ASSERT_TRUE(eventually([&] { return saved(echo, "pid") == pid; }, 30s));

  Filler filler(env.state_dir() / "filler");
  ASSERT_TRUE(filler.ok());
  filler.top_up();
  ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  EXPECT_EQ(logged("core: cannot save screen of " + plain(echo) + ": "), 1u) << logged();
  filler.top_up();
  const size_t failures = logged("core: cannot save terminals: ");

  start_core();
  json::Value adopted = call("terminal.get", R"({"terminal":)" + echo + "}");
  EXPECT_EQ(at(adopted, {"result", "state"}), "\"live\"") << json::write(adopted);
  EXPECT_EQ(at(adopted, {"result", "pid"}), pid);
  EXPECT_EQ(at(adopted, {"result", "screen"}), "\"inexact\"");
  ASSERT_NE(at(call("terminal.send", R"({"terminal":)" + echo + R"(,"text":"after"})"), {"result"}), "<absent>");
  EXPECT_TRUE(eventually([&] { return text(echo).find("after") != std::string::npos; }, 30s)) << text(echo);
  EXPECT_TRUE(eventually([&] { return logged("core: cannot save terminals: ") > failures; }, 30s)) << logged();

  json::Value labelled = call("terminal.label", R"({"terminal":)" + echo + R"(,"labels":{"after":"restart"}})");
  EXPECT_EQ(error_of(labelled), R"x(-32603 "internal" "cannot save terminals: No space left on device (os error 28)" )x"
                                R"("check the terminal and disk before retrying")")
      << json::write(labelled);
  filler.release();
  EXPECT_TRUE(eventually([&] { return saved(echo, "labels") == R"({"after":"restart"})"; }, 60s))
      << read_file(env.state_dir() / "terminals.json").value_or("<none>");
  EXPECT_EQ(saved(echo, "pid"), pid);
}

// A core that cannot even write its lock file on a full state folder ends at once with the
// system's reason, and leaves nothing running.
TEST_F(DiskFault, ACoreStartedOnAFullEmptyStateFolderFailsWithTheReason) {
  std::string why;
  if (!mount_tmpfs(env.state_dir(), "size=1m,mode=0700", 0, why)) GTEST_SKIP() << why;
  Filler filler(env.state_dir() / "filler");
  ASSERT_TRUE(filler.ok());
  filler.top_up();
  RunResult r = env.run({"zc", "serve"}, "", 30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            R"j({"error":{"hint":"","kind":"internal","message":"No space left on device (os error 28)"}})j"
            "\n");
  EXPECT_TRUE(pids_with_env("ZC_SESSION=" + env.session()).empty());

  // With space back the same folder serves.
  filler.release();
  start_core();
  EXPECT_EQ(at(call("terminal.list"), {"result", "terminals"}), "[]");
}

// As root, modes don't stop a write, so the folder is a read-only tmpfs there (skipped where root
// may not mount); otherwise its mode takes the write bit away.
TEST_F(DiskFault, AnUnwritableScreensFolderCostsTheScreensAndNothingElse) {
  env.set("ZC_HOLDER_GRACE_MS", "600000");  // the next core is started here, not by a holder
  start_core();
  const std::string first = run(R"(["cat"])");
  const std::string second = run(R"(["cat"])");
  const auto screens = env.state_dir() / "screens";
  ASSERT_TRUE(std::filesystem::is_directory(screens));
  std::string why;
  if (::geteuid() == 0) {
    if (!mount_tmpfs(screens, "size=64k,mode=0700", MS_RDONLY, why)) GTEST_SKIP() << why;
  } else {
    std::filesystem::permissions(screens, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  const int probe = ::open((screens / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "screens is still writable";

  // A program that ends cannot leave its screen: the core says so and records the end all the same.
  ASSERT_NE(at(call("terminal.send", R"({"terminal":)" + first + R"(,"text":"first words"})"), {"result"}), "<absent>");
  ASSERT_TRUE(eventually([&] { return text(first).find("first words") != std::string::npos; }, 30s));
  EXPECT_EQ(at(call("terminal.kill", R"({"terminal":)" + first + "}"), {"result", "state"}), "\"finished\"");
  const std::string line = "core: cannot save screen of " + plain(first) + ": ";
  EXPECT_TRUE(eventually([&] { return logged(line) == 1; }, 30s)) << logged();
  EXPECT_TRUE(eventually([&] { return saved(first, "state") == "\"finished\""; }, 30s));
  EXPECT_EQ(at(call("terminal.get", R"({"terminal":)" + first + "}"), {"result", "state"}), "\"finished\"");
  EXPECT_TRUE(alive(core->pid()));

  // A restart cannot leave the live screen for the next core either: that one takes the terminal
  // up from what its holder kept, not as exact, with the same program.
  ASSERT_NE(at(call("terminal.send", R"({"terminal":)" + second + R"(,"text":"before restart"})"), {"result"}),
            "<absent>");
  ASSERT_TRUE(eventually([&] { return text(second).find("before restart") != std::string::npos; }, 30s));
  const std::string pid = at(call("terminal.get", R"({"terminal":)" + second + "}"), {"result", "pid"});
  ASSERT_EQ(at(call("server.restart"), {"result", "stopped"}), "true");
  ASSERT_EQ(core->wait_exit(), 0);
  EXPECT_EQ(logged("core: cannot save screen of " + plain(second) + ": "), 1u) << logged();
  start_core();
  json::Value adopted = call("terminal.get", R"({"terminal":)" + second + "}");
  EXPECT_EQ(at(adopted, {"result", "state"}), "\"live\"") << json::write(adopted);
  EXPECT_EQ(at(adopted, {"result", "screen"}), "\"inexact\"") << json::write(adopted);
  EXPECT_EQ(at(adopted, {"result", "pid"}), pid);
  EXPECT_EQ(at(call("terminal.get", R"({"terminal":)" + first + "}"), {"result", "state"}), "\"finished\"");
  ASSERT_NE(at(call("terminal.send", R"({"terminal":)" + second + R"(,"text":"after restart"})"), {"result"}),
            "<absent>");
  EXPECT_TRUE(eventually([&] { return text(second).find("after restart") != std::string::npos; }, 30s));

  // Writable again: the next end leaves its screen, which reads back.
  if (::geteuid() == 0) {
    ASSERT_EQ(::umount2(screens.c_str(), 0), 0) << std::strerror(errno);
    mounts.pop_back();
  } else {
    std::filesystem::permissions(screens, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(at(call("terminal.kill", R"({"terminal":)" + second + "}"), {"result", "state"}), "\"finished\"");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(screens / (plain(second) + ".snap")); }, 30s));
  EXPECT_NE(text(second).find("after restart"), std::string::npos) << text(second);
  EXPECT_EQ(logged("core: cannot save screen of " + plain(second) + ": "), 1u) << logged();
}

}  // namespace
}  // namespace zc::test
