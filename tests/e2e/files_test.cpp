// The file methods and terminal.put of a real core, in raw JSON-RPC: where relative paths start,
// exact bytes both ways, the texts of their refusals, and a put refused by a finished terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "api/base64.hpp"
#include "e2e/core_harness.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Each test sends hand-built JSON params to a core of its own, then checks both the reply and the
// files on disk, so an answer that disagrees with the disk fails. The helper `at` picks one field
// of a reply as JSON text: strings keep their quotes and numbers compare as digits. Expected
// strings therefore go through this function, which also escapes paths before they are spliced
// into params.
std::string quoted(const std::string& text) { return json::write(json::Value(text)); }

struct CoreFiles : ::testing::Test {
  Env env;
  // Declared after env, so it is destroyed first, while the environment it was built on still
  // exists.
  std::optional<Core> core;

  void SetUp() override { core.emplace(env); }

  json::Value call(std::string_view method, const std::string& params) { return core->call(method, params); }
  std::string home(const std::string& rel) const { return (env.home() / rel).string(); }
};

TEST_F(CoreFiles, WriteReadAndEditAFileFromCwd) {
  // Every byte value but NUL goes through base64 and back unchanged, a CR included.
  const std::string body = "line one\r\nline two\nlast \xC3\xA9";
  // Nothing in this test creates sub, so the write has to make the parent folder itself.
  auto w = call("file.write", R"({"path":"sub/f.txt","cwd":)" + quoted(env.home().string()) +
                                  R"(,"data":")" + api::encode_base64(body) + "\"}");
  EXPECT_EQ(at(w, {"result", "path"}), quoted(home("sub/f.txt"))) << json::write(w);
  // Counts bytes, not characters: the body is 26 bytes long, its last letter taking two.
  EXPECT_EQ(at(w, {"result", "bytes"}), std::to_string(body.size()));
  EXPECT_EQ(read_file(env.home() / "sub/f.txt"), body);

  // A relative cwd starts at the core's own folder.
  auto r = call("file.read", R"({"path":"sub/f.txt","cwd":"home","offset":2})");
  // Offset 2 starts at the second line, counting from 1. The last line has no newline and still
  // counts, and `lines` is the total of the whole file, not of the part returned.
  EXPECT_EQ(at(r, {"result", "text"}), quoted("line two\nlast \xC3\xA9")) << json::write(r);
  EXPECT_EQ(at(r, {"result", "first"}), "2");
  EXPECT_EQ(at(r, {"result", "last"}), "3");
  EXPECT_EQ(at(r, {"result", "lines"}), "3");

  // The raw literal passes \r\n on as JSON escapes, so the first edit matches a real CR LF and
  // leaves a bare LF.
  auto e = call("file.edit", R"({"path":)" + quoted(home("sub/f.txt")) +
                                 R"(,"edits":[{"old":"one\r\n","new":"1\n"},{"old":"two","new":"2"}]})");
  EXPECT_EQ(at(e, {"result", "path"}), quoted(home("sub/f.txt"))) << json::write(e);
  EXPECT_EQ(read_file(env.home() / "sub/f.txt"), "line 1\nline 2\nlast \xC3\xA9");
}

