// A test of the client against a core of its own, started with the settle and quiet waits off, so
// typed text goes in at once.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "e2e/cli_harness.hpp"
#include "e2e/core_harness.hpp"

namespace zc::test {

struct CliWithCore : ::testing::Test {
  Env env;
  std::optional<Core> core;

  // What the core must find when it starts (templates, settings).
  virtual void prepare() {}

  void SetUp() override {
    env.set("ZC_SETTLE_MS", "0");
    env.set("ZC_QUIET_MS", "0");
    prepare();
    core.emplace(env);
  }
};

// The one JSON value zc printed; anything else throws, which fails the test there and then.
inline json::Value json_line(std::string_view out) {
  auto v = json::parse(out);
  if (!v) throw std::runtime_error("not JSON: " + std::string(out));
  return std::move(*v);
}

// The JSON error a piped command printed, as one line: kind, message and hint joined by `sep`.
inline std::string error_line(const CliResult& r, std::string_view sep = "|") {
  json::Value v = json_line(r.err);
  const json::Value* e = v.find("error");
  if (!e) return "<no error>";
  auto text = [&](const char* k) {
    const json::Value* m = e->find(k);
    return m && m->is_string() ? m->as_string() : std::string("<absent>");
  };
  return text("kind") + std::string(sep) + text("message") + std::string(sep) + text("hint");
}

}  // namespace zc::test
