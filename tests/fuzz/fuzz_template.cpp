// Any bytes as a template file: the text reader and the folder's readers (one template by name,
// the list) agree on whether it can be used, every fault is `invalid_template` naming the file,
// and what is read keeps its promises (a command, the file's name, a first message made of it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "run/templates.hpp"
#include "scratch.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_template: %s\n", what);
  std::abort();
}

}  // namespace

// Each input is written to files (or sent over sockets) and read back: fewer of them in CI.
extern "C" {
int zc_fuzz_runs = 1000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& dir = fuzz::Scratch::get();
  const std::string config = dir.path("config.toml");
  const std::string file = dir.write("templates/agent.md", text);

  auto parsed = run::parse_template(file, "agent", text);
  if (parsed) {
    check(parsed->name == "agent", "a template not named by its file");
    check(!parsed->command.empty(), "a template without a command");
    const std::string first = run::first_message_text(parsed->body, {"fix", " the ", "", "bug\n"});
    check(base::is_valid_utf8(first) || !base::is_valid_utf8(text), "a first message that is not text");
    check(run::first_message_text(parsed->body, {}).size() <= parsed->body.size(), "a first message longer than its body");
  } else {
    check(parsed.error().kind == "invalid_template" && parsed.error().message.starts_with(file + ": ") &&
              parsed.error().hint == "see zc templates",
          "a fault that is not invalid_template naming the file");
  }

  auto loaded = run::load_template(config, "agent");
  const bool text_file = base::is_valid_utf8(text);
  if (!text_file) {
    check(loaded && !*loaded, "a file that is not text was read as a template");
  } else if (parsed) {
    check(loaded && *loaded && **loaded == *parsed, "the folder's reader and the text reader disagree");
  } else {
    check(!loaded && loaded.error().message == parsed.error().message, "the two readers give different faults");
  }

  auto listed = run::list_templates(config);
  check(listed.size() == 1 && listed[0].name == "agent", "the list does not hold the one template");
  if (loaded && *loaded) check(listed[0].command == (*loaded)->command && !listed[0].error, "the list names another command");
  if (!loaded) check(listed[0].error.has_value(), "the list does not say why a broken template cannot be used");
  return 0;
}
