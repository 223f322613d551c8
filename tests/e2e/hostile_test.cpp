// Hostile input against a real core: another local user at every socket, links and foreign files
// planted in the folders the core keeps its state and sockets in, and names, templates and paths
// built to escape.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/core_harness.hpp"
#include "support/throwaway_user.hpp"

namespace zc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an attempt as another user saw: "connect <errno name>", "eof" (the connection was closed
// without a byte), or "data: <first bytes>".
std::string connect_as(const ThrowawayUser& user, const std::string& path, const std::string& line) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& what) {
      (void)!::write(report[1], what.data(), what.size());
      ::_exit(0);
    };
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      say("setuid failed");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      say(std::string("connect ") + (errno == EACCES ? "EACCES" : errno == ENOENT ? "ENOENT" : std::to_string(errno)));
    // The refused peer may already have closed: a write into that is no answer either.
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(fd, line.data(), line.size());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) say("silence");
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == ECONNRESET) say("eof");
    say(n <= 0 ? "eof" : "data: " + std::string(buf, static_cast<size_t>(n)));
  }
  ::close(report[1]);
  std::string got;
  char buf[256];
  pollfd p{report[0], POLLIN, 0};
  while (::poll(&p, 1, 30000) == 1) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return got;
}

const std::string kStatusLine = R"({"jsonrpc":"2.0","id":1,"method":"server.status","params":{}})"
                                "\n";

// ---- another user at every socket ------------------------------------------------------------------

TEST(HostileUser, IsRefusedAtTheCoreTheHolderAndTheBridge) {
  ThrowawayUser intruder("zchost");
  if (!intruder.why_not.empty()) GTEST_SKIP() << intruder.why_not;
  const ReachableCopy theirs_zc(zc_binary());
  ASSERT_EQ(theirs_zc.why_not, "");
  Env env;
  Core core(env);
  auto ran = core.call("terminal.run", R"({"argv":["sleep","600"]})");
  ASSERT_EQ(at(ran, {"error"}), "<absent>") << json::write(ran);
  std::vector<std::string> holders;
  ASSERT_TRUE(eventually([&] { return !(holders = holder_sockets(env)).empty(); }, 20s));

  // As the folders are made, the file system alone keeps the other user out.
  SCOPED_TRACE("private folders");
  EXPECT_EQ(connect_as(intruder, core.socket(), kStatusLine), "connect EACCES");
  EXPECT_EQ(connect_as(intruder, holders[0], kStatusLine), "connect EACCES");

  // The bridge, run by the other user at our runtime folder, gets nothing of the core.
  const fs::path theirs = env.root() / "intruder";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), intruder.uid, intruder.gid), 0);
  auto bridge = [&] {
    return env.run(intruder.as_user({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + theirs.string(),
                                     "XDG_STATE_HOME=" + (theirs / "state").string(),
                                     "XDG_CONFIG_HOME=" + (theirs / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (env.root() / "run").string(), "ZC_SESSION=" + env.session(),
                                     "ZC_CORE_START_MS=1500", theirs_zc.path.string(), "connect"}),
                   kStatusLine);
  };

  // Opened up by mistake (folders passable, socket files writable by all): the peer check is what
  // refuses then, and the bridge gets no byte of the core either.
  ::chmod(env.root().c_str(), 0711);
  ::chmod((env.root() / "run").c_str(), 0711);
  ::chmod(env.runtime_dir().c_str(), 0711);
  for (const std::string& s : holders) ::chmod(s.c_str(), 0666);
  ::chmod(core.socket().c_str(), 0666);
  {
    SCOPED_TRACE("opened folders");
    EXPECT_EQ(connect_as(intruder, core.socket(), kStatusLine), "eof");
    EXPECT_EQ(connect_as(intruder, holders[0], "anything at all\n"), "eof");
    RunResult r = bridge();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("\"result\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(std::to_string(core.pid())), std::string::npos) << r.out;
  }
  ::chmod(env.runtime_dir().c_str(), 0700);
  ::chmod((env.root() / "run").c_str(), 0700);
  {
    SCOPED_TRACE("private folders, the bridge");
    RunResult r = bridge();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\"unavailable\""), std::string::npos) << r.err;
  }

  // The refusals cost the core and the holder nothing: both serve on.
  EXPECT_EQ(at(core.call("server.status"), {"result", "pid"}), std::to_string(core.pid()));
  auto listed = core.call("terminal.list");
  EXPECT_NE(at(listed, {"result", "terminals"}).find("\"t1\""), std::string::npos) << json::write(listed);
  EXPECT_EQ(at(core.call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}), "\"live\"");
}

