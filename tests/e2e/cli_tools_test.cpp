// zc exec and zc file end to end: the refusals a client makes before it would contact a core
// (which must leave no core behind), then both against a real core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

constexpr Tty kTerminalInput{.stdin_too = true};

// No core was started and nothing of one was left: no process of the session, no socket, no lock.
void expect_no_core(const Env& env, const std::string& what) {
  EXPECT_TRUE(pids_with_env("ZC_SESSION=" + env.session()).empty()) << what;
  EXPECT_FALSE(std::filesystem::exists(core_socket(env))) << what;
  EXPECT_FALSE(std::filesystem::exists(env.state_dir() / "core.lock")) << what;
}

TEST(CliTools, RefusalsComeBeforeAnyCoreIsStarted) {
  // zc stops reading one byte past the limit; what is still being piped in meets a closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  Env env;
  const std::string nothing = "error: nothing piped in\nhint: pipe it in: zc ... < file\n";
  // Made here rather than at file scope: every test of the program would pay for it at its start.
  const std::string over_limit((size_t{8} << 20) + 1, 'x');
  const std::string too_much = R"({"error":{"hint":"see `zc schema`","kind":"invalid_params",)"
                               R"("message":"at most 8 MB piped in"}})"
                               "\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    CliOptions options;
    int code;
    std::string err;
  } cases[] = {
      {"exec -i typed in a terminal", {"exec", "-i", "cat"}, {.tty = kTerminalInput}, 2, nothing},
      {"file write typed in a terminal", {"file", "write", "f.txt"}, {.tty = kTerminalInput}, 2, nothing},
      {"exec -i with one byte over 8 MiB", {"exec", "-i", "cat"}, {.input = over_limit}, 6, too_much},
      {"file write with one byte over 8 MiB", {"file", "write", "f.txt"}, {.input = over_limit}, 6, too_much},
      {"file edit with an --old left without its --new",
       {"file", "edit", "f.txt", "--old", "a", "--old", "b", "--new", "c"},
       {.tty = Tty{}},
       2,
       "error: give a --new for each --old\nhint: --old X --new Y\n"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args, c.options);
    EXPECT_EQ(r.code, c.code) << c.what << r;
    EXPECT_EQ(r.err, c.err) << c.what << r;
    if (!c.options.tty) {
      EXPECT_EQ(r.out, "") << c.what;
    }
    expect_no_core(env, c.what);
    EXPECT_FALSE(std::filesystem::exists(env.root() / "f.txt")) << c.what;
  }
}


unsigned file_mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// The core that zc starts keeps the umask of the client that started it: what file write makes at
// a user's path is 0666 or 0777 less it, as any editor's would, an existing file keeps its mode
// whoever writes it, and the core's own files and folders stay private whatever the umask.
TEST(CliTools, NewFilesAndFoldersTakeTheUmaskOfTheClientThatStartedTheCore) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string mask;
    unsigned file, folder;
  } cases[] = {{"022", 0644, 0755}, {"027", 0640, 0750}, {"000", 0666, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + c.mask);
    Env env;
    const std::filesystem::path work = env.root() / "work";
    std::filesystem::create_directories(work);
    std::ofstream(work / "kept.txt") << "old\n";
    ASSERT_EQ(::chmod((work / "kept.txt").c_str(), 0604), 0);
    const CliOptions in_work{.input = "hello\n", .cwd = work};

    // No core runs yet: this zc starts it, detached, under the umask.
    CliResult wrote = run_sh(env, "umask " + c.mask + " && exec zc file write sub/dir/new.txt", in_work);
    ASSERT_EQ(wrote.code, 0) << wrote;
    EXPECT_EQ(read_file(work / "sub/dir/new.txt"), "hello\n");
    EXPECT_EQ(file_mode_bits(work / "sub/dir/new.txt"), c.file);
    EXPECT_EQ(file_mode_bits(work / "sub"), c.folder);
    EXPECT_EQ(file_mode_bits(work / "sub/dir"), c.folder);

    // The umask that counts is the core's, not that of a later client.
    CliResult again = run_sh(env, "umask 077 && exec zc file write other.txt", in_work);
    ASSERT_EQ(again.code, 0) << again;
    EXPECT_EQ(file_mode_bits(work / "other.txt"), c.file);

    CliResult replaced = run_sh(env, "umask 077 && exec zc file write kept.txt", in_work);
    ASSERT_EQ(replaced.code, 0) << replaced;
    CliResult edited = run_zc(env, {"file", "edit", "kept.txt", "--old", "hello", "--new", "bye"}, {.cwd = work});
    ASSERT_EQ(edited.code, 0) << edited;
    EXPECT_EQ(read_file(work / "kept.txt"), "bye\n");
    EXPECT_EQ(file_mode_bits(work / "kept.txt"), 0604u);

    // What the core keeps for itself, a put file included, stays its own alone.
    CliResult ran = run_zc(env, {"run", "--bg", "--name", "w", "--", "sleep", "600"});
    ASSERT_EQ(ran.code, 0) << ran;
    CliResult put = run_zc(env, {"put", "w", (work / "other.txt").string()});
    ASSERT_EQ(put.code, 0) << put;
    const std::filesystem::path state = env.state_dir();
    EXPECT_EQ(file_mode_bits(state), 0700u);
    EXPECT_EQ(file_mode_bits(state / "files"), 0700u);
    EXPECT_EQ(file_mode_bits(state / "files" / "t1"), 0700u);
    EXPECT_EQ(file_mode_bits(state / "files" / "t1" / "other.txt"), 0600u);
    EXPECT_EQ(file_mode_bits(state / "terminals.json"), 0600u);
    EXPECT_EQ(file_mode_bits(core_socket(env)), 0600u);
  }
}


