// From the parser's matches to the records the dispatcher runs: each field read by its argument id,
// in the record's order, the first value missing being the error.
#include <array>

#include "cli/grammar/matches.hpp"
#include "cli/grammar/report.hpp"
#include "cli/grammar/values.hpp"

namespace zc::cli::grammar {
namespace {

// The subcommand words in the order of `Cmd`.
constexpr std::array<std::string_view, kCommandCount> kWords{
    "run",  "ls",   "get",  "kill", "rm",      "label",  "keep",      "send",   "wait",    "keys",    "interrupt", "attach",
    "read", "put",  "exec", "file", "server",  "machine", "events",   "templates", "update", "schema", "connect",  "serve",
    "hold",
};

// Reads one level's values by id. The first required value found missing is remembered; the
// fields read after it are still filled, and the caller reports that one.
class Reader {
 public:
  explicit Reader(const Level& level) : level_(level) {}

  const std::optional<std::string>& missing() const { return missing_; }

  std::string text(std::string_view id) {
    if (const auto* v = last(id)) return *v;
    if (const Arg* a = arg(id); a && a->fallback) return a->fallback;
    if (!missing_) missing_ = std::string(id);
    return {};
  }
  OptText opt(std::string_view id) {
    if (const auto* v = last(id)) return *v;
    if (const Arg* a = arg(id); a && a->fallback) return std::string(a->fallback);
    return std::nullopt;
  }
  // A flag: true when given; a negative flag: false when given.
  bool flag(std::string_view id) {
    const int i = level_.index_of(id);
    if (i < 0) {
      if (!missing_) missing_ = std::string(id);
      return false;
    }
    const bool given = level_.uses[i] > 0;
    return level_.cmd->args[i].take == Take::off ? !given : given;
  }
  std::vector<std::string> list(std::string_view id) {
    const int i = level_.index_of(id);
    if (i < 0) return {};
    return level_.values[i];
  }
  Pairs pairs(std::string_view id) {
    Pairs out;
    for (const auto& v : list(id))
      if (auto p = parse_label(v)) out.push_back(std::move(*p));
    return out;
  }
  std::optional<double> seconds(std::string_view id) {
    const auto t = opt(id);
    if (!t) return std::nullopt;
    const auto v = parse_seconds(*t);
    return v ? std::optional(*v) : std::nullopt;
  }
  std::optional<uint64_t> opt_count(std::string_view id) {
    const auto t = opt(id);
    if (!t) return std::nullopt;
    const auto v = parse_count(*t);
    return v ? std::optional(*v) : std::nullopt;
  }
  uint64_t count(std::string_view id) {
    if (const auto v = opt_count(id)) return *v;
    if (!missing_) missing_ = std::string(id);
    return 0;
  }
  template <class E>
  std::optional<E> choice(std::string_view id) {
    const auto t = opt(id);
    if (!t) return std::nullopt;
    const auto words = choices(arg(id)->check);
    for (size_t k = 0; k < words.size(); ++k)
      if (words[k] == *t) return static_cast<E>(k);
    return std::nullopt;
  }

 private:
  const Arg* arg(std::string_view id) const {
    const int i = level_.index_of(id);
    return i < 0 ? nullptr : &level_.cmd->args[i];
  }
  const std::string* last(std::string_view id) const {
    const int i = level_.index_of(id);
    if (i < 0 || level_.values[i].empty()) return nullptr;
    return &level_.values[i].back();
  }

