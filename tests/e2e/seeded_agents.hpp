// A real core whose terminals are there from the start: kept terminals in the state folder, whose
// lost programs the core replaces with `shell`, here the fake agent with each terminal's own
// arguments and log. What each program read is in its log, one "GOT:" line per read.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/core_harness.hpp"

namespace zc::test {

struct SeededAgent {
  std::string args;    // the fake agent's flags
  std::string fields;  // more record fields, JSON members with a leading comma
  bool live = true;    // a finished record runs nothing
};

class SeededAgents {
 public:
  // Writes the state and the configuration; start the core afterwards.
  SeededAgents(Env& env, std::vector<SeededAgent> agents) : env_(env), agents_(std::move(agents)) {
    env.set("ZC_HOLDER_GRACE_MS", "600000");
    write_config("");
    std::filesystem::create_directories(env.state_dir());
    std::string terms;
    for (size_t i = 0; i < agents_.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const SeededAgent& a = agents_[i];
      if (!terms.empty()) terms += ",";
      terms += "\"" + id + "\":{\"address\":\"t" + id + "\",\"labels\":{},\"argv\":[\"sh\"],\"cwd\":\"" +
               env.home().string() + "\",\"created_ms\":1,\"screen\":\"exact\",\"cols\":80,\"rows\":24," +
               (a.live ? "\"state\":\"live\",\"keep\":true" : "\"state\":\"finished\",\"exit_code\":0") +
               ",\"restart_env\":{\"FA_LOG\":\"" + log_path(i + 1) + "\",\"FA_ARGS\":\"" + a.args + "\"}" +
               a.fields + "}";
    }
    std::ofstream(env.state_dir() / "terminals.json")
        << "{\"next_id\":" << agents_.size() + 1 << ",\"terminals\":{" << terms << "}}";
  }

  // config.toml: the shell that starts the agents, then `extra` lines.
  void write_config(const std::string& extra) {
    std::filesystem::create_directories(env_.config_dir());
    std::ofstream(env_.config_dir() / "config.toml")
        << "shell = [\"sh\", \"-c\", \"exec python3 " << source_dir() << "/tests/fixtures/fa.py $FA_ARGS\"]\n"
        << extra;
  }

  std::string log_path(size_t n) const { return (env_.root() / ("t" + std::to_string(n) + ".log")).string(); }

  // Each read the program logged, as the bytes it read.
  std::vector<std::string> reads(size_t n) const;

  // Waits until every live agent runs in raw mode (its log exists) and, unless silent, reported.
  bool ready(const Core& core) const {
    for (size_t i = 0; i < agents_.size(); ++i) {
      if (!agents_[i].live) continue;
      const std::string t = "{\"terminal\":\"t" + std::to_string(i + 1) + "\"}";
      const bool silent = agents_[i].args.find("--silent") != std::string::npos;
      bool up = eventually(
          [&] {
            if (!std::filesystem::exists(log_path(i + 1))) return false;
            return silent || at(core.call("terminal.get", t), {"result", "reported"}) == "true";
          },
          std::chrono::seconds(30));
      if (!up) return false;
    }
    return true;
  }

 private:
  Env& env_;
  std::vector<SeededAgent> agents_;
};

// Python's repr of bytes (b'…' or b"…") back to the bytes.
inline std::optional<std::string> bytes_from_repr(std::string_view r) {
  if (r.size() < 3 || r[0] != 'b' || (r[1] != '\'' && r[1] != '"') || r.back() != r[1]) return std::nullopt;
  r = r.substr(2, r.size() - 3);
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != '\\') {
      out.push_back(r[i]);
      continue;
    }
    if (++i >= r.size()) return std::nullopt;
    switch (r[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'x':
        if (i + 2 >= r.size()) return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(r.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

inline std::vector<std::string> SeededAgents::reads(size_t n) const {
  std::vector<std::string> out;
  std::ifstream in(log_path(n));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("GOT:")) continue;
    if (auto b = bytes_from_repr(std::string_view(line).substr(4))) out.push_back(*b);
  }
  return out;
}

}  // namespace zc::test
