// Any bytes as terminals.json: the loader gives a registry or "{path}: {error}", a registry it
// gives is saved and loaded back the same, and a core starting on that state folder either refuses
// with the loader's error or starts, ends what no holder runs, and saves a file it can load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/address.hpp"
#include "runtime/load.hpp"
#include "runtime/persistence.hpp"
#include "runtime/terminal.hpp"
#include "scratch.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_registry: %s\n", what);
  std::abort();
}

}  // namespace

// Each input is written to files (or sent over sockets) and read back: fewer of them in CI.
extern "C" {
int zc_fuzz_runs = 1000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& dir = fuzz::Scratch::get();
  dir.reset();
  const std::string path = dir.write("state/terminals.json", {reinterpret_cast<const char*>(data), size});

  auto registry = runtime::load_registry(path);
  if (!registry) {
    check(registry.error().message.starts_with(path + ": "), "a fault that does not name the file");
  } else {
    for (const auto& [id, t] : registry->terminals) {
      check(t.address == base::format_address(id), "a terminal under another id");
      check(registry->next_id > id || registry->next_id == UINT32_MAX, "an id the next terminal may take again");
    }
    const std::string again = dir.write("again.json", runtime::serialize_registry(*registry));
    auto back = runtime::load_registry(again);
    check(back && *back == *registry, "a registry does not load back the same");
  }

  // A core starting on this folder, with no holder to link.
  runtime::Hooks hooks;
  hooks.wall_ms = [] { return uint64_t{1'700'000'000'000}; };
  hooks.host_shutdown = [] { return false; };
  settings::paths::Paths paths{dir.path("run/c.sock"), dir.path("run/c.holder.sock"), dir.path("state"),
                           dir.path("config.toml"), ""};
  auto rt = runtime::load(paths, "c0ffee", "desk", hooks,
                          [](const std::shared_ptr<runtime::Runtime>&, const std::string&) { return runtime::CandidateLink{}; });
  check(rt.has_value() == registry.has_value(), "the core and the loader disagree on the file");
  if (!rt) {
    check(rt.error().message == registry.error().message, "the core refuses with another error than the loader's");
    return 0;
  }
  check(runtime::await_persisted(*(*rt)->writer).has_value(), "the start's save did not finish");
  {
    auto s = (*rt)->lock();
    for (const auto& [id, t] : s->registry.terminals) check(!t.live() || t.keep, "a terminal no holder runs is live");
  }
  auto saved = runtime::load_registry(path);
  check(saved.has_value(), "the core saved a file it cannot load");
  return 0;
}
