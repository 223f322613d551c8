// The exec and file commands against a stand-in core: what they send, with standard input and
// the output streams of the test process pointed elsewhere for the call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/grammar/decl.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"
#include "unit/cli/fake_core.hpp"

namespace zc::test {

// `fd` of this process replaced by `with` until the end of the scope.
class FdSwap {
 public:
  FdSwap(int fd, int with) : fd_(fd), saved_(::dup(fd)) { ::dup2(with, fd); }
  ~FdSwap() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  FdSwap(const FdSwap&) = delete;
  FdSwap& operator=(const FdSwap&) = delete;

 private:
  int fd_;
  int saved_;
};

struct ToolsOnAFakeCore : ::testing::Test {
  TempDir dir;
  cli::Context ctx;

  void SetUp() override {
    ctx.paths.socket = dir.path() + "/core.sock";
    ctx.paths.holder_socket = dir.path() + "/holder.sock";
    ctx.paths.state_dir = dir.path() + "/state";
    ctx.paths.config_file = dir.path() + "/config.toml";
    std::filesystem::create_directories(ctx.paths.state_dir);
    ctx.json = ctx.explicit_json = true;
  }

  // Runs `command` against a core that answers `reply`, with `input` as its standard input (a
  // file, so any size fits); the request lines the core got. A refusal shows as no line: the
  // stand-in catches a call that should not have been made.
  std::vector<std::string> run(cli::CliCommand command, const std::string& reply, cli::Answer& answer,
                               const std::string& input = "") {
    write_file(dir / "stdin", input);
    const int in = ::open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    FakeCore core(ctx.paths.socket, always(reply + "\n"));
    {
      FdSwap swap(0, in);
      answer = cli::grammar::root().subs[static_cast<size_t>(command.cmd)].run(ctx, command);
    }
    ::close(in);
    return core.lines();
  }

  // The params of the one request a command made.
  static json::Value params_of(const std::vector<std::string>& lines) {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) return nullptr;
    json::Value v = json::parse(lines[0]).value();
    return *v.find("params");
  }
};

}  // namespace zc::test
