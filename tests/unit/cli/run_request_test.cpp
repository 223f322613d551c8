/*
 * Builds run requests from parsed arguments and compares them with the JSON that goes on the wire.
 * needs_shell first decides whether the words travel as argv or as one shell line; run_request
 * then adds the folder, the terminal variables and the caller, and derives the members that depend
 * on others. The later tests cover where those inputs come from: capture_environment and
 * terminal_variables for the environment, current_dir, resolve_path and run_cwd for the folder. As
 * these read state of the whole process, their tests hold a Surroundings object that puts it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "cli/run/request.hpp"
#include "support/temp_dir.hpp"

namespace zc::cli {
namespace {

std::vector<std::string> words(std::initializer_list<const char*> w) {
  // The iterators are pointers to C strings, which don't convert to std::string, so the braces
  // pick the vector's range constructor and not a list of two elements.
  return {w.begin(), w.end()};
}

// A line comes back only when argv is exactly one word and that word holds white space or a shell
// sign; with two or more words the caller's shell has already split them, so "a b" as a second
// word stays an argument. White space is judged by character, not by byte: U+00A0, U+3000 and
// U+2028 count, while the bytes of an accented letter don't. A backslash is not among the signs.
TEST(NeedsShell, OneWordWithSpaceOrShellSignIsALine) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> line;
  } cases[] = {
      {words({"cd app && bun test"}), "cd app && bun test"},
      {words({"cd", "app", "&&", "bun", "test"}), std::nullopt},
      {words({"ls"}), std::nullopt},
      {words({"ls *.txt"}), "ls *.txt"},
      {words({"a*"}), "a*"},
      {words({"$HOME"}), "$HOME"},
      {words({"a b"}), "a b"},
      {words({"tab\there"}), "tab\there"},
      {words({"nbsp\xC2\xA0x"}), "nbsp\xC2\xA0x"},
      {words({"ideographic\xE3\x80\x80x"}), "ideographic\xE3\x80\x80x"},
      {words({"line\xE2\x80\xA8sep"}), "line\xE2\x80\xA8sep"},
      {words({"caf\xC3\xA9-build.sh"}), std::nullopt},
      {words({"zero\xE2\x80\x8Bwidth"}), std::nullopt},  // U+200B is not white space
      {words({"./run-tests.sh", "a b"}), std::nullopt},
      {words({}), std::nullopt},
      {words({""}), std::nullopt},
      {words({"path/to/x-1_2.sh", "--flag=1"}), std::nullopt},
      {words({"back\\slash"}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(needs_shell(c.argv), c.line) << (c.argv.empty() ? "<none>" : c.argv[0]);
  // Each of the sixteen signs alone makes a line; a sign-free punctuated word does not.
  for (char sign : std::string(";|&<>$*?(){}~'\"`")) {
    const std::vector<std::string> one{std::string("x") + sign};
    EXPECT_EQ(needs_shell(one), one[0]) << sign;
  }
  // Signs such as "[", "!" and "#" mean something to some shells too, yet here a single word that
  // holds one still runs as a program name.
  for (char other : std::string("!#%+,-./:=@[]^_")) {
    const std::vector<std::string> one{std::string("x") + other};
    EXPECT_EQ(needs_shell(one), std::nullopt) << other;
  }
}

// Every option except argv keeps its default, so what else shows up in the request comes from
// those defaults or from run_request.
RunArgs args_of(std::vector<std::string> argv) {
  RunArgs a;
  a.params.argv = std::move(argv);
  return a;
}

// The params object as it goes on the wire.
std::string wire(const RunArgs& a, std::optional<std::string> cwd = "/w", api::TextMap env = {}) {
  // The comparison is on written text, so the order of members counts: the expected strings have
  // them in alphabetical order, the labels included.
  return json::write(to_value(run_request(a, std::move(cwd), std::move(env), "ppid:42")));
}

TEST(RunRequest, ParamsObjectKeysAndValues) {
  // Shared tail for the cases that keep argv. An unset name, parent or timeout is written as null,
  // whereas "line" and "on" are left out altogether. The shell case can't reuse this tail because
  // "line" falls in the middle of it, between "labels" and "name".
  const std::string rest =
      R"("caller":"ppid:42","cwd":"/w","die_with_parent":true,"env":{},"keep":false,"labels":{},"name":null,)"
      R"("no_notify":false,"no_parent":false,"outlive_parent":false,"parent":null,"rm":false,"timeout":null,)"
      R"("wait":true})";
  struct Case {
    std::string what;
    RunArgs args;
    std::string want;
  } cases[] = {
      {"plain program", args_of({"ls", "-l"}), R"({"argv":["ls","-l"],)" + rest},
      {"shell line", args_of({"cd app && bun test"}),
       R"({"argv":[],"caller":"ppid:42","cwd":"/w","die_with_parent":true,"env":{},"keep":false,"labels":{},)"
       R"("line":"cd app && bun test","name":null,"no_notify":false,"no_parent":false,"outlive_parent":false,)"
       R"("parent":null,"rm":false,"timeout":null,"wait":true})"},
      {"nothing: the machine's shell", args_of({}), R"({"argv":[],)" + rest},
      {"one empty word", args_of({""}), R"({"argv":[""],)" + rest},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.args), c.want) << c.what;
}

// Two members are derived instead of copied: bg turns into "wait":false, and outlive_parent into
// "die_with_parent":false. A folder that isn't known travels as null, and a label with an empty
// value is kept.
TEST(RunRequest, FlagsAndOptionsPassThrough) {
  RunArgs a = args_of({"make"});
  a.params.name = "build";
  a.params.on = "vps";
  a.params.parent = "t3";
  a.params.labels = {{"team", "b"}, {"role", "x"}, {"empty", ""}};
  a.params.no_parent = a.params.no_notify = a.params.rm = a.params.keep = a.params.outlive_parent = true;
  a.bg = true;
  a.params.timeout = 1.5;
  EXPECT_EQ(
      wire(a, std::nullopt, {{"TERM", "xterm"}}),
      R"({"argv":["make"],"caller":"ppid:42","cwd":null,"die_with_parent":false,"env":{"TERM":"xterm"},)"
      R"("keep":true,"labels":{"empty":"","role":"x","team":"b"},"name":"build","no_notify":true,)"
      R"("no_parent":true,"on":"vps","outlive_parent":true,"parent":"t3","rm":true,"timeout":1.5,)"
      R"("wait":false})");
}

// Whatever the arguments hold in die_with_parent is overwritten, so the two flags can't contradict
// each other in a request.
TEST(RunRequest, DieWithParentIsAlwaysTheOppositeOfOutliveParent) {
  RunArgs a = args_of({"x"});
  a.params.die_with_parent = true;
  EXPECT_TRUE(run_request(a, {}, {}, "t1").die_with_parent);
  a.params.die_with_parent = false;
  EXPECT_TRUE(run_request(a, {}, {}, "t1").die_with_parent);
  a.params.outlive_parent = true;
  a.params.die_with_parent = true;
  EXPECT_FALSE(run_request(a, {}, {}, "t1").die_with_parent);
}

// JSON has no way to write infinity or NaN, so such a timeout is sent as if none had been given.
// Zero is finite and stays a real timeout, written "0.0".
TEST(RunRequest, TimeoutThatIsNotFiniteTravelsAsNull) {
  for (double t : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    RunArgs a = args_of({"x"});
    a.params.timeout = t;
    // Dereferencing the result of find needs the member to be present: a timeout that is left out
    // is not the same as one sent as null.
    EXPECT_EQ(*to_value(run_request(a, {}, {}, "t1")).find("timeout"), json::Value(nullptr));
  }
  RunArgs a = args_of({"x"});
  a.params.timeout = 0.0;
  EXPECT_EQ(json::write(*to_value(run_request(a, {}, {}, "t1")).find("timeout")), "0.0");
}

// Names must match whole and in the same case, so neither "term" nor a longer name such as
// "TERMINAL" gets through.
TEST(TerminalVariables, OnlyTheFourExactNames) {
  const std::vector<std::pair<std::string, std::string>> entries{
      {"TERM", "xterm-256color"},           {"term", "lower"}, {"TERMINAL", "no"},
      {"COLORTERM", "truecolor"},           {"XTERM", "no"},   {"TERM_PROGRAM", "ghost"},
      {"TERM_PROGRAM_VERSION", "1.2 beta"}, {"Term", "no"},    {"PATH", "/bin"},
      {"TERM_PROGRAM_VERSIONS", "no"},
  };
  EXPECT_EQ(terminal_variables(entries), (api::TextMap{{"COLORTERM", "truecolor"},
                                                       {"TERM", "xterm-256color"},
                                                       {"TERM_PROGRAM", "ghost"},
                                                       {"TERM_PROGRAM_VERSION", "1.2 beta"}}));
  EXPECT_EQ(terminal_variables({}), api::TextMap{});
  // A value that is not text does not stop the command; it is read with replacements.
  const std::vector<std::pair<std::string, std::string>> odd{{"TERM", "x\xFFy"}, {"COLORTERM", ""}};
  // The byte FF can't occur in UTF-8 and becomes U+FFFD, while an empty value is kept as a set
  // variable.
  EXPECT_EQ(terminal_variables(odd), (api::TextMap{{"COLORTERM", ""}, {"TERM", "x\xEF\xBF\xBDy"}}));
}

// Sets environment variables and the working folder for one test, and puts them back.
class Surroundings {
 public:
  // The snapshot is taken on construction, so the object must exist before the test changes
  // anything. Only the variables listed here are put back; a test that sets another one has to add
  // it to this list.
  Surroundings() : cwd_(std::filesystem::current_path()) {
    for (const char* n : {"PWD", "TERM", "COLORTERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "term"}) {
      const char* v = std::getenv(n);
      // An empty optional records that the variable was not set, which differs from set but empty.
      // The value is copied because a later setenv may change or free what getenv points to.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~Surroundings() {
    std::filesystem::current_path(cwd_);
    // A variable that was absent at the start is removed again, not left behind as an empty
    // string.
    for (const auto& [n, v] : saved_)
      v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
  }
  void set(const char* n, const std::string& v) { ::setenv(n, v.c_str(), 1); }
  void unset(const char* n) { ::unsetenv(n); }

 private:
  std::filesystem::path cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Variables that are not set are missing from the map, but TERM_PROGRAM, set to an empty string,
// appears with that empty value.
TEST(CaptureEnvironment, ReadsThisProcesssEnvironment) {
  Surroundings s;
  s.set("TERM", "xterm-kitty");
  s.set("term", "lowercase");
  s.unset("COLORTERM");
  s.set("TERM_PROGRAM", "");
  s.unset("TERM_PROGRAM_VERSION");
  EXPECT_EQ(capture_environment(), (api::TextMap{{"TERM", "xterm-kitty"}, {"TERM_PROGRAM", ""}}));
}

// PWD is believed only when it resolves to the folder the process is really in; then it is
// returned as written, so a path through a link keeps the name the user knows. In all other cases
// the answer is the process's own folder.
TEST(CurrentDir, PwdWhenItNamesTheSameFolder) {
  Surroundings s;
  test::TempDir tmp;
  const std::filesystem::path real = std::filesystem::path(tmp.path()) / "real";
  const std::filesystem::path other = std::filesystem::path(tmp.path()) / "other";
  const std::filesystem::path link = std::filesystem::path(tmp.path()) / "link";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(other);
  std::filesystem::create_directory_symlink(real, link);
  std::filesystem::current_path(real);
  // Read back from the process instead of taken from real, because the temporary folder may itself
  // be reached through a link and the process reports the resolved path.
  const std::string here = std::filesystem::current_path().string();

  s.set("PWD", link.string());
  EXPECT_EQ(current_dir(), link.string()) << "a link to this folder";
  // Going up from the link leads to the parent of real, where the link is found again, so this
  // spelling still names the current folder.
  s.set("PWD", link.string() + "/../link/.");
  EXPECT_EQ(current_dir(), link.string() + "/../link/.") << "PWD is sent as written";
  s.set("PWD", other.string());
  EXPECT_EQ(current_dir(), here) << "another folder";
  s.set("PWD", (std::filesystem::path(tmp.path()) / "gone").string());
  EXPECT_EQ(current_dir(), here) << "only one side resolves";
  s.unset("PWD");
  EXPECT_EQ(current_dir(), here) << "no PWD";
  // The literal is split after \xFF because the "a" that follows would otherwise be read as one
  // more hex digit.
  s.set("PWD", std::string(tmp.path()) +
                   "/re\xFF"
                   "al");
  EXPECT_EQ(current_dir(), here) << "PWD that is not text";
}

// Runs in a folder of its own, without PWD, so the current folder is the process's.
struct InFolder : ::testing::Test {
  // Built together with the fixture, before SetUp runs, so it saves the folder and PWD as they
  // were before the change. Each TEST_F gets a fresh fixture and thus a fresh snapshot.
  Surroundings s;
  test::TempDir tmp;
  std::string here;
  void SetUp() override {
    std::filesystem::current_path(tmp.path());
    s.unset("PWD");
    here = std::filesystem::current_path().string();
  }
};

// The joining is done on text alone: ".." is not folded, the target need not exist, and an
// absolute path is returned unchanged. join_path puts exactly one slash between the parts, so
// "/a/" and "b" give "/a/b".
TEST_F(InFolder, ResolvePathJoinsOntoTheCurrentFolder) {
  EXPECT_EQ(resolve_path(std::nullopt), here);
  EXPECT_EQ(resolve_path("sub/dir"), here + "/sub/dir");
  EXPECT_EQ(resolve_path("/abs/olute"), "/abs/olute");
  EXPECT_EQ(resolve_path("../up"), here + "/../up");

  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
}

// A relative folder is resolved here only for a run on this machine. With "on" set it would be
// joined to a folder of the wrong machine, so it goes out as typed, and a missing one stays
// missing instead of becoming the local current folder.
TEST_F(InFolder, RunCwdOnAnotherMachineTravelsAsTyped) {
  struct Case {
    std::optional<std::string> on, cwd, want;
  } cases[] = {
      {std::nullopt, std::nullopt, here},
      {std::nullopt, "rel", here + "/rel"},
      {std::nullopt, "/abs", "/abs"},
      {"vps", "rel", "rel"},
      {"vps", "/abs", "/abs"},
      {"vps", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RunArgs a;
    a.params.on = c.on;
    a.params.cwd = c.cwd;
    EXPECT_EQ(run_cwd(a), c.want) << c.on.value_or("-") << " " << c.cwd.value_or("-");
  }
}

TEST(CurrentDir, NoneWhenTheFolderIsGone) {
  Surroundings s;
  test::TempDir tmp;
  const std::filesystem::path gone = std::filesystem::path(tmp.path()) / "gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  // Linux lets a process remove the folder it stands in; from then on asking for the current
  // folder fails, and PWD names a path that no longer resolves. With no base left, resolve_path
  // returns a relative path as it came.
  std::filesystem::remove(gone);
  s.set("PWD", gone.string());
  EXPECT_EQ(current_dir(), std::nullopt);
  EXPECT_EQ(resolve_path(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_path("rel"), "rel");
}

}  // namespace
}  // namespace zc::cli
