// From the parser's matches to the record the command's row runs with: every argument of the
// chosen command by its id, valued by its check, read by the record's own declaration.
#include "cli/grammar/extract.hpp"

#include "cli/grammar.hpp"
#include "cli/grammar/report.hpp"
#include "cli/grammar/values.hpp"

namespace zc::cli::grammar {
namespace {

// A failure of the reading, completed against the top level so it reads like the parser's own.
ParseError failure(std::string message, bool styled) {
  const Command* top = &root();
  return {ParseError::Kind::error,
          render({.message = std::move(message), .usage = usage_line(std::span(&top, 1))}, styled)};
}

// One value as its check reads it; none when the check refuses it (the parser already has).
std::optional<json::Value> typed(Check check, const std::string& text) {
  switch (check) {
    case Check::count:
      if (const auto n = parse_count(text)) return json::Value(*n);
      return std::nullopt;
    case Check::seconds:
      if (const auto s = parse_seconds(text)) return json::Value(*s);
      return std::nullopt;
    default:
      return json::Value(text);
  }
}

json::Value many_value(const Arg& arg, const std::vector<std::string>& values) {
  if (arg.check == Check::pair) {
    // key=value pairs: a key given twice keeps its last value.
    json::Value out = json::Value::object();
    for (const auto& v : values)
      if (auto p = parse_label(v)) out.set(p->first, std::move(p->second));
    return out;
  }
  return json::Value(json::Array(values.begin(), values.end()));
}

// The first required argument left out, by its id: the parser refuses these, so only a reading
// of matches made elsewhere finds one.
std::optional<std::string_view> missing(const Level& level) {
  const auto& args = level.cmd->args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].required || level.uses[i] > 0 || !level.values[i].empty()) continue;
    if (!args[i].required_unless.empty()) {
      const int other = level.index_of(args[i].required_unless);
      if (other >= 0 && level.uses[other] > 0) continue;
    }
    return args[i].id;
  }
  return std::nullopt;
}

// The row of a nested command's word at `depth`, or the error of a missing or unknown one.
std::expected<const Command*, ParseError> nested_row(const Matches& m, size_t depth, const Command& parent,
                                                     bool styled) {
  if (m.levels.size() <= depth)
    return std::unexpected(failure("a subcommand is required but one was not provided", styled));
  const std::string_view name = m.levels[depth].cmd->name;
  for (const Command& sub : parent.subs)
    if (sub.name == name) return &sub;
  return std::unexpected(failure("the subcommand '" + std::string(name) + "' wasn't recognized", styled));
}

}  // namespace

json::Value given_values(const Level& level) {
  json::Value out = json::Value::object();
  const auto& args = level.cmd->args;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& arg = args[i];
    const auto& values = level.values[i];
    switch (arg.take) {
      case Take::flag:
        out.set(std::string(arg.id), level.uses[i] > 0);
        break;
      case Take::off:
        out.set(std::string(arg.id), level.uses[i] == 0);
        break;
      case Take::many:
        out.set(std::string(arg.id), many_value(arg, values));
        break;
      case Take::one: {
        const std::optional<std::string> text = !values.empty() ? std::optional(values.back())
                                                : arg.fallback  ? std::optional<std::string>(arg.fallback)
                                                                : std::nullopt;
        if (!text) break;
        if (auto v = typed(arg.check, *text)) out.set(std::string(arg.id), std::move(*v));
        break;
      }
    }
  }
  return out;
}

std::expected<Cli, ParseError> extract(const Matches& m, bool styled) {
  std::expected<Cli, ParseError> result(std::in_place);
  result->json = m.json;
  if (m.levels.size() < 2) return result;
  const std::span<const Command> rows = root().subs;
  const std::string_view name = m.levels[1].cmd->name;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].name != name) continue;
    auto& command = result->command.emplace();
    command.cmd = static_cast<Cmd>(k);
    const Command* row = &rows[k];
    size_t depth = 1;
    if (!row->subs.empty()) {
      auto sub = nested_row(m, 2, *row, styled);
      if (!sub) return std::unexpected(std::move(sub.error()));
      row = *sub;
      depth = 2;
    }
    const Level& level = m.levels[depth];
    if (const auto id = missing(level))
      return std::unexpected(
          failure("the following required argument was not provided: " + std::string(*id), styled));
    if (row->fill)
      if (auto e = row->fill(given_values(level), command))
        return std::unexpected(failure(std::move(*e), styled));
    return result;
  }
  // A subcommand of no known name leaves the command absent.
  return result;
}

std::expected<Cli, ParseError> parse(std::span<const std::string> args, bool styled) {
  Matches m;
  if (auto e = match(args, styled, m)) return std::unexpected(std::move(*e));
  return extract(m, styled);
}

}  // namespace zc::cli::grammar