TEST_F(CoreFiles, RefusalsKeepTheirTexts) {
  std::filesystem::create_directories(env.home());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first call.
  std::ofstream(env.home() / "aaa.txt") << "aaa\n";
  const std::string file = quoted(home("aaa.txt"));
  const std::string schema = " \"see `zc schema`\"";
  // `error` is the code, kind, message and hint joined by spaces. The edit case expects
  // overlapping matches to count: "aa" is found in "aaa" at 0 and at 1, hence 2 times.
  struct Case {
    std::string method, params, error;
  } cases[] = {
      {"file.read", R"({"path":)" + quoted(home("none")) + "}",
       "-32000 \"not_found\" " + quoted("no file " + home("none")) + " \"check the path, or zc exec ls\""},
      {"file.read", R"({"path":)" + file + R"(,"offset":0})", "-32602 \"invalid_params\" " +
                                                                   quoted("offset 0: the file has 1 lines") + schema},
      {"file.read", R"({"path":"a\u0000b"})", "-32602 \"invalid_params\" \"path holds a NUL byte\"" + schema},
      {"file.read", R"({"path":"a","cwd":"\u0000"})", "-32602 \"invalid_params\" \"cwd holds a NUL byte\"" + schema},
      {"file.write", R"({"path":"x\u0000","data":""})", "-32602 \"invalid_params\" \"path holds a NUL byte\"" + schema},
      {"file.edit", R"({"path":"x","cwd":"\u0000","edits":[]})",
       "-32602 \"invalid_params\" \"cwd holds a NUL byte\"" + schema},
      {"file.write", R"({"path":)" + quoted(home("w")) + R"(,"data":"aG k="})",
       "-32602 \"invalid_params\" \"data is not base64\"" + schema},
      {"file.edit", R"({"path":)" + file + R"(,"edits":[{"old":"aa","new":"b"}]})",
       "-32000 \"edit_failed\" \"the old text is in the file 2 times\" \"add lines around it\""},
      {"file.write", R"({"path":"/","data":""})", "-32602 \"invalid_params\" \"a file, not a folder\"" + schema},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.params);
    EXPECT_EQ(error_of(reply), c.error) << c.method << " " << c.params;
  }
  // A refused call must change nothing: the ambiguous edit leaves the text as it was, and bad
  // base64 leaves no file behind.
  EXPECT_EQ(read_file(env.home() / "aaa.txt"), "aaa\n");
  EXPECT_FALSE(std::filesystem::exists(env.home() / "w"));
}

TEST_F(CoreFiles, PutLandsBesideALiveTerminalOnly) {
  auto run = call("terminal.run", R"({"argv":["sleep","600"]})");
  // Keeps its JSON quotes, so it is spliced into params as it stands and parsed where the bare
  // address is needed.
  const std::string live = at(run, {"result", "address"});
  ASSERT_NE(live, "<absent>") << json::write(run);

  // The length is explicit because the bytes hold a NUL; without it the string would end after 8
  // bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff", 10);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto put = call("terminal.put", R"({"terminal":)" + live + R"(,"name":"C:\\tmp\\shot 1.png","data":")" +
                                        api::encode_base64(bytes) + "\"}");
    // Stops the test here on a failed put, before the path is parsed out of the reply.
    ASSERT_EQ(at(put, {"result", "bytes"}), "10") << json::write(put);
    paths.push_back(json::parse(at(put, {"result", "path"}))->as_string());
  }
  const auto folder = env.state_dir() / "files" / json::parse(live)->as_string();
  // The folders of the Windows path are dropped and the space becomes an underscore. The second
  // put of the same name gets -2 before the extension instead of overwriting the first.
  EXPECT_EQ(paths[0], (folder / "shot_1.png").string());
  EXPECT_EQ(paths[1], (folder / "shot_1-2.png").string());
  for (const auto& p : paths) {
    EXPECT_EQ(read_file(p), bytes);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  auto ended = call("terminal.run", R"({"argv":["true"],"wait":true,"timeout":60})");
  const std::string done = at(ended, {"result", "address"});
  ASSERT_NE(done, "<absent>") << json::write(ended);
  ASSERT_TRUE(eventually(
      [&] { return at(call("terminal.get", R"({"terminal":)" + done + "}"), {"result", "state"}) == "\"finished\""; },
      30s));
  // The data is valid base64, so the refusal comes from the terminal's state, which the poll above
  // has already seen as finished.
  auto refused = call("terminal.put", R"({"terminal":)" + done + R"(,"name":"f","data":"aGk="})");
  const std::string addr = json::parse(done)->as_string();
  EXPECT_EQ(error_of(refused), "-32000 \"finished\" " + quoted(addr + " has finished") + " \"nothing there to read it\"");
  EXPECT_FALSE(std::filesystem::exists(env.state_dir() / "files" / addr));
}

}  // namespace
}  // namespace zc::test