// ---- links and foreign files in our folders ---------------------------------------------------------

// What a planted entry points at, or the planted foreign entry itself: whatever the core does, its
// bytes, mode, owner and (for a folder) entries stay as they were.
struct Look {
  std::string content;
  unsigned mode = 0;
  uid_t uid = 0;
  friend bool operator==(const Look&, const Look&) = default;
};

Look look(const fs::path& p) {
  Look l;
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {"<missing>", 0, 0};
  l.mode = st.st_mode;
  l.uid = st.st_uid;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) l.content += n + "\n";
  } else if (S_ISREG(st.st_mode)) {
    l.content = read_file(p).value_or("<unreadable>");
  }
  return l;
}

std::ostream& operator<<(std::ostream& o, const Look& l) {
  return o << "{mode " << std::oct << l.mode << std::dec << ", uid " << l.uid << ", " << testing::PrintToString(l.content)
           << "}";
}

// A uid nobody on the machine has: chown needs no user for it.
constexpr uid_t kForeignUid = 48611;

// A stale socket file (nothing listens) at `path`.
void stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

enum class Plant { Link, Foreign };
enum class Trigger { Serve, Run, ServerStart };

struct PlantCase {
  const char* what;
  Plant plant;
  std::function<fs::path(const Env&)> where;
  bool folder;
  Trigger trigger;
  // What the failing step says (empty: nothing fails, the core serves with the entry left alone).
  std::string says;
};

std::string sock_name(const Env& env, const char* suffix) { return env.session() + suffix; }

fs::path runtime_folder(const Env& e) { return e.runtime_dir(); }
fs::path core_sock(const Env& e) { return e.runtime_dir() / sock_name(e, ".sock"); }
fs::path holder_sock(const Env& e) { return e.runtime_dir() / sock_name(e, ".holder.sock"); }
std::function<fs::path(const Env&)> in_state(const char* name) {
  return [name](const Env& e) { return e.state_dir() / name; };
}
const std::string kLink = "it is a symbolic link";
const std::string kForeign = "it belongs to uid " + std::to_string(kForeignUid) + ", not 0";

void run_planted(const std::vector<PlantCase>& cases) {
  const bool root = ::geteuid() == 0;
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plant == Plant::Foreign && !root) continue;
    Env env;
    env.set("ZC_CORE_START_MS", "5000");
    const fs::path where = c.where(env);
    fs::create_directories(env.state_dir());
    fs::create_directories(where.parent_path());
    ::chmod(where.parent_path().c_str(), 0700);
    // What must stay untouched: the link's target, or the foreign entry itself.
    fs::path victim;
    if (c.plant == Plant::Link) {
      victim = env.root() / (c.folder ? "victim-folder" : "victim-file");
      if (c.folder) {
        fs::create_directory(victim);
        std::ofstream(victim / "keep.txt") << "keep me\n";
        ::chmod(victim.c_str(), 0755);
      } else {
        std::ofstream(victim) << "{\"next_id\":1,\"terminals\":{}}";
        ::chmod(victim.c_str(), 0644);
      }
      fs::create_symlink(victim, where);
    } else {
      victim = where;
      if (c.folder) {
        fs::create_directory(where);
        std::ofstream(where / "keep.txt") << "keep me\n";
        ::chmod(where.c_str(), 0700);
      } else if (where.string().ends_with(".sock")) {
        stale_socket(where);
      } else {
        std::ofstream(where) << "{\"next_id\":1,\"terminals\":{}}";
        ::chmod(where.c_str(), 0600);
      }
      ASSERT_EQ(::lchown(where.c_str(), kForeignUid, kForeignUid), 0);
    }
    const Look before = look(victim);

    std::string said;
    switch (c.trigger) {
      case Trigger::Serve: {
        if (c.says.empty()) {
          // Nothing to refuse: it serves; its stop waits for the start-up sweeps to end.
          Core core(env);
          EXPECT_EQ(at(core.call("server.stop"), {"result", "stopped"}), "true");
          EXPECT_EQ(core.wait_exit(), 0);
          break;
        }
        RunResult r = env.run({"zc", "serve"}, {}, 20s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.code, 0);
        said = r.err;
        break;
      }
      case Trigger::Run: {
        Core core(env);
        json::Value ran = core.call("terminal.run", R"({"argv":["sh","-c","echo ok"],"wait":true,"timeout":30})");
        said = json::write(ran);
        if (c.says.empty()) {
          EXPECT_EQ(at(ran, {"error"}), "<absent>") << said;
        }
        break;
      }
      case Trigger::ServerStart: {
        RunResult r = env.run({"zc", "server", "start"});
        EXPECT_NE(r.code, 0) << r.err;
        said = r.err;
        break;
      }
    }
    if (!c.says.empty()) {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    EXPECT_EQ(look(victim), before);
    env.cleanup();
  }
}

