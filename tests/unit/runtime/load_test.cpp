// Building the runtime from a state folder: what each file may hold, what happens to bad ones,
// and what load does with the holders it finds.
#include "runtime/load.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/address.hpp"
#include "runtime/startup.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

using namespace std::chrono_literals;

const char* kLive =
    R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":1,"screen":"exact","cols":80,"rows":24})";

std::string terminal_json(uint32_t id, const std::string& extra) {
  std::string t = kLive;
  t.replace(t.find("\"t1\""), 4, "\"" + base::format_address(id) + "\"");
  if (!extra.empty()) t.insert(t.size() - 1, "," + extra);
  return t;
}

struct Folder {
  test::TempDir dir;
  base::paths::Paths paths() const {
    return {dir / "run/w.sock", dir / "run/w.holder.sock", dir / "state", dir / "config.toml", ""};
  }
  std::string state(const std::string& name) const { return dir / ("state/" + name); }
  void write(const std::string& name, const std::string& content) const { dir.write("state/" + name, content); }
};

// Linking that records which sockets it was asked for and answers from a table.
struct FakeLinks {
  std::vector<std::string> asked;
  std::map<std::string, CandidateLink> answers;
  LinkCandidate fn() {
    return [this](const std::shared_ptr<Runtime>&, const std::string& path) {
      asked.push_back(path);
      auto it = answers.find(path);
      return it == answers.end() ? CandidateLink{} : it->second;
    };
  }
};

TEST(Load, BadStateFilesStopTheStartAndStayAsTheyAre) {
  const std::string term = terminal_json(2, "");
  struct {
    const char* file;
    std::string content;
    std::string error;  // after "{path}: "
  } cases[] = {
      {"terminals.json", "", "EOF while parsing a value at line 1 column 0"},
      {"terminals.json", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"terminals.json", R"({"next_id":1,"terminals":{}} x)", "trailing characters at line 1 column 30"},
      {"terminals.json", R"({"holder":null,"terminals":{}})", "missing field `next_id` at line 1 column 30"},
      {"terminals.json", R"({"next_id":1,"holder":null})", "missing field `terminals` at line 1 column 27"},
      {"terminals.json", R"({"next_id":4,"terminals":{"3":)" + term + "}}", "terminal 3 has address t2"},
      {"machines.json", "", "EOF while parsing a value at line 1 column 0"},
      {"machines.json", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"machines.json", R"([{"name":"a","target":"h","id":"1","version":"0.1"}])",
       "missing field `host` at line 1 column 51"},
      {"peers.json", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"peers.json", R"({"c1":{"name":"x"}})", "missing field `calls_me` at line 1 column 18"},
      {"peers.json", R"({"c1":{"name":"x","calls_me":"y"}} {})", "trailing characters at line 1 column 36"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    Folder f;
    f.write(c.file, c.content);
    FakeLinks links;
    auto rt = load(f.paths(), "core", "desk", {}, links.fn());
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message, f.state(c.file) + ": " + c.error);
    EXPECT_EQ(f.dir.read("state/" + std::string(c.file)), c.content);
    EXPECT_FALSE(f.dir.exists("state/" + std::string(c.file) + ".bad"));
    EXPECT_TRUE(links.asked.empty());
  }
}

TEST(Load, UnreadableStateFileStopsTheStart) {
  for (const char* name : {"terminals.json", "machines.json", "peers.json"}) {
    Folder f;
    f.write(std::string(name) + "/inside", "");
    auto rt = load(f.paths(), "core", "desk", {}, FakeLinks().fn());
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message, f.state(name) + ": Is a directory (os error 21)");
  }
}

TEST(Load, ScreensFolderThatCannotBeMade) {
  Folder f;
  f.write("screens", "a file in the way");
  auto rt = load(f.paths(), "core", "desk", {}, FakeLinks().fn());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zc::runtime
