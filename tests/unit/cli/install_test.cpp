/*
 * Checks how zc is copied onto another machine and started there, and how a person is asked about
 * it first. The early tests compare small text helpers and the generated shell lines with fixed
 * strings. Later ones run those lines for real: LocalMachine gives a Transport that starts a local
 * sh in a temporary HOME, the payload goes in on standard input, and the test then looks at the
 * files left behind. Shell scripts play the part of the installed builds, so the byte count put in
 * a line must match the payload sent with it. The last part feeds offer_install scripted answers
 * and a counting installer, so neither a terminal nor a remote machine is needed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/update/install.hpp"
#include "cli/update/releases.hpp"
#include "support/temp_dir.hpp"

namespace zc::machines {
namespace {

// first_line skips lines that are blank after trimming and returns the first one left, trimmed at
// both ends. In the first case the leading CR LF is an empty line, so the answer comes from the
// second line, without its spaces and CR. Input with nothing but white space gives an empty
// string.
TEST(Install, FirstLineTable) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd. Its literal is
  // split before "ab" because a and b are hex digits and would otherwise be read as part of the \x
  // escape.
  const Case cases[] = {
      {"\r\n  zc 0.1.18  \r\nother\r\n", "zc 0.1.18"},
      {"", ""},
      {"\n \t\n\r\n", ""},
      {"one\ntwo", "one"},
      {"\xff" "ab\n", "\xef\xbf\xbd" "ab"},
      {"\xe2\x80\x83word\xc2\xa0\n", "word"},  // Unicode white space trimmed
      {"last\r", "last"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.bytes), c.want) << c.bytes;
}

// The two words are mapped independently. Darwin becomes macos, a MINGW64_NT or MSYS_NT name
// becomes windows whatever version follows, and arm64 and amd64 become aarch64 and x86_64. An
// unknown word passes through as it is, so "FreeBSD amd64" gives "FreeBSD x86_64", and a missing
// word becomes a question mark.
TEST(Install, PlatformWords) {
  struct Case {
    const char* uname;
    const char* want;
  };
  const Case cases[] = {
      {"Linux x86_64\n", "linux x86_64"},
      {"Darwin arm64\n", "macos aarch64"},
      {"Linux aarch64\n", "linux aarch64"},
      {"Linux arm64\n", "linux aarch64"},
      {"MINGW64_NT-10.0-19045 x86_64\n", "windows x86_64"},
      {"MSYS_NT-10.0 x86_64\n", "windows x86_64"},
      {"FreeBSD amd64\n", "FreeBSD x86_64"},
      {"linux X86_64\n", "linux X86_64"},  // exact and case-sensitive
      {"", "? ?"},
      {"Linux\n", "linux ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_text(c.uname), c.want) << c.uname;
}

// What counts is the tail of the path: the app directory, Contents, MacOS and the executable, with
// either kind of slash. Nothing has to stand before the app directory, but the directory itself
// must be there, in its exact case, and the file name must have no extension.
TEST(Install, BundleExecutables) {
  EXPECT_TRUE(is_bundle_executable(R"(C:\t\zc-download-1-ab\Zorvan Core.app\Contents\MacOS\zorvan-core)"));
  EXPECT_TRUE(is_bundle_executable("/tmp/x/Zorvan Core.app/Contents/MacOS/zorvan-core"));
  EXPECT_TRUE(is_bundle_executable("Zorvan Core.app/Contents/MacOS/zorvan-core"));
  EXPECT_FALSE(is_bundle_executable("/tmp/x/Zorvan Core.app/Contents/MacOS/zorvan-core.exe"));
  EXPECT_FALSE(is_bundle_executable("/tmp/x/zorvan core.app/Contents/MacOS/zorvan-core"));
  EXPECT_FALSE(is_bundle_executable("/usr/local/bin/zorvan-core"));
  EXPECT_FALSE(is_bundle_executable("Contents/MacOS/zorvan-core"));
}

// The colon at the end makes scp read the word as a remote host and not as a local file name. A
// target with a port is given as a URL, and there the scheme changes to scp and a slash ends it,
// since a colon after 2222 would not fit the URL form.
TEST(Install, ScpDestination) {
  EXPECT_EQ(scp_destination("box"), "box:");
  EXPECT_EQ(scp_destination("ops@10.0.0.7"), "ops@10.0.0.7:");
  EXPECT_EQ(scp_destination("ssh://root@127.0.0.1:2222"), "scp://root@127.0.0.1:2222/");
}

// These lines are handed on inside sh -c '...', as the tests further down do. A single quote
// within the line would end that argument early and the rest would be parsed by the wrong shell.
TEST(Install, LinesHoldNoSingleQuoteForAnySession) {
  for (const std::optional<std::string>& session :
       {std::optional<std::string>(), std::optional<std::string>("work"), std::optional<std::string>("a-b_c.d")}) {
    for (bool guard : {false, true}) {
      std::string line = executable_line(123, session, guard);
      EXPECT_EQ(line.find('\''), std::string::npos) << line;
      // Equal positions mean that the first head -c in the line is the one that carries the
      // payload size of 123.
      EXPECT_EQ(line.find("head -c 123"), line.find("head -c "));
      EXPECT_EQ(line.find("ZC_SESSION") != std::string::npos, session.has_value());
      // The refusal text belongs to the guard alone: it must be there with guard set and absent
      // without it, whatever the session is.
      EXPECT_EQ(line.find("a bundled remote core needs a complete bundle") != std::string::npos, guard);
    }
    std::string bundle = bundle_line(77, session);
    EXPECT_EQ(bundle.find('\''), std::string::npos) << bundle;
    EXPECT_NE(bundle.find("--zc-install-bundle"), std::string::npos);
  }
  // The prefix stands only in front of the restart.
  std::string line = executable_line(5, std::string("work"), false);
  EXPECT_NE(line.find("ZC_SESSION=work \"$d/zorvan-core\" server restart"), std::string::npos) << line;
  // The first and the last occurrence are the same one, so the session is set once and the other
  // commands in the line run without it.
  EXPECT_EQ(line.find("ZC_SESSION"), line.rfind("ZC_SESSION"));
}

// The two kinds differ: a failing scp counts as a machine that can't be reached, while a platform
// with no release is a failed install with a hint for the person.
TEST(Install, ErrorTexts) {
  Transport ssh{"box", false};
  RpcError e = scp_error(ssh, "No such file or directory");
  EXPECT_EQ(e.kind, "unreachable");
  EXPECT_EQ(e.message, "cannot reach box: cannot run scp: No such file or directory");
  RpcError n = no_release_error("box", "linux x86_64", "0.1.18");
  EXPECT_EQ(n.kind, "install_failed");
  EXPECT_EQ(n.message, "box is linux x86_64, and zc 0.1.18 has no release to download");
  EXPECT_EQ(n.hint, "install zc there yourself");
}

// A machine reached by running its lines in a local sh with a HOME of the test's own.
struct LocalMachine {
  // The HOME that the shell lines see, so what they write under .local/bin lands here and not in
  // the home of whoever runs the tests.
  test::TempDir home;
  // The target ends in sh -c, so the line to run becomes that shell's script. The flag true marks
  // the target as a local command, where false is used for an ssh target such as box. Error
  // messages quote the target, which is why the tests build their expected text from
  // transport().target.
  Transport transport() const { return {"env HOME=" + home.path() + " sh -c", true}; }
};

// A non-zero exit is not an error at this level: run_remote_command returns a value with code 7
// and both streams kept apart. Turning such an exit into an error is the work of run_install_step,
// as the last part shows.
TEST(Install, RunnerPassesPayloadAndCollectsBothStreams) {
  LocalMachine m;
  auto out = run_remote_command(m.transport(), "cat; echo oops >&2; exit 7", "payload bytes");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->code, 7u);
  EXPECT_EQ(out->out, "payload bytes");
  EXPECT_EQ(out->err, "oops\n");

  // An empty payload is the end of input at once.
  auto empty = run_remote_command(m.transport(), "wc -c", {});
  ASSERT_TRUE(empty);
  // Some versions of wc pad the number with spaces, so the count is compared after trimming.
  EXPECT_EQ(first_line(empty->out), "0");

  // Leaving early without reading a big payload neither hangs nor reports the broken write.
  auto early = run_install_step(m.transport(), "echo first error >&2; exit 5", std::string(20u << 20, 'x'));
  // The payload is 20 << 20 = 20971520 bytes, far more than a pipe holds, so it can't all be
  // written before the shell exits. The error must come from the shell's own standard error and
  // not from the write that failed.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, "install_failed");
  EXPECT_EQ(early.error().message, "on " + m.transport().target + ": first error");
  EXPECT_EQ(early.error().hint, "nothing was changed there");
}

TEST(Install, RunnerCannotStartIsUnreachable) {
  // With ZC_SSH pointing nowhere the local command cannot start.
  ::setenv("ZC_SSH", "/nonexistent/ssh", 1);
  // The variable holds for the whole process, so it is removed right after this call and before
  // the first ASSERT, which could leave the test early and pass the bad path on to later tests.
  auto missing = run_remote_command({"box", false}, "true", {});
  ::unsetenv("ZC_SSH");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "unreachable");
  EXPECT_TRUE(missing.error().message.starts_with("cannot reach box: cannot run it: ")) << missing.error().message;
}

// The executable line run for real in a local sh: a fake build that answers --version and
// `server restart` stands in for the release.
std::string fake_build(const std::string& version) {
  // Gives a shell script that knows two first arguments. --version prints the given version, and
  // server appends a line with the session to the restarts file in HOME, so a test can see both
  // that a restart ran and how often. Anything else exits with 1.
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"zc " + version +
         "\"; exit 0; fi\nif [ \"$1\" = server ]; then echo \"restart $ZC_SESSION\" >> \"$HOME/restarts\"; exit 0; fi\n"
         "exit 1\n";
}

TEST(Install, ExecutableLineInstallsChecksAndRestarts) {
  LocalMachine m;
  const std::string payload = fake_build("0.1.18");
  // The size in the line is the exact length of the payload, and the quotes around it add the
  // extra shell level that the line has to survive.
  std::string line = "sh -c '" + executable_line(payload.size(), std::string("work"), false) + "'";
  // A file as an interrupted install would leave it. The listing further down holds just zc and
  // zorvan-core, so the line has to clear it away.
  m.home.write(".local/bin/.zorvan-core.new.999", "leftover");
  auto got = run_install_step(m.transport(), line, payload);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "zc 0.1.18");
  EXPECT_EQ(m.home.read(".local/bin/zorvan-core"), payload);
  EXPECT_EQ(m.home.mode(".local/bin/zorvan-core"), 0755u);
  EXPECT_EQ(m.home.listing(".local/bin"), "zc zorvan-core");
  struct stat st;
  char target[64] = {};
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat((m.home / ".local/bin/zc").c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  // readlink writes no terminating zero. The buffer starts out zeroed and its last byte is held
  // back, so the text stays terminated.
  ASSERT_GT(::readlink((m.home / ".local/bin/zc").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "zorvan-core");  // relative
  // One line in the file means one restart, and the word after it shows that the session reached
  // the new build.
  EXPECT_EQ(m.home.read("restarts"), "restart work\n");
}

// Both refusals must leave the old build in place. The listing also has to hold nothing else, so
// neither a temporary file nor the zc link may stay behind after a failure.
TEST(Install, ExecutableLineRefusesShortCopiesAndBuildsThatDoNotRun) {
  LocalMachine m;
  m.home.write(".local/bin/zorvan-core", "old build");
  const std::string payload = fake_build("0.1.18");

  // Fewer bytes arrive than the line expects: nothing replaced.
  std::string line = "sh -c '" + executable_line(payload.size() + 10, std::nullopt, false) + "'";
  // The line waits for ten bytes more than the payload has, and the end of input stops it short of
  // that count.
  auto short_copy = run_install_step(m.transport(), line, payload);
  ASSERT_FALSE(short_copy);
  EXPECT_EQ(short_copy.error().message, "on " + m.transport().target + ": the copy arrived incomplete");
  EXPECT_EQ(m.home.read(".local/bin/zorvan-core"), "old build");
  EXPECT_EQ(m.home.listing(".local/bin"), "zorvan-core");

  // This script arrives with the right length but exits with 9 for any argument, so it passes the
  // size check and fails when it is asked for its version.
  const std::string broken = "#!/bin/sh\nexit 9\n";
  line = "sh -c '" + executable_line(broken.size(), std::nullopt, false) + "'";
  auto not_running = run_install_step(m.transport(), line, broken);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().message, "on " + m.transport().target + ": this zc does not run there");
  EXPECT_EQ(m.home.read(".local/bin/zorvan-core"), "old build");
  EXPECT_EQ(m.home.listing(".local/bin"), "zorvan-core");
}

// The guard is the third argument of executable_line. With it set, a zorvan-core that links into
// an app bundle must not be replaced by a single executable.
TEST(Install, BundleGuardKeepsAnInstalledBundle) {
  LocalMachine m;
  m.home.write("Apps/Zorvan Core.app/Contents/MacOS/zorvan-core", "bundle");
  std::filesystem::create_directories(m.home / ".local/bin");
  std::filesystem::create_symlink(m.home / "Apps/Zorvan Core.app/Contents/MacOS/zorvan-core",
                                  m.home / ".local/bin/zorvan-core");
  const std::string payload = fake_build("0.1.18");
  std::string line = "sh -c '" + executable_line(payload.size(), std::nullopt, true) + "'";
  auto got = run_install_step(m.transport(), line, payload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "on " + m.transport().target +
                                     ": a bundled remote core needs a complete bundle; run zc update on that machine");
  // The read follows the link, so the old text shows that the link still leads into the bundle and
  // that the file there was not overwritten.
  EXPECT_EQ(m.home.read(".local/bin/zorvan-core"), "bundle");
}

TEST(Install, BundleIsPackedAsOneTopLevelEntry) {
  test::TempDir dl;
  dl.write("Zorvan Core.app/Contents/MacOS/zorvan-core", "#!/bin/sh\necho bundled\n");
  dl.write("Zorvan Core.app/Contents/Info.plist", "<plist/>");
  // The first argument is the executable and the second the directory that receives
  // core-bundle.tar. For a path inside an app directory the whole app is packed.
  auto packed = pack_core_bundle(dl / "Zorvan Core.app/Contents/MacOS/zorvan-core", dl.path());
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_TRUE(packed->bundle);
  EXPECT_EQ(packed->bytes, dl.read("core-bundle.tar"));
  test::TempDir out;
  out.write("t.tar", packed->bytes);
  // tar lists the member names, cut keeps what stands before the first slash, and sort -u folds
  // equal ones, so a single line is left when everything sits under one directory. The status is
  // that of sort alone; a failing tar would show in the text compared next.
  ASSERT_EQ(std::system(("tar -tf " + out / "t.tar" + " | cut -d/ -f1 | sort -u > " + out / "top").c_str()), 0);
  EXPECT_EQ(out.read("top"), "Zorvan Core.app\n");

  dl.write("plain/zorvan-core", "exe");
  auto plain = pack_core_bundle(dl / "plain/zorvan-core", dl.path());
  ASSERT_TRUE(plain);
  // An executable outside an app directory is not packed at all: the bytes are those of the file,
  // and bundle is false.
  EXPECT_FALSE(plain->bundle);
  EXPECT_EQ(plain->bytes, "exe");

  auto missing = pack_core_bundle(dl / "nothing", dl.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "internal");
}

TEST(Install, BundleLineUnpacksAndRunsTheBundleInstaller) {
  // The bundle's executable stands in for the macOS build's own installer: it links the target.
  LocalMachine m;
  test::TempDir dl;
  dl.write("Zorvan Core.app/Contents/MacOS/zorvan-core",
           "#!/bin/sh\nif [ \"$1\" = --zc-install-bundle ]; then mkdir -p \"$HOME/app\"; cp \"$2\" \"$HOME/app/zc\"; "
           "ln -sf \"$HOME/app/zc\" \"$3\"; exit 0; fi\nif [ \"$1\" = --version ]; then echo \"zc 0.1.18\"; fi\n");
  ::chmod((dl / "Zorvan Core.app/Contents/MacOS/zorvan-core").c_str(), 0755);
  // The script was made executable before this call because tar stores the file mode, and the line
  // has to run the script after unpacking.
  auto packed = pack_core_bundle(dl / "Zorvan Core.app/Contents/MacOS/zorvan-core", dl.path());
  ASSERT_TRUE(packed);
  std::string line = "sh -c '" + bundle_line(packed->bytes.size(), std::nullopt) + "'";
  auto got = run_install_step(m.transport(), line, packed->bytes);
  ASSERT_TRUE(got) << got.error().message;
  // The script prints nothing when it installs, so this text can come only from a later run with
  // --version.
  EXPECT_EQ(*got, "zc 0.1.18");
  EXPECT_TRUE(m.home.exists("app/zc"));
}

TEST(Install, InstallerScriptIsCarriedWhole) {
  std::string_view s = cli::update::kInstallerScript;
  ASSERT_FALSE(s.empty());
  // The bytes are read as unsigned because a plain char may be signed; a byte from 0x80 up would
  // then be negative and pass the comparison.
  for (unsigned char c : s) ASSERT_LT(c, 0x80);
  // CR LF on every line, and nothing after the last one.
  ASSERT_TRUE(s.ends_with("\r\n"));
  // Each LF needs a CR before it and each CR an LF after it. The index checks come first so that
  // neither end of the text is read past.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << "line end at " << i;
    }
    if (s[i] == '\r') {
      ASSERT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << "lone CR at " << i;
    }
  }
  // The dollar words are variables of the script itself, so they are looked for as literal text.
  const char* reasons[] = {
      "no build for $arch Windows yet (x64 only)",
      "needs curl.exe and tar.exe (Windows 10 1803 or newer)",
      "cannot reach $manifest",
      "no build for $target in $manifest",
      "download failed: $($t.url)",
      "the download is damaged (checksum mismatch); try again",
      "the download holds no complete zc",
      "the downloaded zc does not run on this machine",
      "updating $exe failed (see above)",
  };
  for (const char* r : reasons) EXPECT_NE(s.find(std::string("zc: ") + r), std::string_view::npos) << r;
  const char* lines[] = {
      "zc updated to $version.",
      "zc $version installed into $dir.",
      "Added $dir to your PATH: new terminals have zc.",
      "Agents: zc --skill. People: zc --help.",
  };
  for (const char* l : lines) EXPECT_NE(s.find(l), std::string_view::npos) << l;
  // The script holds the releases URL in place of its marker, so the marker itself must no longer
  // be found.
  EXPECT_NE(s.find("$base = '" + cli::update::default_releases_url() + "'"), std::string_view::npos);
  EXPECT_EQ(s.find("@ZC_RELEASES_URL@"), std::string_view::npos);
}

}  // namespace
}  // namespace zc::machines

#include "cli/update/offer.hpp"

namespace zc::cli::update {
namespace {

// Stands in for the person at the terminal. Answers are used up from the front, and once none is
// left the reader reports end of input. The console's functions keep a pointer to this object, so
// it has to outlive the console and stay where it is.
struct FakeConsole {
  std::string written;
  std::vector<std::optional<std::string>> answers;
  OfferConsole console(bool terminals) {
    OfferConsole c;
    c.terminals = terminals;
    c.write_err = [this](std::string_view t) { written += t; };
    c.read_line = [this]() -> Result<std::optional<std::string>> {
      if (answers.empty()) return std::optional<std::string>();
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return c;
  }
};

// An install needs a zc_missing or incompatible error, and then either the install flag or a
// person at a terminal who doesn't decline. Only answers beginning with n, after trimming and in
// either case, and the end of input decline; an empty line accepts.
TEST(InstallOffer, WhoIsAskedAndWhatTheAnswersDo) {
  const machines::Transport reach{"box", false};
  struct Case {
    const char* kind;
    bool terminals;
    bool install;
    std::optional<std::string> answer;
    bool installs;
    bool asked;
  };
  const Case cases[] = {
      {"zc_missing", true, false, "", true, true},         // Enter accepts
      {"zc_missing", true, false, "Y", true, true},
      {"zc_missing", true, false, "whatever", true, true},
      {"zc_missing", true, false, "  No \r", false, true},  // trimmed, lower-cased, begins with n
      {"zc_missing", true, false, "n", false, true},
      {"incompatible", true, false, "nope", false, true},
      {"zc_missing", true, false, std::nullopt, false, true},  // end of input declines
      {"zc_missing", false, false, "", false, false},          // a script is never asked
      {"zc_missing", false, true, "", true, false},            // --install: no question
      {"incompatible", true, true, "n", true, false},
      {"unreachable", true, true, "", false, false},           // only a missing or old zc
  };
  for (const Case& c : cases) {
    FakeConsole fc;
    fc.answers = {c.answer};
    OfferConsole con = fc.console(c.terminals);
    int installs = 0;
    // Counts its calls and checks that the reach and the session arrive as they were given to
    // offer_install.
    Installer inst = [&](const machines::Transport& t, const std::optional<std::string>& s) -> Result<std::string> {
      ++installs;
      EXPECT_EQ(t.target, "box");
      EXPECT_EQ(s, std::optional<std::string>("r1"));
      return std::string("zc 0.1.18");
    };
    // The result has two levels: an error when the install itself failed, and otherwise an
    // optional that is empty when nothing was installed. Declining is therefore not an error here.
    auto got = offer_install(RpcError::app(c.kind, "x"), reach, std::string("r1"), c.install, con, inst);
    ASSERT_TRUE(got);
    EXPECT_EQ(installs, c.installs ? 1 : 0) << c.kind << " " << c.answer.value_or("<eof>");
    EXPECT_EQ(got->has_value(), c.installs);
    const std::string question = std::string("box ") +
                                 (std::string(c.kind) == "zc_missing" ? "has no zc" : "has an zc too old to talk to") +
                                 ". Copy this zc (0.1.18) there? [Y/n] ";
    // The question must open the output just when someone was asked, while the closing sentence
    // follows any install, asked for or not.
    EXPECT_EQ(fc.written.starts_with(question), c.asked) << fc.written;
    EXPECT_EQ(fc.written.ends_with("box now has zc 0.1.18\n"), c.installs) << fc.written;
  }
}

// The installer's error is returned as it is, and the closing sentence is not written. With the
// install flag set there is no question either, so the console stays empty.
TEST(InstallOffer, InstallErrorsComeBack) {
  FakeConsole fc;
  OfferConsole con = fc.console(false);
  Installer inst = [](const machines::Transport&, const std::optional<std::string>&) -> Result<std::string> {
    return fail(RpcError::app("install_failed", "on box: boom", "nothing was changed there"));
  };
  auto got = offer_install(RpcError::app("zc_missing", "x"), {"box", false}, std::nullopt, true, con, inst);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "on box: boom");
  EXPECT_EQ(fc.written, "");
}

}  // namespace
}  // namespace zc::cli::update
