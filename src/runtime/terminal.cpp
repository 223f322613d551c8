#include "runtime/terminal.hpp"

#include <cerrno>

#include "platform/files.hpp"

namespace zc::runtime {

json::Value Terminal::to_value() const { return api::record_value(*this); }

json::Value Terminal::public_value() const {
  json::Value v = to_value();
  for (std::string_view k : kPrivateKeys) v.as_object().erase(std::string(k));
  return v;
}

Result<uint32_t> Registry::take_id() {
  if (next_id == UINT32_MAX)
    return fail(RpcError::app("unavailable", "this core has used every terminal id", "wipe its state to start over"));
  uint32_t id = next_id == 0 ? 1 : next_id;
  next_id = id + 1;
  return id;
}

std::string serialize_registry(const Registry& r) {
  json::Writer w;
  api::write_record(w, r);
  return w.take();
}

api::Streamed<Registry> parse_registry(std::string_view text) { return api::read_file_record<Registry>(text); }

std::expected<Registry, std::string> load_registry(const std::string& path) {
  auto content = platform::read_file(path);
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return Registry{};
    return std::unexpected(path + ": " + platform::os_error_text(content.error()));
  }
  auto r = parse_registry(*content);
  if (!r) return std::unexpected(path + ": " + r.error().text());
  if (!r->terminals.empty()) {
    uint32_t largest = r->terminals.rbegin()->first;
    if (largest == UINT32_MAX) r->next_id = UINT32_MAX;
    else if (r->next_id <= largest) r->next_id = largest + 1;
  }
  return std::move(*r);
}

}  // namespace zc::runtime

namespace zc::api {

json::Value run_result_schema(SchemaGen& g) {
  json::Value out(json::Object{{"type", "object"}});
  flatten_into(out, record_schema<Terminal>(g));
  auto own = [&](const char* key, json::Value s, const char* doc) {
    s.set("description", doc);
    out.find("properties")->set(key, std::move(s));
  };
  own("first_message", g.sub<std::optional<FirstMessage>>(), "Template runs: whether the first message went in.");
  own("wait", g.sub<std::optional<WaitResult>>(),
      "With `wait`: how the wait ended (exit, a status, or timeout: still running).");
  own("output", g.sub<std::optional<std::string>>(),
      "With `wait`: its text then, like `terminal.read` (the screen, plus\nhistory unless it is a full-screen app).");
  return out;
}

}  // namespace zc::api
