// The cost of one `rpc.discover` on the core's run-time thread: the catalogue from the method table,
// the document, and the reply line written, as the request does it every time (nothing is cached).
// Every terminal's output waits while it runs. Run by hand on a release build:
//   build/release/bench/discover
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "api/discover.hpp"
#include "api/dispatch_errors.hpp"
#include "api/response.hpp"
#include "runtime/terminal.hpp"
#include "server/dispatch.hpp"

int main() {
  using namespace zc;
  using Clock = std::chrono::steady_clock;
  constexpr int kRuns = 100;
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    api::Catalogue c = api::describe_methods(server::method_table(), &runtime::provide_schemas);
    json::Value doc = api::discover_document(std::move(c.methods), std::move(c.definitions), api::kVersion);
    std::string line = json::write(api::response(json::Value(1), std::move(doc)));
    line += '\n';
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bytes = line.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("reply_bytes: %zu\n", bytes);
  std::printf("discover_min_ms: %.3f\n", ms.front());
  std::printf("discover_ms: %.3f\n", (ms[kRuns / 2 - 1] + ms[kRuns / 2]) / 2);
}
