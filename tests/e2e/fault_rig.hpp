// A private environment with many kept terminals whose programs print numbered lines without end,
// for tests that hurt the core or its holders while output flows: each program's pid, the
// numbers a read gives back, and the terminals.json on disk as the registry reader takes it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/address.hpp"
#include "e2e/core_harness.hpp"
#include "runtime/terminal.hpp"

namespace zc::test {

// Writes its pid to $PIDS/<address> (whole, through a rename), then prints "n<i>." for i = 1, 2, …,
// thirty lines a second, until it is ended. The lines come in one burst a second: every pause
// starts a `sleep` process, and a hundred terminals pausing ten times a second kept every core of
// a test machine busy forking.
inline constexpr const char* kPrintingProgram =
    "echo $$ > \"$PIDS/$ZC_TERMINAL_ID.tmp\"; mv \"$PIDS/$ZC_TERMINAL_ID.tmp\" \"$PIDS/$ZC_TERMINAL_ID\"\n"
    "i=0\n"
    "while :; do\n"
    "  j=0; while [ $j -lt 30 ]; do i=$((i+1)); echo \"n$i.\"; j=$((j+1)); done\n"
    "  sleep 1\n"
    "done\n";

// What a read of a printing terminal shows: the numbers of its whole lines, in order.
struct Numbers {
  std::vector<uint64_t> seen;
  std::vector<std::string> strange;  // lines that are not "n<i>."

  bool empty() const { return seen.empty(); }
  uint64_t first() const { return seen.front(); }
  uint64_t last() const { return seen.back(); }
  // The first place where a number is not one more than the one before it, as "a -> b".
  std::optional<std::string> gap() const {
    for (size_t i = 1; i < seen.size(); ++i)
      if (seen[i] != seen[i - 1] + 1) return std::to_string(seen[i - 1]) + " -> " + std::to_string(seen[i]);
    return std::nullopt;
  }
};

// Parses a read's text. The first line may be cut at its front (a tail retained from the middle of
// a line) and the last may be half printed; a strange line anywhere else is reported.
inline Numbers numbers_of(const std::string& text) {
  Numbers out;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (!l.empty() && l.back() == '\r') l.pop_back();
    bool whole = l.size() >= 3 && l.front() == 'n' && l.back() == '.';
    for (size_t k = 1; whole && k + 1 < l.size(); ++k) whole = std::isdigit(static_cast<unsigned char>(l[k]));
    if (whole) {
      out.seen.push_back(std::stoull(l.substr(1, l.size() - 2)));
    } else if (!(i == 0 || i + 1 == lines.size())) {
      out.strange.push_back(l);
    }
  }
  return out;
}

// `count` kept terminals t1… running kPrintingProgram under one holder, in a private environment
// whose holders never start a core themselves: the test decides when a core runs.
class PrintingTerminals {
 public:
  explicit PrintingTerminals(uint32_t count) : count_(count) {
    env.set("ZC_HOLDER_GRACE_MS", "600000");
    std::filesystem::create_directories(env.root() / "pids");
    env.set("PIDS", (env.root() / "pids").string());
    seed_shell(env, kPrintingProgram);
    // Kept terminals waiting for their first program, each under its true address.
    std::string body;
    for (uint32_t id = 1; id <= count; ++id) {
      if (!body.empty()) body += ",";
      body += "\"" + std::to_string(id) + "\":{\"address\":\"" + base::format_address(id) +
              "\",\"labels\":{},\"argv\":[\"sh\"],\"cwd\":\"" + env.home().string() +
              "\",\"created_ms\":1,\"screen\":\"exact\",\"cols\":80,\"rows\":24,\"keep\":true,\"state\":\"live\"}";
    }
    std::filesystem::create_directories(env.state_dir());
    std::ofstream(env.state_dir() / "terminals.json")
        << "{\"next_id\":" << count + 1 << ",\"terminals\":{" << body << "}}";
  }

  Env env;
  std::optional<Core> core;

  uint32_t count() const { return count_; }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (uint32_t id = 1; id <= count_; ++id) out.push_back(base::format_address(id));
    return out;
  }

  json::Value call(std::string_view method, std::string_view params = "{}") { return core->call(method, params); }
  json::Value get(const std::string& t) { return call("terminal.get", R"({"terminal":")" + t + R"("})"); }
  // A read deep enough for all a terminal's history.
  json::Value read(const std::string& t) {
    return call("terminal.read", R"({"terminal":")" + t + R"(","lines":1000000})");
  }
  static std::string text_of(const json::Value& reply) {
    const json::Value* r = reply.find("result");
    const json::Value* t = r ? r->find("text") : nullptr;
    return t && t->is_string() ? t->as_string() : std::string();
  }
  Numbers numbers(const std::string& t) { return numbers_of(text_of(read(t))); }

  // The pid the program of `t` wrote last; 0 before it ran.
  pid_t program(const std::string& t) const {
    auto p = read_file(env.root() / "pids" / t);
    return p && !p->empty() && p->back() == '\n' ? static_cast<pid_t>(std::stol(*p)) : 0;
  }

  // Waits until every program runs, the core knows its pid and its output reaches the core.
  bool await_all_printing(std::chrono::milliseconds timeout) {
    for (const std::string& t : addresses()) {
      bool ok = eventually(
          [&] {
            return program(t) > 0 && at(get(t), {"result", "pid"}) == std::to_string(program(t)) &&
                   numbers(t).seen.size() >= 3;
          },
          timeout);
      if (!ok) {
        ADD_FAILURE() << t << " never printed under the core: " << json::write(get(t));
        return false;
      }
    }
    return true;
  }

  // terminals.json as the registry reader takes it; a test failure when it does not parse.
  std::optional<runtime::Registry> saved_registry() const {
    auto text = read_file(env.state_dir() / "terminals.json");
    if (!text) {
      ADD_FAILURE() << "no terminals.json";
      return std::nullopt;
    }
    auto r = runtime::parse_registry(*text);
    if (!r) {
      ADD_FAILURE() << "terminals.json does not parse: " << *text;
      return std::nullopt;
    }
    return std::move(*r);
  }

 private:
  uint32_t count_;
};

}  // namespace zc::test