// Refused before the core serves: it stops with the reason, and touches nothing.
TEST(HostileFiles, AtCoreStartLinksAndForeignEntriesAreRefused) {
  run_planted({
      {"runtime folder, link", Plant::Link, runtime_folder, true, Trigger::Serve, "is not private: " + kLink},
      {"runtime folder, foreign", Plant::Foreign, runtime_folder, true, Trigger::Serve, "is not private: " + kForeign},
      {"core socket, link", Plant::Link, core_sock, false, Trigger::Serve, "is a symbolic link, not our socket"},
      {"core socket, foreign", Plant::Foreign, core_sock, false, Trigger::Serve,
       "belongs to uid " + std::to_string(kForeignUid) + ", not 0"},
      {"core.lock, link", Plant::Link, in_state("core.lock"), false, Trigger::Serve, "core.lock: " + kLink},
      {"core.lock, foreign", Plant::Foreign, in_state("core.lock"), false, Trigger::Serve, "core.lock: " + kForeign},
      {"terminals.json, link", Plant::Link, in_state("terminals.json"), false, Trigger::Serve,
       "terminals.json: " + kLink},
      {"terminals.json, foreign", Plant::Foreign, in_state("terminals.json"), false, Trigger::Serve,
       "terminals.json: " + kForeign},
      {"screens, link", Plant::Link, in_state("screens"), true, Trigger::Serve, "screens: " + kLink},
      {"screens, foreign", Plant::Foreign, in_state("screens"), true, Trigger::Serve, "screens: " + kForeign},
  });
}

// A client that would start a core over them says why at once, rather than waiting for a core that
// cannot start.
TEST(HostileFiles, AClientIsToldWhatKeepsTheCoreFromStarting) {
  run_planted({
      {"screens, link", Plant::Link, in_state("screens"), true, Trigger::ServerStart, "screens: " + kLink},
      {"screens, foreign", Plant::Foreign, in_state("screens"), true, Trigger::ServerStart, "screens: " + kForeign},
  });
}

// Not in the core's way: it serves, and its start-up sweep never deletes through them.
TEST(HostileFiles, TheExecsSweepNeverDeletesThroughALinkOrAForeignFolder) {
  run_planted({
      {"execs, link", Plant::Link, in_state("execs"), true, Trigger::Serve, ""},
      {"execs, foreign", Plant::Foreign, in_state("execs"), true, Trigger::Serve, ""},
  });
}

// The logs of the processes started in the background, and a holder socket nobody serves.
TEST(HostileFiles, LogsAndHolderSocketsAreNeverFollowedOrTaken) {
  run_planted({
      {"holder.log, link", Plant::Link, in_state("holder.log"), false, Trigger::Run, "holder.log: " + kLink},
      {"holder.log, foreign", Plant::Foreign, in_state("holder.log"), false, Trigger::Run, "holder.log: " + kForeign},
      {"core.log, link", Plant::Link, in_state("core.log"), false, Trigger::ServerStart, "core.log: " + kLink},
      {"core.log, foreign", Plant::Foreign, in_state("core.log"), false, Trigger::ServerStart, "core.log: " + kForeign},
      {"holder socket, link", Plant::Link, holder_sock, false, Trigger::Run, ""},
      {"holder socket, foreign", Plant::Foreign, holder_sock, false, Trigger::Run, ""},
  });
}

