// A runtime with seeded terminals, a dispatch context on it, and the events its handlers publish.
#pragma once

#include <string>
#include <vector>

#include "api/methods.hpp"
#include "support/json_path.hpp"
#include "support/run_awaitable.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::server::test {

struct HandlerFixture : zc::test::RuntimeFixture {
  api::DispatchContext ctx;

  void SetUp() override {
    RuntimeFixture::SetUp();
    ctx.runtime = rt;
  }

  template <class T>
  T call(asio::awaitable<T> a) {
    return zc::test::run_awaitable(std::move(a));
  }

  // Every event queued so far on a subscription of `subscribe()`.
  static std::vector<json::Value> drain(runtime::QueueReceiver<json::Value>& q) {
    std::vector<json::Value> out;
    while (auto e = q.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  static std::string type_of(const json::Value& e) { return zc::test::required_string(e, {"type"}); }
};

}  // namespace zc::server::test
