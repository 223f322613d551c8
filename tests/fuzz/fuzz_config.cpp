// Any bytes as config.toml: the reader gives settings or the `config` error naming the file, and
// every user of a setting takes what the reader gave without fault: sizes, keys, durations.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/dispatch_errors.hpp"
#include "settings/config.hpp"
#include "cli/attach/keys.hpp"
#include "json/json.hpp"
#include "remote/forward.hpp"
#include "remote/session.hpp"
#include "runtime/viewer_facts.hpp"
#include "scratch.hpp"
#include "server/dispatch.hpp"
#include "tools/notes/notes.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_config: %s\n", what);
  std::abort();
}

}  // namespace

// Each input is written to files (or sent over sockets) and read back: fewer of them in CI.
extern "C" {
int zc_fuzz_runs = 1000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::Scratch::get().write("config.toml", {reinterpret_cast<const char*>(data), size});
  auto c = settings::config::load(path);
  const uint64_t history = settings::config::history_bytes(path);
  const bool notes = settings::config::notes_enabled(path);
  if (!c) {
    check(c.error().kind == "config" && c.error().hint == settings::config::kConfigHint, "a fault that is not `config`");
    check(c.error().message.starts_with(path + ": ") && c.error().message.size() > path.size() + 2,
          "a fault that does not name the file");
    check(history == UINT64_C(5) << 20 && notes, "a bad file did not give the defaults");
    return 0;
  }
  check(history == settings::config::history_bytes_of(*c), "two readings of the scrollback limit differ");
  check(notes == c->notes.value_or(true), "two readings of `notes` differ");

  // Every user of a setting: each either takes it or refuses it with the `config` error.
  if (auto headless = runtime::headless_size(*c)) {
    check(headless->cols > 0 && headless->rows > 0 && uint64_t{headless->cols} * headless->rows <= settings::config::kMaxCells,
          "a headless size out of bounds");
  } else {
    check(headless.error().kind == "config", "a headless fault that is not `config`");
  }
  if (auto chord = cli::attach::parse_detach_key(c->detach_key); !chord)
    check(chord.error().kind == "config", "a detach key fault that is not `config`");
  check(remote::silence_limit(c->machine_timeout, std::chrono::milliseconds(1000)).count() > 0,
        "a machine that is never silent long enough");
  check(tools::notes::quiet_from(c->notes_quiet, std::chrono::milliseconds(3000)).count() >= 0,
        "a negative quiet time");
  (void)api::parse_timeout(c->wait_timeout);
  check(remote::call_deadline(path, *server::method_facts("terminal.wait"), json::Value::object()).count() > 0, "a wait with no time");
  check(remote::call_deadline(path, *server::method_facts("terminal.run"), json::Value::object()).count() > 0, "a run with no time");
  return 0;
}