// ---- names, labels, templates and paths built to escape --------------------------------------------

// The error of a reply as text: "<kind>|<message>|<hint>" ("ok" for a result).
std::string error_text(const json::Value& reply) {
  const json::Value* e = reply.find("error");
  if (!e) return "ok";
  auto text = [&](const json::Value* v) { return v && v->get_string() ? *v->get_string() : std::string("<none>"); };
  const json::Value* data = e->find("data");
  return text(data ? data->find("kind") : nullptr) + "|" + text(e->find("message")) + "|" +
         text(data ? data->find("hint") : nullptr);
}

// A JSON string literal of `s`, as a client would send it.
std::string lit(const std::string& s) { return json::write(json::Value(s)); }

struct Hostile {
  const char* what;
  std::string value;   // the raw text sent
  std::string quoted;  // how the error quotes it
};

const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> all = {
      {"parent folder", "../x", R"("../x")"},
      {"slash", "x/y", R"("x/y")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"escape", "a\x1b[2Jb", R"("a\u{1b}[2Jb")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"33 characters", std::string(33, 'x'), "\"" + std::string(33, 'x') + "\""},
      {"very long", std::string(5000, 'x'), "\"" + std::string(5000, 'x') + "\""},
  };
  return all;
}

// ---- input that never ends --------------------------------------------------------------------------

// Whether the core ended the connection (its end of data, or a reset) by the deadline.
bool closed_by_core(const platform::Socket& s, std::chrono::milliseconds timeout) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char c;
  auto n = platform::pipe_read(s, &c, 1);
  return !n || *n == 0;
}

// Lines each under the line limit cannot add up to all of the core's memory: past 64 MiB held by
// all connections, the one that holds the most is closed, and the others are served.
TEST(HostileInput, UnfinishedLinesTogetherAreBounded) {
  Env env;
  Core core(env);
  constexpr size_t kMiB = size_t{1} << 20;
  // Each line is white space up to a request and its newline, sent all but those.
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"hello"})"
                              "\n";
  std::vector<platform::Socket> held;
  for (size_t mib : {12, 13, 14, 15}) {
    held.push_back(core.connect());
    ASSERT_TRUE(platform::pipe_write_all(held.back(), std::string(mib * kMiB, ' ')));
  }
  // 54 MiB so far: this one passes 64 before it holds 11, and the one with 15 is the longest.
  held.push_back(core.connect());
  ASSERT_TRUE(platform::pipe_write_all(held.back(), std::string(12 * kMiB, ' ')));
  EXPECT_TRUE(closed_by_core(held[3], 60s)) << "the longest line was kept";
  for (size_t i : {0, 1, 2, 4}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(platform::pipe_write_all(held[i], request));
    auto reply = next_line(held[i], 60s);
    ASSERT_TRUE(reply) << "a connection under the bound was closed or not answered";
    EXPECT_NE(reply->find(R"("generation":1)"), std::string::npos) << *reply;
  }
}

const std::string kBadName =
    ": use 1-32 of a-z 0-9 - _ . starting with a letter or digit, not shaped like an id (t7)|see `zc schema`";

struct HostileNames : ::testing::Test {
  Env env;
  std::optional<Core> core;
  void SetUp() override { core.emplace(env); }
  json::Value call(std::string_view method, const std::string& params) { return core->call(method, params); }
};

TEST_F(HostileNames, TerminalAndMachineNamesAreRefusedWithTheNameRule) {
  for (const Hostile& h : hostile_texts()) {
    SCOPED_TRACE(h.what);
    const std::string refused = "invalid_params|bad name " + h.quoted + kBadName;
    EXPECT_EQ(error_text(call("terminal.run", R"({"argv":["true"],"name":)" + lit(h.value) + "}")), refused);
    EXPECT_EQ(error_text(call("machine.add", R"({"via":"true","name":)" + lit(h.value) + "}")), refused);
  }
  // Nothing was made by any of them.
  EXPECT_EQ(at(call("terminal.list", R"({"all":true})"), {"result", "terminals"}), "[]");
  EXPECT_EQ(at(call("machine.list", "{}"), {"result", "machines"}), "[]");
}

