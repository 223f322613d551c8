// From the parser's matches to the records the dispatcher runs: each field read by its argument id,
// in the record's order, the first value missing being the error.
#include "cli/grammar/extract.hpp"

#include <array>

#include "cli/grammar.hpp"
#include "cli/grammar/reader.hpp"

namespace zc::cli::grammar {
namespace {

// The subcommand words in the order of `Cmd`.
constexpr std::array<std::string_view, kCommandCount> kWords{
    "run",    "ls",        "get",    "kill",   "rm",      "label", "keep", "send",   "wait",
    "keys",   "interrupt", "attach", "read",   "put",     "exec",  "file", "server", "machine",
    "events", "templates", "update", "schema", "connect", "serve", "hold",
};

std::optional<ParseError> command_args(Cmd cmd, const Matches& m, bool styled, Args& out) {
  Reader r(m.levels[1]);
  switch (cmd) {
    case Cmd::run: {
      auto& a = out.emplace<RunArgs>();
      a.argv = r.list("argv");
      a.name = r.opt("name");
      a.cwd = r.opt("cwd");
      a.on = r.opt("on");
      a.labels = r.pairs("labels");
      a.parent = r.opt("parent");
      a.no_parent = r.flag("no_parent");
      a.no_notify = r.flag("no_notify");
      a.outlive_parent = r.flag("outlive_parent");
      a.die_with_parent = r.flag("die_with_parent");
      a.rm = r.flag("rm");
      a.keep = r.flag("keep");
      a.bg = r.flag("bg");
      a.timeout = r.seconds("timeout");
      break;
    }
    case Cmd::ls:
      out.emplace<ListArgs>(ListArgs{.all = r.flag("all"), .labels = r.pairs("labels")});
      break;
    case Cmd::get:
    case Cmd::kill:
    case Cmd::rm:
      out.emplace<TerminalArgs>().terminal = r.text("terminal");
      break;
    case Cmd::label:
      out.emplace<LabelArgs>(LabelArgs{.terminal = r.text("terminal"), .labels = r.pairs("labels")});
      break;
    case Cmd::keep:
      out.emplace<KeepArgs>(KeepArgs{.terminal = r.text("terminal"), .keep = r.flag("keep")});
      break;
    case Cmd::send: {
      auto& p = out.emplace<api::SendParams>();
      p.terminal = r.text("terminal");
      p.text = r.text("text");
      p.force = r.flag("force");
      if (const auto k = r.choice("only_if")) p.only_if = static_cast<api::IdleOrWorking>(*k);
      p.wait = r.flag("wait");
      p.timeout = r.seconds("timeout");
      break;
    }
    case Cmd::wait: {
      auto& p = out.emplace<api::WaitParams>();
      p.terminal = r.opt("terminal");
      if (const auto k = r.choice("children")) p.children = static_cast<api::Children>(*k);
      p.output = r.opt("output");
      p.timeout = r.seconds("timeout");
      break;
    }
    case Cmd::keys: {
      auto& p = out.emplace<api::KeysParams>();
      p.terminal = r.text("terminal");
      p.keys = r.list("keys");
      break;
    }
    case Cmd::interrupt: {
      auto& p = out.emplace<api::InterruptParams>();
      p.terminal = r.text("terminal");
      p.timeout = r.seconds("timeout");
      break;
    }
    case Cmd::attach: {
      auto& a = out.emplace<AttachArgs>();
      a.terminal = r.text("terminal");
      a.observe = r.flag("observe");
      a.history = r.count("history");
      break;
    }
    case Cmd::read: {
      auto& a = out.emplace<ReadArgs>();
      a.terminal = r.text("terminal");
      a.lines = r.count("lines");
      break;
    }
    case Cmd::put: {
      auto& p = out.emplace<api::PutParams>();
      p.terminal = r.text("terminal");
      p.name = r.text("name");
      break;
    }
    case Cmd::exec: {
      auto& a = out.emplace<ExecArgs>();
      a.argv = r.list("argv");
      a.on = r.opt("on");
      a.cwd = r.opt("cwd");
      a.env = r.pairs("env");
      a.timeout = r.seconds("timeout");
      a.stdin = r.flag("stdin");
      break;
    }
    case Cmd::file:
      return file_command(m, styled, out);
    case Cmd::server:
      return server_command(m, styled, out);
    case Cmd::machine:
      return machine_command(m, styled, out);
    case Cmd::events:
      out.emplace<EventsArgs>(EventsArgs{
          .terminal = r.opt("terminal"), .children_of = r.opt("children_of"), .labels = r.pairs("labels")});
      break;
    case Cmd::update:
      out.emplace<UpdateArgs>(
          UpdateArgs{.from = r.opt("from"), .version = r.opt("version"), .force = r.flag("force")});
      break;
    case Cmd::connect:
      out.emplace<ConnectArgs>().session = r.opt("session");
      break;
    case Cmd::hold:
      out.emplace<HoldArgs>().socket = r.text("socket");
      break;
    case Cmd::templates:
    case Cmd::schema:
    case Cmd::serve:
      break;
  }
  if (r.missing()) return not_provided(*r.missing(), styled);
  return std::nullopt;
}

}  // namespace

std::expected<Cli, ParseError> extract(const Matches& m, bool styled) {
  std::expected<Cli, ParseError> result(std::in_place);
  result->json = m.json;
  if (m.levels.size() < 2) return result;
  const std::string_view name = m.levels[1].cmd->name;
  for (size_t k = 0; k < kWords.size(); ++k) {
    if (kWords[k] != name) continue;
    auto& command = result->command.emplace();
    command.cmd = static_cast<Cmd>(k);
    if (auto e = command_args(command.cmd, m, styled, command.args)) result = std::unexpected(std::move(*e));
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