// ---- against a core -------------------------------------------------------------------------------

// A core, and a folder to run zc in that is neither the core's nor the test's.
struct ToolsWithCore : CliWithCore {
  std::filesystem::path work = env.root() / "work";
  void prepare() override {
    std::filesystem::create_directories(work);
    // A command that reads no input may end before we have piped it all.
    ::signal(SIGPIPE, SIG_IGN);
  }
};

using CliFiles = ToolsWithCore;

TEST_F(CliFiles, WriteFromAPipeThenReadAPartAndEdit) {
  // A relative path starts where zc runs, not where the core does.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  CliResult wrote = run_zc(env, {"file", "write", "ten.txt"}, {.input = ten, .tty = Tty{}, .cwd = work});
  EXPECT_EQ(wrote.code, 0) << wrote;
  EXPECT_EQ(wrote.out, "wrote " + (work / "ten.txt").string() + " (" + std::to_string(ten.size()) + " bytes)\n");
  EXPECT_EQ(read_file(work / "ten.txt"), ten);

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } reads[] = {
      {{"file", "read", "ten.txt"}, ten, ""},
      {{"file", "read", "ten.txt", "--offset", "3"}, ten.substr(ten.find("line 3")), "[zc] lines 3-10 of 10\n"},
      {{"file", "read", "ten.txt", "--limit", "2"}, "line 1\nline 2\n", "[zc] lines 1-2 of 10\n"},
      {{"file", "read", (work / "ten.txt").string(), "--cwd", "/nonexistent"}, ten, ""},
  };
  for (const auto& c : reads) {
    // Piped, and still the file's text rather than JSON.
    CliResult r = run_zc(env, c.args, {.cwd = work});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
  CliResult as_json = run_zc(env, {"file", "read", "ten.txt", "--offset", "9", "--json"}, {.cwd = work});
  EXPECT_EQ(as_json.code, 0) << as_json;
  EXPECT_EQ(as_json.err, "");
  EXPECT_EQ(json::write(json_line(as_json.out)), R"({"first":9,"last":10,"lines":10,"text":"line 9\nline 10\n"})");

  CliResult edited = run_zc(env, {"file", "edit", "ten.txt", "--old", "line 2\n", "--new", "two\n", "--old", "line 9",
                                  "--new", "nine"},
                            {.tty = Tty{}, .cwd = work});
  EXPECT_EQ(edited.code, 0) << edited;
  EXPECT_EQ(edited.out, "edited " + (work / "ten.txt").string() + "\n");
  std::string want = ten;
  want.replace(want.find("line 2\n"), 7, "two\n");
  want.replace(want.find("line 9"), 6, "nine");
  EXPECT_EQ(read_file(work / "ten.txt"), want);
}

