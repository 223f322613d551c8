// terminal.put: the name cleaning and its numbered candidates, the exclusive create in the
// terminal's own folder, the data checks before the target, and a live target.
#include <sys/stat.h>
#include <unistd.h>

#include "api/base64.hpp"
#include "base/address.hpp"
#include "support/runtime_fixture.hpp"
#include "tools/files/put.hpp"

namespace zc::tools::files {
namespace {

using zc::test::TempDir;

// Tests a put from its name functions up to the whole request. Cleaning and numbering are checked
// on strings alone, then write_put_file runs against a temporary state folder, and last put goes
// through a runtime that has terminals in it. Files land under files/ in a folder named for the
// terminal, and a taken name moves on to the next numbered candidate, so where a test puts one
// name twice the order of its puts decides the result.
TEST(PutName, TheNameIsCleanedToItsLastComponent) {
  // Slash and backslash both end a component, leading dots are dropped, and a name with nothing
  // left becomes "file". Each replaced character gives one underscore, whatever its length in
  // bytes: the two-byte letter in the resume case gives one, while the space and the emoji after
  // it give two.
  struct Case {
    std::string name;
    std::string cleaned;
  } cases[] = {
      {"C:\\tmp\\shot 1.png", "shot_1.png"},
      {"../../x/passwd", "passwd"},
      {".bashrc", "bashrc"},
      {"", "file"},
      {".", "file"},
      {"...", "file"},
      {"dir/", "file"},
      {"dir\\", "file"},
      {"report.tar.gz", "report.tar.gz"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
      {"emoji \xF0\x9F\x98\x80.txt", "emoji__.txt"},
      {"a b\tc;d", "a_b_c_d"},
      {"..hidden.tar", "hidden.tar"},
      {"Keep-THIS_1.9", "Keep-THIS_1.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_put_name(c.name), c.cleaned) << c.name;
}

TEST(PutName, LaterCandidatesNumberTheStem) {
  // Attempt 1 is the cleaned name unchanged. Later numbers go before the last dot, so
  // "report.tar.gz" becomes "report.tar-2.gz", and "a." becomes "a-2." with its empty extension
  // kept; without a dot the number goes at the end.
  struct Case {
    std::string cleaned;
    uint64_t attempt;
    std::string candidate;
  } cases[] = {
      {"shot_1.png", 1, "shot_1.png"},   {"shot_1.png", 2, "shot_1-2.png"}, {"shot_1.png", 3, "shot_1-3.png"},
      {"file", 2, "file-2"},             {"report.tar.gz", 2, "report.tar-2.gz"}, {"a.", 2, "a-2."},
  };
  for (const auto& c : cases) EXPECT_EQ(put_candidate(c.cleaned, c.attempt), c.candidate) << c.cleaned;
}

TEST(PutFile, SameNamesGetNumberedFilesInTheTerminalsFolder) {
  TempDir state;
  const std::string folder = state / "files/t3";
  // The order matters, because each put meets the files of those before it. The third finds
  // shot_1.png and shot_1-2.png taken and gets -3; "dir/" cleans to "file", which the empty name
  // already took, and gets file-2.
  const struct {
    std::string name, bytes, file;
  } puts[] = {
      {"C:\\tmp\\shot 1.png", "one", "shot_1.png"},
      {"/home/u/shot 1.png", "two", "shot_1-2.png"},
      {"shot_1.png", "three", "shot_1-3.png"},
      {"../../x/passwd", "pw", "passwd"},
      {"", "", "file"},
      {"dir/", "d", "file-2"},
  };
  for (const auto& p : puts) {
    auto r = write_put_file(state.path(), 3, p.name, p.bytes);
    ASSERT_TRUE(r) << p.name << ": " << r.error().message();
    EXPECT_EQ(*r, folder + "/" + p.file);
    EXPECT_EQ(zc::test::read_file(*r), p.bytes);
    EXPECT_EQ(state.mode("files/t3/" + p.file), 0600u);
  }
  EXPECT_EQ(state.mode("files"), 0700u);
  EXPECT_EQ(state.mode("files/t3"), 0700u);
  // The listing is in byte order, where '-' comes before '.', so the numbered files precede
  // shot_1.png.
  EXPECT_EQ(state.listing("files/t3"), "file file-2 passwd shot_1-2.png shot_1-3.png shot_1.png");
  // Taken literally from files/t3, "../../x/passwd" would have landed in x under the state folder.
  EXPECT_FALSE(state.exists("x"));
}

TEST(PutFile, WhatIsInTheWayIsSkippedNeverFollowed) {
  TempDir state;
  TempDir outside;
  outside.write("target", "untouched");
  // The first candidate is a folder and the second a link to an existing file. An exclusive create
  // fails on both, so the third name is the first one free.
  std::filesystem::create_directories(state / "files/t1/shot.png");  // a folder of that name
  ASSERT_EQ(::symlink((outside / "target").c_str(), (state / "files/t1/shot-2.png").c_str()), 0);
  auto r = write_put_file(state.path(), 1, "shot.png", "bytes");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, state / "files/t1/shot-3.png");
  EXPECT_EQ(outside.read("target"), "untouched");
}

// A link planted in the place of the files folder, or of a terminal's folder in it, is refused
// and never written through.
TEST(PutFile, ALinkInThePlaceOfEitherFolderIsRefused) {
  for (const std::string planted : {"files", "files/t1"}) {
    SCOPED_TRACE(planted);
    TempDir state;
    TempDir outside;
    // For the inner link the real files folder has to exist first; for the outer one the name must
    // stay free for the link.
    if (planted != "files") std::filesystem::create_directories(state / "files");
    // Gives either link a real folder to lead to, so that following it would succeed and show up
    // in the listings below.
    std::filesystem::create_directories(outside / "t1");
    ASSERT_EQ(::symlink(planted == "files" ? outside.path().c_str() : (outside / "t1").c_str(),
                        (state / planted).c_str()),
              0);
    auto r = write_put_file(state.path(), 1, "x.txt", "bytes");
    ASSERT_FALSE(r);
    // The error names the link itself, not the folder it points to.
    EXPECT_EQ(r.error().message(), state / planted + ": it is a symbolic link");
    EXPECT_EQ(outside.listing(), "t1");
    EXPECT_EQ(outside.listing("t1"), "");
  }
}

TEST(PutFile, AFolderThatCannotBeMadeFails) {
  TempDir state;
  // A regular file holds the name, so no terminal folder can be made beneath it.
  state.write("files", "a file where the folder goes");
  auto r = write_put_file(state.path(), 1, "x", "bytes");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::not_a_directory);
}

struct Put : zc::test::RuntimeFixture {
  Result<api::PutResult> put_to(std::string terminal, std::string name, std::string data) {
    return put(*rt, api::PutParams{std::move(terminal), std::move(name), std::move(data)});
  }
};

TEST_F(Put, ALiveTerminalGetsTheFile) {
  uint32_t id = add();
  const std::string addr = base::format_address(id);
  // Right, missing and surplus padding all decode to the same two bytes. Each put repeats the
  // name, so the three files also show the numbering.
  for (const std::string data : {"aGk=", "aGk", "aGk=="}) {
    auto r = put_to(addr, "note.txt", data);
    ASSERT_TRUE(r) << data << ": " << r.error().message;
    EXPECT_EQ(r->bytes.value, 2u);
    EXPECT_EQ(zc::test::read_file(r->path), "hi");
    EXPECT_TRUE(r->path.starts_with(runtime::terminal_files_dir(dir.path(), id) + "/note")) << r->path;
  }
  EXPECT_EQ(dir.listing("files/" + addr), "note-2.txt note-3.txt note.txt");
}

TEST_F(Put, TheDataIsCheckedBeforeTheTarget) {
  const RpcError too_big = RpcError::invalid_params("at most 8 MB per put");
  const RpcError not_b64 = RpcError::invalid_params("data is not base64");
  // No terminal is added here, so t99 does not exist: an error about the data proves that the data
  // was looked at first. The two runs of '!' pin the text limit, where kPutTextLimit characters
  // are already too many and one fewer reaches the decoder. The last case is valid base64 for one
  // byte over kPutLimit.
  struct Case {
    std::string data;
    RpcError error;
  } cases[] = {
      {"aG k=", not_b64},
      {"aGk\n", not_b64},
      {"a-k_", not_b64},
      // Too long is refused before decoding: these characters would not decode at all.
      {std::string(kPutTextLimit, '!'), too_big},
      {std::string(kPutTextLimit - 1, '!'), not_b64},
      {api::encode_base64(std::string(kPutLimit + 1, 'x')), too_big},
  };
  for (const auto& c : cases) {
    auto r = put_to("t99", "f", c.data);
    ASSERT_FALSE(r) << c.data.substr(0, 20);
    EXPECT_EQ(r.error(), c.error) << c.data.substr(0, 20);
  }
  // A refused put does not even make the files folder.
  EXPECT_FALSE(dir.exists("files"));
}

TEST_F(Put, EightMiBIsTheMost) {
  uint32_t id = add();
  // The accepted side of the limit; one byte more is refused in the test above.
  auto r = put_to(base::format_address(id), "big.bin", api::encode_base64(std::string(kPutLimit, 'x')));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes.value, kPutLimit);
}

TEST_F(Put, OnlyALiveTerminalOfThisCoreTakesAFile) {
  // The terminal is still known to the runtime but finished, which gives a different error from an
  // address that was not added, as with t77 below.
  uint32_t done = add([](runtime::Terminal& t) { t.state = runtime::TerminalState::Finished; });
  const std::string addr = base::format_address(done);
  auto finished = put_to(addr, "f", "aGk=");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), RpcError::app("finished", addr + " has finished", "nothing there to read it"));
  EXPECT_FALSE(dir.exists("files"));

  auto unknown = put_to("t77", "f", "aGk=");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, "not_found");
}

TEST_F(Put, AFolderThatCannotBeMadeIsAnInternalError) {
  uint32_t id = add();
  // The same obstacle as in the write_put_file test, here seen through put, which turns the system
  // error into an internal RpcError with the system's text.
  dir.write("files", "in the way");
  auto r = put_to(base::format_address(id), "f", "aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcError::internal("cannot write the file: Not a directory (os error 20)"));
}

}  // namespace
}  // namespace zc::tools::files
