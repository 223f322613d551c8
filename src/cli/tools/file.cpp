/*
 * Carries out the file read, write and edit commands. file_command picks a handler by the variant
 * the parsed arguments hold; the handler settles the working folder, builds flat params and makes
 * one call to the core. Write and edit share `call`, which pairs a line of text with the raw
 * result, while read puts the file's text on the standard streams itself and hands back an empty
 * answer. The functions in the output namespace build strings from a result and write nothing.
 */
#include "cli/tools/file.hpp"

#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/base64.hpp"
#include "cli/input/fields.hpp"
#include "cli/tools/exec.hpp"
#include "cli/tools/piped.hpp"
#include "platform/console.hpp"

namespace zc::cli {

namespace {

// Whether integer `a` is below integer `b`, whatever their signs and widths.
bool below(const json::Value& a, const json::Value& b) {
  const auto ai = a.get_i64();
  const auto bi = b.get_i64();
  if (ai && bi) return *ai < *bi;
  if (ai || bi) return bool(ai);  // only the other one is past the signed range
  // Both values are past the signed range here, so both have an unsigned reading; this holds as
  // long as the caller has checked that both are integers, as read_range_line does.
  return *a.get_u64() < *b.get_u64();
}

// The params object of a file method: the record's own keys and its location's beside them, the
// way the core reads them back.
template <class Params>
json::Value params_value(const Params& p) {
  json::Value v = json::record_value(p);
  json::Value at = json::record_value(p.at);
  for (auto& [key, value] : at.as_object()) v.set(key, std::move(value));
  return v;
}

Answer call(const Context& ctx, std::string_view method, const json::Value& params,
            std::string (*text)(const json::Value&)) {
  auto result = client::call_core(ctx.paths, method, params);
  if (!result) return fail(std::move(result.error()));
  // The text is made before the result is moved into the output; made afterwards, it would read a
  // moved-from value.
  std::string made = text(*result);
  return CommandOutput{std::move(made), std::move(*result)};
}

Answer file_read(const Context& ctx, api::FileReadParams& p) {
  p.at.cwd = tool_cwd(p.at.on, p.at.cwd);
  auto result = client::call_core(ctx.paths, "file.read", params_value(p));
  if (!result) return fail(std::move(result.error()));
  if (ctx.explicit_json) return CommandOutput{"", std::move(*result)};
  // The file's own text, piped or not, with nothing added: `zc file read f > g` copies it.
  const json::Value* text = member<&api::FileReadResult::text>(*result);
  if (text && text->is_string()) (void)platform::write_fd_all(platform::kStdout, text->as_string());
  if (const std::string range = output::read_range_line(*result); !range.empty())
    (void)platform::write_fd_all(platform::kStderr, range);
  // The bytes have already been written, so the answer carries no CommandOutput.
  return std::optional<CommandOutput>();
}

Answer file_write(const Context& ctx, api::FileWriteParams& p) {
  p.at.cwd = tool_cwd(p.at.on, p.at.cwd);
  auto bytes = read_stdin_limited();
  if (!bytes) return fail(std::move(bytes.error()));
  // JSON strings hold Unicode text, so the raw bytes travel as base64 and any file content can be
  // sent.
  p.data = encode_base64(*bytes);
  return call(ctx, "file.write", params_value(p), output::wrote_text);
}

Answer file_edit(const Context& ctx, FileEditArgs& args) {
  api::FileEditParams p{std::move(args.at), {}};
  p.at.cwd = tool_cwd(p.at.on, p.at.cwd);
  // The loop below indexes new_texts by the count of old_texts, so lists of unequal length must
  // stop here: two --old with one --new end as `usage`.
  if (args.old_texts.size() != args.new_texts.size())
    return fail(RpcError::app("usage", "give a --new for each --old", "--old X --new Y"));
  for (size_t i = 0; i < args.old_texts.size(); ++i)
    p.edits.push_back({std::move(args.old_texts[i]), std::move(args.new_texts[i])});
  return call(ctx, "file.edit", params_value(p), output::edited_text);
}

}  // namespace

Answer file_command(Context& ctx, CliCommand& command) {
  auto& sub = std::get<FileCommand>(command.args);
  if (auto* p = std::get_if<api::FileReadParams>(&sub)) return file_read(ctx, *p);
  if (auto* p = std::get_if<api::FileWriteParams>(&sub)) return file_write(ctx, *p);
  return file_edit(ctx, std::get<FileEditArgs>(sub));
}

}  // namespace zc::cli

namespace zc::cli::output {

std::string read_range_line(const json::Value& result) {
  const json::Value* first = member<&api::FileReadResult::first>(result);
  const json::Value* last = member<&api::FileReadResult::last>(result);
  const json::Value* lines = member<&api::FileReadResult::lines>(result);
  const auto from = first ? first->get_u64() : std::nullopt;
  bool partial = from && *from > 1;
  // A known line count also makes the read partial when `last` falls short of it or is not an
  // integer. First 1, last 5 of 10 lines gives a note; first 1, last 10 of 10 gives none.
  if (lines && lines->is_integer()) partial = partial || !last || !last->is_integer() || below(*last, *lines);
  if (!partial) return {};
  return "[zc] lines " + json_member<&api::FileReadResult::first>(result) + "-" +
         json_member<&api::FileReadResult::last>(result) + " of " +
         json_member<&api::FileReadResult::lines>(result) + "\n";
}

std::string wrote_text(const json::Value& result) {
  return "wrote " + text_member<&api::FileResult::path>(result, "") + " (" +
         json_member<&api::FileResult::bytes>(result) + " bytes)";
}

std::string edited_text(const json::Value& result) {
  return "edited " + text_member<&api::FileResult::path>(result, "");
}

}  // namespace zc::cli::output