TEST_F(CliFiles, EmptyInputAndTheCoresErrors) {
  CliResult empty = run_zc(env, {"file", "write", "empty.txt"}, {.tty = Tty{}, .cwd = work});
  EXPECT_EQ(empty.code, 0) << empty;
  EXPECT_EQ(empty.out, "wrote " + (work / "empty.txt").string() + " (0 bytes)\n");
  EXPECT_EQ(read_file(work / "empty.txt"), "");

  // The core's refusals keep their kinds' exit codes, and nothing of the command's output comes.
  CliResult missing = run_zc(env, {"file", "read", "missing.txt"}, {.cwd = work});
  EXPECT_EQ(missing.code, 3) << missing;
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(R"("kind":"not_found")"), std::string::npos) << missing;
  CliResult unmatched = run_zc(env, {"file", "edit", "empty.txt", "--old", "x", "--new", "y"}, {.cwd = work});
  EXPECT_EQ(unmatched.code, 1) << unmatched;
  EXPECT_EQ(unmatched.out, "");
  EXPECT_NE(unmatched.err.find(R"("kind":"edit_failed")"), std::string::npos) << unmatched;
  EXPECT_EQ(read_file(work / "empty.txt"), "");
}

using CliExec = ToolsWithCore;

TEST_F(CliExec, TheCommandsBytesOnOurStreamsAndItsStatusAsOurs) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"bytes that are not UTF-8, NUL among them", {"exec", "printf", R"(\377\376a\000b)"}, 0,
       std::string("\xff\xfe" "a\0b", 5), ""},
      {"both streams and exit 7", {"exec", "sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n", "err\n"},
      {"ended by SIGTERM: 128 + 15", {"exec", "sh", "-c", "echo so far; kill -TERM $$"}, 143, "so far\n", ""},
      {"one word with a space runs as a shell line", {"exec", "echo a b | tr a-z A-Z"}, 0, "A B\n", ""},
      {"it starts where zc runs", {"exec", "pwd"}, 0, "", ""},
  };
  for (auto& c : cases) {
    if (c.args.back() == "pwd") c.out = work.string() + "\n";
    // Piped, and still the command's bytes rather than JSON.
    CliResult r = run_zc(env, c.args, {.cwd = work});
    EXPECT_EQ(r.code, c.code) << c.what << r;
    EXPECT_TRUE(r.out == c.out) << c.what << r;
    EXPECT_EQ(r.err, c.err) << c.what << r;
  }

  // Ended at its time limit: what it wrote, then the note, and 124.
  CliResult late = run_zc(env, {"exec", "--timeout", "1", "sh", "-c", "echo before; sleep 30"});
  EXPECT_EQ(late.code, 124) << late;
  EXPECT_EQ(late.out, "before\n") << late;
  EXPECT_TRUE(std::regex_match(late.err, std::regex(R"(\[zc\] timed out after \d+ ms: ended\n)"))) << late;

  // More than the core keeps: the kept part, the note, and the command's own status.
  CliResult cut = run_zc(env, {"exec", "sh", "-c", "head -c 9437184 /dev/zero; exit 3"});
  EXPECT_EQ(cut.code, 3) << cut.err;
  EXPECT_EQ(cut.out.size(), size_t{8} << 20);
  EXPECT_EQ(cut.err, "[zc] output cut: kept the first 8 MB of stdout, 1 MB of stderr\n");

  // A written --json: the result itself, and 0 whatever the command's code.
  CliResult as_json = run_zc(env, {"exec", "--json", "sh", "-c", "printf hi; exit 7"});
  EXPECT_EQ(as_json.code, 0) << as_json;
  const json::Value result = json_line(as_json.out);
  EXPECT_EQ(at(result, {"code"}), "7") << as_json;
  EXPECT_EQ(at(result, {"stdout"}), R"("aGk=")") << as_json;
}

TEST_F(CliExec, PipedInputReachesTheCommandWhole) {
  const std::string binary("a\0b\xff\r\n", 6);
  const std::string eight_mib(size_t{8} << 20, 'q');
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {"bytes with NUL", {"exec", "-i", "cat"}, binary, binary},
      {"exactly 8 MiB", {"exec", "-i", "wc", "-c"}, eight_mib, std::to_string(eight_mib.size()) + "\n"},
      {"an empty pipe", {"exec", "-i", "wc", "-c"}, "", "0\n"},
      {"without -i the command reads nothing", {"exec", "wc", "-c"}, "not for it", "0\n"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args, {.input = c.input});
    EXPECT_EQ(r.code, 0) << c.what << r;
    EXPECT_TRUE(r.out == c.out) << c.what << ": " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "") << c.what << r;
  }
}

}  // namespace
}  // namespace zc::test