  const Level& level_;
  std::optional<std::string> missing_;
};

ParseError failure(std::string message, bool styled) {
  // Completed against the top level, so it reads like the parser's own reports.
  const Command* top = &root();
  return {ParseError::Kind::error,
          render({.message = std::move(message), .usage = usage_line(std::span(&top, 1))}, styled)};
}

ParseError not_provided(const std::string& id, bool styled) {
  return failure("the following required argument was not provided: " + id, styled);
}

api::FileAt file_at(Reader& r) {
  api::FileAt at;
  at.path = r.text("path");
  at.on = r.opt("on");
  at.cwd = r.opt("cwd");
  return at;
}

// A nested command's word, or the error of a missing or unknown one.
std::expected<std::string_view, ParseError> nested_word(const Matches& m, size_t depth,
                                                        std::span<const std::string_view> words, bool styled) {
  if (m.levels.size() <= depth) return std::unexpected(failure("a subcommand is required but one was not provided", styled));
  const std::string_view name = m.levels[depth].cmd->name;
  for (const auto w : words)
    if (w == name) return w;
  return std::unexpected(failure("the subcommand '" + std::string(name) + "' wasn't recognized", styled));
}

std::expected<Args, ParseError> file_command(const Matches& m, bool styled) {
  constexpr std::string_view kFileWords[] = {"read", "write", "edit"};
  const auto word = nested_word(m, 2, kFileWords, styled);
  if (!word) return std::unexpected(word.error());
  Reader r(m.levels[2]);
  FileCommand out;
  if (*word == "read") {
    api::FileReadParams p;
    p.at = file_at(r);
    if (const auto v = r.opt_count("offset")) p.offset = *v;
    if (const auto v = r.opt_count("limit")) p.limit = *v;
    out = std::move(p);
  } else if (*word == "write") {
    api::FileWriteParams p;
    p.at = file_at(r);
    out = std::move(p);
  } else {
    FileEditArgs p;
    p.at = file_at(r);
    p.old_texts = r.list("old");
    p.new_texts = r.list("new");
    out = std::move(p);
  }
  if (r.missing()) return std::unexpected(not_provided(*r.missing(), styled));
  return Args(std::move(out));
}

std::expected<Args, ParseError> server_command(const Matches& m, bool styled) {
  constexpr std::string_view kServerWords[] = {"start", "stop", "status", "restart"};
  const auto word = nested_word(m, 2, kServerWords, styled);
  if (!word) return std::unexpected(word.error());
  for (size_t k = 0; k < std::size(kServerWords); ++k)
    if (kServerWords[k] == *word) return Args(static_cast<ServerCommand>(k));
  return std::unexpected(failure("the subcommand '" + std::string(*word) + "' wasn't recognized", styled));
}

std::expected<Args, ParseError> machine_command(const Matches& m, bool styled) {
  constexpr std::string_view kMachineWords[] = {"add", "ls", "login", "update", "rename", "rm"};
  const auto word = nested_word(m, 2, kMachineWords, styled);
  if (!word) return std::unexpected(word.error());
  Reader r(m.levels[2]);
  MachineCommand out;
  if (*word == "add") {
    api::MachineAddParams p;
    p.target = r.opt("target");
    p.via = r.opt("via");
    p.temporary = r.flag("temporary");
    p.install = r.flag("install");
    p.name = r.opt("name");
    p.session = r.opt("session");
    out = std::move(p);
  } else if (*word == "ls") {
    out = MachineLs{};
  } else if (*word == "rename") {
    api::MachineRenameParams p;
    p.machine = r.text("machine");
    if (!r.missing()) p.new_name = r.text("new_name");
    out = std::move(p);
  } else {
    api::MachineParams p{.machine = r.text("machine")};
    if (*word == "login") out = MachineLogin{p};
    else if (*word == "update") out = MachineUpdate{p};
    else out = MachineRm{p};
  }
  if (r.missing()) return std::unexpected(not_provided(*r.missing(), styled));
  return Args(std::move(out));
}

std::expected<Args, ParseError> command_args(Cmd cmd, const Matches& m, bool styled) {
  Reader r(m.levels[1]);
  Args out;
  switch (cmd) {
    case Cmd::run: {
      RunArgs a;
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
      out = std::move(a);
      break;
    }
    case Cmd::ls: out = ListArgs{.all = r.flag("all"), .labels = r.pairs("labels")}; break;
    case Cmd::get:
    case Cmd::kill:
    case Cmd::rm: out = TerminalArgs{.terminal = r.text("terminal")}; break;
    case Cmd::label: out = LabelArgs{.terminal = r.text("terminal"), .labels = r.pairs("labels")}; break;
    case Cmd::keep: out = KeepArgs{.terminal = r.text("terminal"), .keep = r.flag("keep")}; break;
    case Cmd::send: {
      api::SendParams p;
      p.terminal = r.text("terminal");
      p.text = r.text("text");
      p.force = r.flag("force");
      p.only_if = r.choice<api::IdleOrWorking>("only_if");
      p.wait = r.flag("wait");
      p.timeout = r.seconds("timeout");
      out = std::move(p);
      break;
    }
    case Cmd::wait: {
      api::WaitParams p;
      p.terminal = r.opt("terminal");
      p.children = r.choice<api::Children>("children");
      p.output = r.opt("output");
      p.timeout = r.seconds("timeout");
      out = std::move(p);
      break;
    }
    case Cmd::keys: {
      api::KeysParams p;
      p.terminal = r.text("terminal");
      p.keys = r.list("keys");
      out = std::move(p);
      break;
    }
    case Cmd::interrupt: {
      api::InterruptParams p;
      p.terminal = r.text("terminal");
      p.timeout = r.seconds("timeout");
      out = std::move(p);
      break;
    }
    case Cmd::attach: {
      AttachArgs a;
      a.terminal = r.text("terminal");
      a.observe = r.flag("observe");
      a.history = r.count("history");
      out = std::move(a);
      break;
    }
    case Cmd::read: {
      ReadArgs a;
      a.terminal = r.text("terminal");
      a.lines = r.count("lines");
      out = std::move(a);
      break;
    }
    case Cmd::put: {
      api::PutParams p;
      p.terminal = r.text("terminal");
      p.name = r.text("name");
      out = std::move(p);
      break;
    }
    case Cmd::exec: {
      ExecArgs a;
      a.argv = r.list("argv");
      a.on = r.opt("on");
      a.cwd = r.opt("cwd");
      a.env = r.pairs("env");
      a.timeout = r.seconds("timeout");
      a.stdin = r.flag("stdin");
      out = std::move(a);
      break;
    }
    case Cmd::file: return file_command(m, styled);
    case Cmd::server: return server_command(m, styled);
    case Cmd::machine: return machine_command(m, styled);
    case Cmd::events:
      out = EventsArgs{.terminal = r.opt("terminal"), .children_of = r.opt("children_of"), .labels = r.pairs("labels")};
      break;
    case Cmd::update: out = UpdateArgs{.from = r.opt("from"), .version = r.opt("version"), .force = r.flag("force")}; break;
    case Cmd::connect: out = ConnectArgs{.session = r.opt("session")}; break;
    case Cmd::hold: out = HoldArgs{.socket = r.text("socket")}; break;
    case Cmd::templates:
    case Cmd::schema:
    case Cmd::serve: break;
  }
  if (r.missing()) return std::unexpected(not_provided(*r.missing(), styled));
  return out;
}

}  // namespace

std::expected<Cli, ParseError> extract(const Matches& m, bool styled) {
  Cli cli{.json = m.json};
  if (m.levels.size() < 2) return cli;
  const std::string_view name = m.levels[1].cmd->name;
  for (size_t k = 0; k < kWords.size(); ++k) {
    if (kWords[k] != name) continue;
    const Cmd cmd = static_cast<Cmd>(k);
    auto args = command_args(cmd, m, styled);
    if (!args) return std::unexpected(std::move(args.error()));
    cli.command = CliCommand{.cmd = cmd, .args = std::move(*args)};
    return cli;
  }
  // A subcommand of no known name leaves the command absent.
  return cli;
}

}  // namespace zc::cli::grammar
