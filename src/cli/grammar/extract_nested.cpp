// The readers of the nested commands' records: file, server and machine.
#include "cli/grammar/extract.hpp"
#include "cli/grammar/reader.hpp"
#include "cli/grammar/report.hpp"

namespace zc::cli::grammar {
namespace {

// Turns the matches of a nested command line into the typed record held in `out`, one function per
// command group: file, server and machine. Each function first has its subcommand word checked
// against a fixed list, then emplaces the matching alternative and reads its fields from level 2
// of the matches through a `Reader`. Absent required values are asked for once, after the reads,
// so an error can come back while `out` already holds a partly filled record. The reader here
// gathers the location fields that the file subcommands share.
api::FileAt file_at(Reader& r) {
  api::FileAt at;
  at.path = r.text("path");
  at.on = r.opt("on");
  at.cwd = r.opt("cwd");
  return at;
}

// A nested command's word, or the error of a missing or unknown one.
std::expected<std::string_view, ParseError> nested_word(const Matches& m, size_t depth,
                                                        std::span<const std::string_view> words,
                                                        bool styled) {
  // Level 0 is the top level and level 1 the group, so for `zc file read` the word sits at depth
  // 2. This test must come before the indexing below, as `zc file` alone yields just two levels.
  if (m.levels.size() <= depth)
    return std::unexpected(failure("a subcommand is required but one was not provided", styled));
  const std::string_view name = m.levels[depth].cmd->name;
  for (const auto w : words)
    if (w == name) return w;
  return std::unexpected(failure("the subcommand '" + std::string(name) + "' wasn't recognized", styled));
}

}  // namespace

std::optional<ParseError> file_command(const Matches& m, bool styled, Args& out) {
  constexpr std::string_view kFileWords[] = {"read", "write", "edit"};
  const auto word = nested_word(m, 2, kFileWords, styled);
  if (!word) return word.error();
  Reader r(m.levels[2]);
  auto& file = out.emplace<FileCommand>();
  if (*word == "read") {
    auto& p = file.emplace<api::FileReadParams>();
    p.at = file_at(r);
    // Assigned only when the option was given, so an absent offset or limit leaves the record's
    // own default in place.
    if (const auto v = r.opt_count("offset")) p.offset = *v;
    if (const auto v = r.opt_count("limit")) p.limit = *v;
  } else if (*word == "write") {
    file.emplace<api::FileWriteParams>().at = file_at(r);
  } else {
    // This last branch stands for "edit": a word added to `kFileWords` without a branch of its own
    // would be read as an edit.
    auto& p = file.emplace<FileEditArgs>();
    p.at = file_at(r);
    p.old_texts = r.list("old");
    p.new_texts = r.list("new");
  }
  if (r.missing()) return not_provided(*r.missing(), styled);
  return std::nullopt;
}

std::optional<ParseError> server_command(const Matches& m, bool styled, Args& out) {
  constexpr std::string_view kServerWords[] = {"start", "stop", "status", "restart"};
  const auto word = nested_word(m, 2, kServerWords, styled);
  if (!word) return word.error();
  for (size_t k = 0; k < std::size(kServerWords); ++k)
    if (kServerWords[k] == *word) {
      // The position in `kServerWords` becomes the enum value, so the list must keep the order of
      // the enumerators: "status" at index 2 becomes the `ServerCommand` whose value is 2.
      out.emplace<ServerCommand>(static_cast<ServerCommand>(k));
      return std::nullopt;
    }
  return failure("the subcommand '" + std::string(*word) + "' wasn't recognized", styled);
}

std::optional<ParseError> machine_command(const Matches& m, bool styled, Args& out) {
  constexpr std::string_view kMachineWords[] = {"add", "ls", "login", "update", "rename", "rm"};
  const auto word = nested_word(m, 2, kMachineWords, styled);
  if (!word) return word.error();
  Reader r(m.levels[2]);
  auto& machine = out.emplace<MachineCommand>();
  if (*word == "add") {
    auto& p = machine.emplace<api::MachineAddParams>();
    p.target = r.opt("target");
    p.via = r.opt("via");
    p.temporary = r.flag("temporary");
    p.install = r.flag("install");
    p.name = r.opt("name");
    p.session = r.opt("session");
  } else if (*word == "ls") {
    machine.emplace<MachineLs>();
  } else if (*word == "rename") {
    auto& p = machine.emplace<api::MachineRenameParams>();
    p.machine = r.text("machine");
    // With the machine missing, the second read is skipped and the error below is about the
    // machine.
    if (!r.missing()) p.new_name = r.text("new_name");
  } else if (*word == "login") {
    machine.emplace<MachineLogin>().params.machine = r.text("machine");
  } else if (*word == "update") {
    machine.emplace<MachineUpdate>().params.machine = r.text("machine");
  } else {
    machine.emplace<MachineRm>().params.machine = r.text("machine");
  }
  if (r.missing()) return not_provided(*r.missing(), styled);
  return std::nullopt;
}

}  // namespace zc::cli::grammar
