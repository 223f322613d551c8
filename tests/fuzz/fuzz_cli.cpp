// Any command line (the input's NUL-separated words after "zc"): the grammar gives a command or a
// parse error whose usage text is one clean line, and a `run` of a template with options among its
// task words goes through the template merge (its second parse) without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/main.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_cli: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whether the report may be styled; the rest are the words.
  const bool styled = data[0] & 1;
  std::vector<std::string> args{"zc"};
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  while (at <= rest.size() && args.size() < 64) {
    const size_t end = std::min(rest.find('\0', at), rest.size());
    args.emplace_back(rest.substr(at, end - at));
    at = end + 1;
  }

  auto parsed = cli::grammar::parse(args, styled);
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.kind != cli::grammar::ParseError::Kind::error) return 0;  // help or version asked for
    const std::string text = cli::grammar::usage_error_text(e);
    check(!text.empty(), "a usage error without a message");
    check(text.find('\x1b') == std::string::npos, "a usage error that keeps style sequences");
    check(!text.starts_with("error: "), "a usage error that keeps its \"error: \"");
    return 0;
  }
  auto again = cli::grammar::parse(args, styled);
  check(again && *again == *parsed, "the same command line parsed two ways");

  if (parsed->command && parsed->command->cmd == cli::Cmd::run) {
    auto* run = std::get_if<cli::RunArgs>(&parsed->command->args);
    check(run != nullptr, "a run command without run arguments");
    cli::OutputMode mode{parsed->json, parsed->json};
    auto merged = cli::merge_template_run(*run, mode, [](const std::string&) { return true; });
    if (!merged) check(merged.error().kind == "usage", "a template merge fault that is not `usage`");
  }
  return 0;
}