TEST_F(HostileNames, LabelsAreDataStoredAsGivenAndOnlyBadKeysAreRefused) {
  auto ran = call("terminal.run", R"({"argv":["sleep","600"]})");
  ASSERT_EQ(error_text(ran), "ok") << json::write(ran);
  // A run refuses the empty key too; a label change takes it like any other.
  for (const std::string key : {"a=b", "=", ""}) {
    SCOPED_TRACE(key);
    const std::string bad = "invalid_params|bad label key \"" + key + "\"|see `zc schema`";
    if (!key.empty()) {
      EXPECT_EQ(error_text(call("terminal.label", R"({"terminal":"t1","labels":{)" + lit(key) + R"(:"v"}})")), bad);
    }
    EXPECT_EQ(error_text(call("terminal.run", R"({"argv":["true"],"labels":{)" + lit(key) + R"(:"v"}})")), bad);
  }
  // Labels are never interpreted: every hostile text is a key and a value like any other.
  json::Value labels = json::Value::object();
  for (const Hostile& h : hostile_texts()) labels.set(h.value, h.value + "=");
  auto set = call("terminal.label", R"({"terminal":"t1","labels":)" + json::write(labels) + "}");
  ASSERT_EQ(error_text(set), "ok") << json::write(set).substr(0, 400);
  EXPECT_EQ(at(call("terminal.get", R"({"terminal":"t1"})"), {"result", "labels"}), json::write(labels));
  // And they reach the disk as data: the registry still reads back with them.
  ASSERT_TRUE(eventually(
      [&] {
        auto text = read_file(env.state_dir() / "terminals.json");
        if (!text) return false;
        auto v = json::parse(*text);
        return v && at(*v, {"terminals", "1", "labels"}) == json::write(labels);
      },
      20s));
}

TEST_F(HostileNames, TemplateNamesNeverReachOutsideTheTemplatesFolder) {
  // A template beside the templates folder and one above the configuration folder: names that
  // climb to them must not run them.
  const fs::path marker = env.root() / "escaped";
  const std::string evil = "---\ncommand: touch " + marker.string() + "\n---\n";
  fs::create_directories(env.config_dir() / "templates");
  std::ofstream(env.config_dir() / "evil.md") << evil;
  std::ofstream(env.root() / "config" / "evil.md") << evil;
  std::ofstream(env.config_dir() / "templates" / "ok.md") << "---\ncommand: true\n---\n";
  for (const std::string name : {"../evil", "../../evil", "./../evil", ".evil", "ok/../../evil", "/evil"}) {
    SCOPED_TRACE(name);
    auto r = call("terminal.run", R"({"argv":[)" + lit(name) + R"(],"cwd":)" + lit(env.config_dir() / "templates") +
                                      R"(,"wait":true,"timeout":30})");
    EXPECT_NE(error_text(r), "ok") << json::write(r);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HostileNames, FilePathsWithNulOrTooLongGetClearErrorsAndWriteNothing) {
  const fs::path dir = env.root() / "files";
  fs::create_directories(dir);
  std::ofstream(dir / "a") << "mine\n";
  const std::string nul = (dir / "a").string() + std::string("\0.txt", 5);
  const std::string long_name = (dir / std::string(300, 'x')).string();
  // "aGk=" is "hi". A NUL is refused as such; a name longer than the file system takes is its error.
  struct Case {
    std::string path;
    std::string says;
  };
  for (const Case& c : {Case{nul, "invalid_params|path holds a NUL byte|see `zc schema`"},
                        Case{long_name, "io|" + long_name + ": File name too long (os error 36)|"}}) {
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(error_text(call("file.write", R"({"path":)" + lit(c.path) + R"(,"data":"aGk="})")), c.says);
    EXPECT_EQ(error_text(call("file.read", R"({"path":)" + lit(c.path) + "}")), c.says);
    EXPECT_EQ(error_text(call("file.edit", R"({"path":)" + lit(c.path) + R"(,"edits":[{"old":"mine","new":"x"}]})")),
              c.says);
  }
  // The NUL did not cut the path short: the file before it is untouched, and nothing was added.
  EXPECT_EQ(read_file(dir / "a"), "mine\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zc::test
