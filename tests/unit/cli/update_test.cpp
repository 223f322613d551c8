/*
 * Checks the command-line updater, from reading a version line to swapping an installed executable
 * and restarting the core. The first tests run tables of inputs through functions for versions,
 * addresses, release lists and platform names. The later fixtures run server_status_restart and
 * apply against a FakeCore on a socket in a temporary folder. That core passes the request line
 * and connection number to a callback and records them, so a test can check the order of requests.
 * Environment variables belong to the whole process, so a test that sets one unsets it again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/update/apply.hpp"
#include "cli/update/command.hpp"
#include "cli/update/releases.hpp"
#include "cli/update/version.hpp"
#include "cli/update/words.hpp"
#include "json/json.hpp"
#include "platform/install.hpp"
#include "support/temp_dir.hpp"
#include "unit/cli/fake_core.hpp"

namespace zc::cli::update {
namespace {

// A version line is the lower-case prefix `zc ` and one to three numbers joined by dots. Missing
// numbers are not filled in: `zc 0.1` gives {0, 1}, not {0, 1, 0}, which matters to the ordering
// below.
TEST(UpdateVersion, ParsesVersionLines) {
  using V = std::vector<uint64_t>;
  struct Case {
    const char* text;
    std::optional<V> want;
  };
  // Numbers must fit 64 bits: 18446744073709551615 is read, one more gives nullopt instead of
  // wrapping to 0. The suffix of `18-rc.1` is dropped, so a release candidate reads the same as
  // its release.
  const Case cases[] = {
      {"zc 0.1.18", V{0, 1, 18}},
      {"zc 0.1.18-rc.1", V{0, 1, 18}},
      {"zc 0.1.18.7", V{0, 1, 18}},
      {"zc 0.1.18.x", V{0, 1, 18}},  // nothing after the third separator is looked at
      {"zc 1", V{1}},
      {"zc 0.1", V{0, 1}},
      {"zc +1.+2", V{1, 2}},
      {"zc 18446744073709551615", V{UINT64_MAX}},
      {"zc 18446744073709551616", std::nullopt},
      {"zc ++1", std::nullopt},
      {"zc -1", std::nullopt},
      {"zc 0.x", std::nullopt},
      {"zc 0..1", std::nullopt},
      {"zc ", std::nullopt},
      {"zc 0.1.", std::nullopt},
      {"zc 0x1", std::nullopt},
      {"ZC 0.1.18", std::nullopt},
      {"zc0.1.18", std::nullopt},
      {"0.1.18", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_text(c.text), c.want) << c.text;
}

// Numbers are compared by value, so 9 is older than 18 although it sorts later as text. When one
// list is the start of the other, the shorter is older: {0, 1} comes before {0, 1, 0}. An
// unreadable line on either side gives false, so false does not prove that a version is the same
// or newer.
TEST(UpdateVersion, OrdersVersionsNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"zc 0.1.9", "zc 0.1.18", true},        {"zc 0.1.18", "zc 0.1.9", false},
      {"zc 0.1.18", "zc 0.1.18", false},      {"zc 0.1.18", "zc 0.1.18-rc.1", false},
      {"zc 0.1.18-rc.1", "zc 0.1.18", false}, {"zc 0.1", "zc 0.1.0", true},
      {"zc 0.1.0", "zc 0.1", false},          {"zc 0.1.18", "zc 0.2", true},
      {"zc 1.0.0", "zc 0.99.99", false},      {"zc 0.x", "zc 0.1.18", false},
      {"zc 0.1.18", "zc 0.x", false},         {"zc ", "zc 0.1.18", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_older(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(UpdateVersion, ThisBuild) {
  // Pinned to the version being built. The StatusRestart tests further down expect the same text
  // under `now`, so a new version number has to be changed there too.
  EXPECT_EQ(current_version_text(), "zc 0.1.18");
}

TEST(UpdateVersion, TrimsProgramOutput) {
  EXPECT_EQ(trimmed_output("  zc 0.1.18\r\n"), "zc 0.1.18");
  EXPECT_EQ(trimmed_output("\xc2\xa0zc 1\xe3\x80\x80"), "zc 1");  // no-break and ideographic spaces
  EXPECT_EQ(trimmed_output("zc \xff"), "zc \xef\xbf\xbd");
  EXPECT_EQ(trimmed_output(" \n\t"), "");
}

// A build is a script here: what it prints for --version and how it ends.
TEST(UpdateVersion, AsksABuildForItsVersion) {
  test::TempDir dir;
  struct Case {
    const char* script;
    std::optional<std::string> want;
  };
  // The answer counts only if the script exits with 0 and its stdout, once trimmed, starts with
  // `zc `. In the last case read meets the end of input and x stays empty. The result `zc 0.1.`
  // shows that the numbers are not checked here, since parse_version_text refuses that text.
  const Case cases[] = {
      {"echo 'zc 0.1.18'", "zc 0.1.18"},
      {"printf '\\n  zc 0.1.19-rc.1  \\n'", "zc 0.1.19-rc.1"},
      {"echo 'zc 0.1.18'; exit 1", std::nullopt},
      {"echo 'ZC 0.1.18'", std::nullopt},
      {"echo 'zc'", std::nullopt},
      {"echo 'zc 0.1.18' >&2", std::nullopt},
      {"kill -9 $$", std::nullopt},
      {"[ \"$1\" = --version ] && [ $# = 1 ] && read x; echo \"zc 0.1.$x\"", "zc 0.1."},  // stdin is empty
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "b" + std::to_string(n++);
    dir.write(name, std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod((dir / name).c_str(), 0755);
    EXPECT_EQ(binary_version(dir / name), c.want) << c.script;
  }
  dir.write("plain", "not a program");
  EXPECT_EQ(binary_version(dir / "plain"), std::nullopt);
  EXPECT_EQ(binary_version(dir / "missing"), std::nullopt);
  EXPECT_EQ(binary_version("/bin/ls"), std::nullopt);
}

// Https is accepted for a remote host, plain http only for this machine: 127.x.x.x, localhost in
// either case, or [::1]. Other schemes, and text without a scheme, are refused.
TEST(UpdateReleases, TheUrlRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://releases.example/core/latest.json", true},
      {"HTTPS://releases.example/x", true},
      {"http://127.0.0.1:8000/core/latest.json", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:99/x", true},
      {"http://[::1]:8080/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0/x", false},
      {"http://127.0.0.256/x", false},
      {"http://127.0.0.1:80x/x", false},
      {"http://[::2]/x", false},
      {"http://releases.example/x", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"-K/etc/passwd", false},
      {"/core/latest.json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto e = check_release_url(c.url);
    EXPECT_EQ(!e.has_value(), c.allowed) << c.url;
    if (e) {
      EXPECT_EQ(e->kind, "refused");
      EXPECT_EQ(e->message, std::string(c.url) + " is not an https address");
      EXPECT_EQ(e->hint, "releases are only taken over https");
    }
  }
}

TEST(UpdateReleases, PlatformWordsAndTargetNames) {
  struct Case {
    const char* system;
    const char* machine;
    const char* target;
  };
  // MINGW and MSYS names are recognised by their start, since more text follows. An unknown word
  // passes through unchanged, as in `FreeBSD-x86_64`, and an empty one becomes `?`.
  const Case cases[] = {
      {"Linux", "x86_64", "linux-x86_64"},
      {"Linux", "aarch64", "linux-aarch64"},
      {"Darwin", "arm64", "macos-aarch64"},
      {"Darwin", "x86_64", "macos-x86_64"},
      {"MINGW64_NT-10.0-19045", "x86_64", "windows-x86_64"},
      {"MSYS_NT-10.0", "amd64", "windows-x86_64"},
      {"FreeBSD", "amd64", "FreeBSD-x86_64"},
      {"linux", "riscv64", "linux-riscv64"},
      {"", "", "?-?"},
  };
  for (const Case& c : cases) EXPECT_EQ(system_word(c.system) + "-" + arch_word(c.machine), c.target);
  EXPECT_EQ(archive_name("windows-x86_64"), "zorvan-core-windows-x86_64.zip");
  EXPECT_EQ(archive_name("linux-aarch64"), "zorvan-core-linux-aarch64.tar.gz");
  EXPECT_EQ(archive_name("macos-aarch64"), "zorvan-core-macos-aarch64.tar.gz");
  EXPECT_EQ(executable_name("windows-x86_64"), "zorvan-core.exe");
  EXPECT_EQ(executable_name("linux-x86_64"), "zorvan-core");
#if defined(__x86_64__)
  EXPECT_EQ(this_target(), "linux-x86_64");
#endif
}

TEST(UpdateReleases, ReadsReleaseLists) {
  const std::string t = R"({"url":"https://r.example/a.tar.gz","sha256":"ab"})";
  // Covers what the reader tolerates: white space around the text, unknown fields such as `extra`,
  // and a target written as an array of its values in field order, url then sha256.
  auto m = read_manifest(
      " {\"version\":\"0.1.19\",\"generation\":1,\"extra\":[1,{}],\"targets\":{\"linux-x86_64\":" + t +
          ",\"b\":[\"u\",\"s\"],\"b\":[\"u2\",\"s2\"]}}\r\n\t",
      "u");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "0.1.19");
  EXPECT_EQ(m->generation, 1u);
  EXPECT_EQ(m->targets.at("linux-x86_64").url, "https://r.example/a.tar.gz");
  EXPECT_EQ(m->targets.at("b"), (Target{"u2", "s2"}));  // a target named twice keeps the last
  auto arr = read_manifest(R"(["0.1.20", 4294967295, {}])", "u");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->generation, UINT32_MAX);
}

TEST(UpdateReleases, RefusesWhatIsNotAReleaseList) {
  const std::string url = "http://127.0.0.1:1/core/latest.json";
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns count from 1 and point to where the reader gave up. A wrong number is reported at its
  // last character: `-1` fills columns 29 and 30, so the fault is at 30. A missing field shows up
  // at the closing brace. Unlike a repeated target name, a repeated field of the list itself is an
  // error.
  const Case cases[] = {
      {R"({"version":"1","generation":1,"targets":{}} x)", "trailing characters at line 1 column 45"},
      {R"({"version":"1","targets":{}})", "missing field `generation` at line 1 column 28"},
      {R"({"version":"1","generation":-1,"targets":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"version":"1","generation":4294967296,"targets":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"version":"1","version":"2","generation":1,"targets":{}})",
       "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","generation":1,"targets":{"a":{"url":"u"}}})",
       "missing field `sha256` at line 1 column 56"},
      {R"({"version":1,"generation":1,"targets":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(c.text, url);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, "unavailable");
    EXPECT_EQ(m.error().message, url + " is not a release list: " + c.fault);
    EXPECT_EQ(m.error().hint, "check your connection; the releases are at releases.zorvan-core.example");
  }
}

// Trailing slashes are all removed, so `zc///` and `zc/` give the same base. An empty value is
// kept as it is; the default is used when the variable is unset or not UTF-8.
TEST(UpdateReleases, TheBaseAddress) {
  struct Case {
    std::optional<std::string> set;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, "https://releases.zorvan-core.example"},
      {"https://mirror.example/zc/", "https://mirror.example/zc"},
      {"https://mirror.example/zc///", "https://mirror.example/zc"},
      {"///", ""},
      {"", ""},
      {"https://m.example/\xff", "https://releases.zorvan-core.example"},  // not UTF-8: the default
  };
  for (const Case& c : cases) {
    if (c.set)
      ::setenv("ZORVAN_RELEASES_URL", c.set->c_str(), 1);
    else
      ::unsetenv("ZORVAN_RELEASES_URL");
    EXPECT_EQ(releases_url(), c.base);
  }
  ::unsetenv("ZORVAN_RELEASES_URL");
}

TEST(UpdateReleases, DownloadFolders) {
  test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Two calls in one process share the process id in the folder name, so the 32 characters after
  // it have to tell the folders apart.
  auto a = make_download_dir();
  auto b = make_download_dir();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string prefix = tmp.path() + "/zc-download-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(a->starts_with(prefix) && a->size() == prefix.size() + 32) << *a;
  test::write_file(*a + "/inside", "x");
  remove_download_dir(*a);
  remove_download_dir(*a);  // gone already: no error
  EXPECT_EQ(tmp.listing(), std::filesystem::path(*b).filename().string());
}

TEST(UpdateReleases, ARefusedUrlIsNeverFetched) {
  test::TempDir tmp;
  // The file named here does not exist, so a real fetch would fail too. The kind `refused` shows
  // that the address check stopped it, before an output file was created.
  auto r = curl_download("file://" + tmp.path() + "/x", tmp / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "refused");
  EXPECT_FALSE(tmp.exists("out"));
}

TEST(UpdateReleases, ATargetNotInTheListIsRefusedBeforeAnyDownload) {
  test::TempDir tmp;
  // Target names are matched exactly, case included, so `Windows-x86_64` is not found although
  // `windows-x86_64` is listed.
  Manifest m{"0.1.19", 1, {{"windows-x86_64", Target{"http://127.0.0.1:1/x.zip", "00"}}}};
  for (const char* target : {"linux-x86_64", "Windows-x86_64"}) {
    auto r = download_target(m, target, tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "refused");
    EXPECT_EQ(r.error().message, std::string("zc 0.1.19 has no build for ") + target);
    EXPECT_EQ(r.error().hint, "install zc there yourself");
  }
  EXPECT_EQ(tmp.listing(), "");
}

TEST(UpdateWords, FirstLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      {"Linux x86_64\n", "Linux x86_64"},
      {"\n  \r\n\t\n  zc 0.1.18  \r\nnext\n", "zc 0.1.18"},
      {"only", "only"},
      {"", ""},
      {"\n\n \r\n", ""},
      {"\xff bad\n", "\xef\xbf\xbd bad"},
      {"\xe2\x80\xa8\n sh: 1: boom \n", "sh: 1: boom"},  // a line separator alone is blank
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.bytes), c.line) << c.bytes;
}

TEST(UpdateWords, PlatformTextOfUname) {
  struct Case {
    const char* out;
    const char* platform;
  };
  // The first two words of the first line with text are the system and the machine. Further words
  // are ignored, and a missing one becomes `?`.
  const Case cases[] = {
      {"Linux x86_64\n", "linux x86_64"},
      {"\nDarwin   arm64\n", "macos aarch64"},
      {"MSYS_NT-10.0 x86_64\n", "windows x86_64"},
      {"MINGW64_NT-10.0-19045 x86_64\r\n", "windows x86_64"},
      {"FreeBSD amd64 extra\n", "FreeBSD x86_64"},
      {"Linux\n", "linux ?"},
      {"", "? ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_text(c.out), c.platform) << c.out;
  EXPECT_EQ(target_of("linux x86_64"), "linux-x86_64");
  EXPECT_EQ(target_of(platform_text("Darwin arm64")), "macos-aarch64");
}

TEST(UpdateCommand, TheReleaseToFetch) {
  // With false the newer of the two versions is chosen, so a release list behind this build, 0.1.4
  // against 0.1.18, yields 0.1.18. With true the listed release is taken even if it is older.
  EXPECT_EQ(update_fetch_version(false, "zc 0.1.18", "0.1.20"), "0.1.20");
  EXPECT_EQ(update_fetch_version(false, "zc 0.1.18", "0.1.4"), "0.1.18");
  EXPECT_EQ(update_fetch_version(false, "zc 0.1.18", "0.1.18"), "0.1.18");
  EXPECT_EQ(update_fetch_version(true, "zc 0.1.18", "0.1.4"), "0.1.4");
}

TEST(UpdateApply, TheTextLine) {
  json::Value r = json::Value::object();
  r.set("path", "/home/u/.local/bin/zorvan-core");
  r.set("was", "zc 0.1.18");
  r.set("now", "zc 0.1.19");
  r.set("restarted", true);
  r.set("pid", 4242);
  EXPECT_EQ(update_line(r),
            "/home/u/.local/bin/zorvan-core: zc 0.1.18 -> zc 0.1.19; core running again (pid 4242), "
            "terminals kept");
  r.set("pid", json::Value());
  EXPECT_EQ(update_line(r),
            "/home/u/.local/bin/zorvan-core: zc 0.1.18 -> zc 0.1.19; core running again (pid null), "
            "terminals kept");
}

}  // namespace
}  // namespace zc::cli::update

namespace zc::cli {
namespace {

// Replies of a stand-in core: `more` keeps the connection for its next request, `last` closes it.
test::FakeReply more(std::string bytes) { return {std::move(bytes), false, true}; }
test::FakeReply last(std::string bytes) { return {std::move(bytes)}; }

// Gives `?` for text that is not JSON or has no method string, so a malformed request shows up as
// a mismatch in the comparison instead of a null pointer read here.
std::string method_of(const std::string& line) {
  auto v = json::parse(line);
  const json::Value* m = v ? v->find("method") : nullptr;
  return m && m->is_string() ? m->as_string() : "?";
}

// `result` is pasted in as raw JSON, so callers must pass valid JSON text. The id stays 1 even
// when one connection carries two requests.
std::string answer(const std::string& result) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}\n";
}

// Members are initialised in the order they are declared, so dir has to stand before paths, whose
// initialiser uses it. No socket exists until a test starts a FakeCore.
struct StatusRestart : ::testing::Test {
  test::TempDir dir;
  settings::paths::Paths paths{.socket = dir / "core.sock"};
};

TEST_F(StatusRestart, NoCoreRunningIsTheMessageAlone) {
  // Finding no core to connect to is not an error here. The JSON then has no `restarted` or `pid`
  // key.
  auto out = server_status_restart(paths, "0.1.4", "zc 0.1.18 is already 0.1.4 or newer");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "zc 0.1.18 is already 0.1.4 or newer");
  EXPECT_EQ(json::write(out->json), R"({"now":"zc 0.1.18","release":"0.1.4","updated":false})");
}

TEST_F(StatusRestart, ACoreAsNewOrOfUnknownVersionIsLeftRunning) {
  // A restart needs a core version that can be read and is older. Equal, newer, missing, a number
  // instead of text, and unreadable text all leave the core alone.
  for (const char* status : {R"({"version":"0.1.18","pid":5})", R"({"version":"0.2.0","pid":5})",
                             R"({"pid":5})", R"({"version":7,"pid":5})", R"({"version":"x","pid":5})"}) {
    test::FakeCore core(paths.socket, [&](const std::string&, size_t) { return more(answer(status)); });
    auto out = server_status_restart(paths, "0.1.18", "m");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "m");
    EXPECT_EQ(json::write(out->json), R"({"now":"zc 0.1.18","release":"0.1.18","updated":false})") << status;
    // A recorded line is the connection number, a space and the request, so substr(2) drops a
    // prefix such as `0 `. This holds for connection numbers of one digit.
    ASSERT_EQ(core.numbered_lines().size(), 1u);
    EXPECT_EQ(method_of(core.numbered_lines()[0].substr(2)), "server.status");
  }
}

TEST_F(StatusRestart, AnOlderCoreIsRestartedOnceAndTheNextOneAsked) {
  // Connection 0 plays the old core: it reports 0.1.17, then accepts a restart and closes.
  // Connection 1 gets the new core's status. The pid 99 in the result must therefore come from the
  // second status request, not from the 5 seen first.
  test::FakeCore core(paths.socket, [](const std::string& line, size_t conn) {
    const std::string m = method_of(line);
    if (conn == 0 && m == "server.status") return more(answer(R"({"version":"0.1.17","pid":5})"));
    if (conn == 0 && m == "server.restart") return last(answer("{}"));
    return more(answer(R"({"version":"0.1.18","pid":99})"));
  });
  auto out = server_status_restart(paths, "0.1.18", "zc 0.1.18 is up to date (latest release: 0.1.18)");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(
      out->text,
      "zc 0.1.18 is up to date (latest release: 0.1.18); older core restarted (pid 99), terminals kept");
  EXPECT_EQ(json::write(out->json),
            R"({"now":"zc 0.1.18","pid":99,"release":"0.1.18","restarted":true,"updated":false})");
  std::vector<std::string> methods;
  for (const auto& l : core.numbered_lines()) methods.push_back(l.substr(0, 2) + method_of(l.substr(2)));
  EXPECT_EQ(methods, (std::vector<std::string>{"0 server.status", "0 server.restart", "1 server.status"}));
}

TEST_F(StatusRestart, ARefusedRestartIsTheError) {
  test::FakeCore core(paths.socket, [](const std::string& line, size_t) {
    if (method_of(line) == "server.status") return more(answer(R"({"version":"0.1.2"})"));
    return more(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no","data":{"kind":"busy","hint":"later"}}})"
        "\n");
  });
  auto out = server_status_restart(paths, "0.1.18", "m");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "busy");
  EXPECT_EQ(out.error().message, "no");
}

}  // namespace
}  // namespace zc::cli

namespace zc::cli::update {
namespace {

// apply() on an installed copy of a script build (never on this test's own binary), against a
// stand-in core.
struct ApplyOnCopy : ::testing::Test {
  test::TempDir dir;
  settings::paths::Paths paths{.socket = dir / "core.sock"};
  std::string installed = dir / "bin/zorvan-core";
  std::string fresh = dir / "new/zorvan-core";

  void SetUp() override {
    dir.write("bin/zorvan-core", "#!/bin/sh\necho 'zc 0.1.18'\n");
    dir.write("new/zorvan-core", "#!/bin/sh\necho 'zc 0.1.19'\n");
    ::chmod(installed.c_str(), 0755);
    ::chmod(fresh.c_str(), 0755);
    // apply is not given the path to replace, so it has to be set here first. If the check after
    // it fails, googletest skips the test body and apply does not run.
    platform::remember_executable(installed);
    ASSERT_EQ(platform::remembered_executable(), installed);
  }
};

TEST_F(ApplyOnCopy, ARefusedRestartFailsTheUpdateWithTheNewBuildInPlace) {
  test::FakeCore core(paths.socket, [](const std::string&, size_t) {
    return more(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"not now","data":{"kind":"busy","hint":""}}})"
        "\n");
  });
  auto out = apply(paths, fresh, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "busy");
  EXPECT_EQ(out.error().message, "not now");
  // The executable is swapped before the core is asked to restart, and a refusal does not bring
  // the old one back.
  EXPECT_EQ(dir.read("bin/zorvan-core"), "#!/bin/sh\necho 'zc 0.1.19'\n");
}

// A core that takes the restart request but never answers is given up on; the new build is in
// place by then and the error says so.
TEST_F(ApplyOnCopy, ASilentCoreIsGivenUpOnWithTheNewBuildInPlace) {
  // Cuts the wait for an answer to 200 ms; the message checked below still names 15 s.
  setenv("ZC_CORE_ANSWER_MS", "200", 1);
  test::FakeCore core(paths.socket, [](const std::string&, size_t) { return test::FakeReply{"", true}; });
  auto out = apply(paths, fresh, false);
  // Removed before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave the short wait set for later tests.
  unsetenv("ZC_CORE_ANSWER_MS");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "unavailable");
  EXPECT_EQ(out.error().message, "the core did not answer within 15 s; the new executable is already in place: " +
                                     installed + " is now zc 0.1.19");
  EXPECT_EQ(out.error().hint, "see core.log in the state directory; a stuck core can be ended with kill");
  EXPECT_EQ(dir.read("bin/zorvan-core"), "#!/bin/sh\necho 'zc 0.1.19'\n");
}

TEST_F(ApplyOnCopy, AStatusWithoutPidGivesNull) {
  // Unlike server_status_restart, apply sends the restart without asking for a status first, then
  // asks for the pid on a new connection. A status without a pid does not fail the update.
  test::FakeCore core(paths.socket, [](const std::string& line, size_t) {
    if (method_of(line) == "server.restart") return last(answer("{}"));
    return more(answer(R"({"version":"0.1.19"})"));
  });
  auto out = apply(paths, fresh, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(json::write(out->json), "{\"now\":\"zc 0.1.19\",\"path\":\"" + installed +
                                        "\",\"pid\":null,\"restarted\":true,\"was\":\"zc 0.1.18\"}");
  EXPECT_EQ(out->text, installed + ": zc 0.1.18 -> zc 0.1.19; core running again (pid null), terminals kept");
  std::vector<std::string> methods;
  for (const auto& l : core.numbered_lines()) methods.push_back(l.substr(0, 2) + method_of(l.substr(2)));
  EXPECT_EQ(methods, (std::vector<std::string>{"0 server.restart", "1 server.status"}));
}

// The marker file `asked` makes the script succeed once and exit with 1 from then on. The first
// run answers for `fresh`, the second is the staged copy, so apply stops before the installed file
// is replaced.
TEST_F(ApplyOnCopy, TheCopyMustRunAsTheVersionItReported) {
  // A build that answers once and then never again: its staged copy does not run.
  dir.write("new/zorvan-core", "#!/bin/sh\n[ -e '" + dir / "asked" + "' ] && exit 1\ntouch '" +
                                   dir / "asked" + "'\necho 'zc 0.1.19'\n");
  auto out = apply(paths, fresh, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "refused");
  EXPECT_EQ(out.error().message, "the copy of " + fresh + " does not run");
  EXPECT_EQ(dir.read("bin/zorvan-core"), "#!/bin/sh\necho 'zc 0.1.18'\n");
  // The staged copy is cleaned up after the failure, while the lock file stays behind.
  EXPECT_EQ(dir.listing("bin"), ".update.lock zorvan-core");
}

}  // namespace
}  // namespace zc::cli::update
