// zc schema: the API as the core describes it, for app builders.
#include "cli/client.hpp"
#include "cli/handlers.hpp"

namespace zc::cli {

// Asked of the core, started when none answers, so the document is that of the core the caller
// will talk to. A person reads it indented; a program gets the compact line.
Answer schema_command(Context& ctx, CliCommand&) {
  auto document = client::call_core(ctx.paths, "rpc.discover", json::Value::object());
  if (!document) return fail(std::move(document.error()));
  std::string text = ctx.json ? std::string() : json::write_pretty(*document);
  return CommandOutput{std::move(text), std::move(*document)};
}

}  // namespace zc::cli
