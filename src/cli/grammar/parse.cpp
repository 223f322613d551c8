// The matching of a command line against the declarations, word by word from the left, the way
// people expect of a command-line tool: options anywhere before a trailing list, "--" ending the
// options, values after "=" or in the next word.
#include <optional>

#include "base/utf8.hpp"
#include "cli/grammar/matches.hpp"
#include "cli/grammar/report.hpp"
#include "cli/grammar/values.hpp"

namespace zc::cli::grammar {
namespace {

// Walks the words once from the left and sorts each into an option, a subcommand or a positional,
// collecting values and use counts per command level. `match` builds a `Parser` and calls `run`,
// which feeds `step`; that hands words to `take_option` or `take_positional`, and both check the
// value before `record` stores it. The first error, help or version request ends the walk, so
// later words go unseen. Conflicts and required arguments are judged after the last word, as they
// depend on the whole line. An argument with neither a long nor a short name is a positional.
bool is_positional(const Arg& a) {
  return a.long_name.empty() && a.short_name == 0;
}

// A lone "-" does not count, so it can serve as an ordinary value or positional.
bool looks_like_option(std::string_view w) {
  return w.size() > 1 && w[0] == '-';
}

// `path` and `m.levels` grow together, one entry per command entered, so an index into one is
// valid in the other. `help_of` extends `path` alone, which works because its answer ends the
// parse.
struct Parser {
  std::span<const std::string> words;
  bool styled;
  Matches m;
  std::vector<const Command*> path;
  size_t next_positional = 0;  // among the positionals of the current command
  bool escaped = false;        // after "--": every word is a positional
  bool trailing = false;       // a trailing list has begun
  // Reset on entering a subcommand; `run` uses it to tell a bare command from one followed by
  // other words.
  size_t words_after_command = 0;

  const Command& cmd() const { return *path.back(); }

  Quoter q() const { return Quoter{styled}; }

  ParseError error(Failure f) const { return {ParseError::Kind::error, render(f, styled)}; }
  // The usage follows `path` as it stands now, so it describes the deepest command entered so far.
  ParseError error_with_usage(Failure f) const {
    f.usage = usage_line(path);
    return error(std::move(f));
  }

  // `k` drops only on positionals, because `&&` skips the decrement for options. With an option,
  // then A, then B declared, k = 1 passes the option, falls to 0 at A and returns B.
  const Arg* positional_at(size_t k) const {
    for (const Arg& a : cmd().args)
      if (is_positional(a) && k-- == 0) return &a;
    return nullptr;
  }
  const Arg* pending_positional() const { return positional_at(next_positional); }
  bool has_positionals() const { return positional_at(0) != nullptr; }
  // True when the next positional to fill is a trailing list that accepts a dash on its first
  // word. Unknown options are then taken as the start of that list.
  bool pending_takes_dashes() const {
    const Arg* a = pending_positional();
    return a && a->trailing && a->leading_dash;
  }

  // An option by its long name (or its one letter): the current command's own first, then the
  // global ones of the commands above it. Gives the level and the argument's index there.
  std::optional<std::pair<size_t, size_t>> find_option(std::string_view long_name, char short_name) const {
    // An empty long name means a search by letter. The test against 0 keeps a word such as "--=x",
    // whose name is empty, from matching options that have no letter.
    auto matches = [&](const Arg& a) {
      if (is_positional(a)) return false;
      return long_name.empty() ? a.short_name == short_name && short_name != 0 : a.long_name == long_name;
    };
    const size_t here = m.levels.size() - 1;
    for (size_t i = 0; i < cmd().args.size(); ++i)
      if (matches(cmd().args[i])) return std::pair{here, i};
    // Going from the top level down, the outermost global match wins, and it is recorded at the
    // level that declares it.
    for (size_t l = 0; l < here; ++l)
      for (size_t i = 0; i < path[l]->args.size(); ++i)
        if (path[l]->args[i].global && matches(path[l]->args[i])) return std::pair{l, i};
    return std::nullopt;
  }

  // Gives nothing when the value is acceptable. Paths may hold any bytes, and choice words skip
  // the UTF-8 test so that a bad one is answered with the list of possible values.
  std::optional<ParseError> check_value(const Arg& a, std::string_view value) const {
    if (a.check != Check::path && choices(a.check).empty() && !base::is_valid_utf8(value))
      return error_with_usage({.message = "invalid UTF-8 was detected in one or more arguments"});
    const auto why = refusal(a.check, value);
    if (!why) return std::nullopt;
    Failure f{.message = cat({"invalid value ", q().bad(value), " for ", q().name(display(a))})};
    // An empty reason marks a refused choice word, for which the possible values are listed
    // instead; other checks explain themselves in the text.
    if (!why->empty()) {
      f.message += cat({": ", *why});
    } else {
      f.context.push_back(cat({"[possible values: ", choice_list(a.check), "]"}));
      if (const auto near = closest(value, choices(a.check)); !near.empty())
        f.tips.push_back(cat({"a similar value exists: ", q().good(near)}));
    }
    return error(std::move(f));
  }

  // Every accepted argument passes through here, so `uses`, `values` and `first_at` stay in step.
  // Flags come without a value and raise the count alone.
  std::optional<ParseError> record(size_t level, size_t index, size_t at, std::optional<std::string> value) {
    Level& l = m.levels[level];
    const Arg& a = l.cmd->args[index];
    if (a.global) {
      // The global flag may be written at several depths; it only ever turns JSON on.
      m.json = true;
    } else if (a.take != Take::many && l.uses[index] > 0) {
      return error_with_usage(
          {.message = cat({"the argument ", q().name(display(a)), " cannot be used multiple times"})});
    }
    // Later uses keep the first position, which `check_conflicts` compares to name two arguments
    // in written order.
    if (l.uses[index]++ == 0) l.first_at[index] = at;
    if (value) l.values[index].push_back(std::move(*value));
    return std::nullopt;
  }

  // An option with its value written after "=" (`inline_value`) or in the next word.
  std::optional<ParseError> take_option(size_t level, size_t index,
                                        std::optional<std::string_view> inline_value, size_t& i) {
    const Arg& a = m.levels[level].cmd->args[index];
    // Saved before `i` may move on to the value's word, so the recorded position is that of the
    // option itself.
    const size_t at = i;
    if (a.take == Take::flag || a.take == Take::off) {
      if (inline_value)
        return error_with_usage(
            {.message = cat({"unexpected value ", q().bad(*inline_value), " for ", q().name(option_name(a)),
                             " found; no more were expected"})});
      return record(level, index, at, std::nullopt);
    }
    std::string value;
    if (inline_value) {
      // An inline value is taken as it stands, even when empty or starting with a dash: "--name="
      // gives an empty string to the check.
      value = std::string(*inline_value);
    } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
      // Advancing `i` consumes the value, so the loop in `run` does not read it again as a word of
      // its own.
      value = words[++i];
    } else {
      Failure f{.message = cat({"a value is required for ", q().name(display(a)), " but none was supplied"})};
      if (!choices(a.check).empty())
        f.context.push_back(cat({"[possible values: ", choice_list(a.check), "]"}));
      // The next word was passed over for its leading dash, so the tip shows the "=" form that
      // accepts it. A "--" gets no such tip.
      if (i + 1 < words.size() && words[i + 1] != "--")
        f.tips.push_back(cat({"to pass ", q().bad(words[i + 1]), " as the value, use ",
                              q().good(cat({option_name(a), "=", base::utf8_lossy(words[i + 1])}))}));
      return error(std::move(f));
    }
    if (auto e = check_value(a, value)) return e;
    return record(level, index, at, std::move(value));
  }

  // Stores the word under the positional now due, and fails when the command has none left.
  std::optional<ParseError> take_positional(std::string_view w, size_t at) {
    const Arg* a = pending_positional();
    if (!a) {
      return error_with_usage({.message = cat({"unexpected argument ", q().bad(w), " found"})});
    }
    if (auto e = check_value(*a, w)) return e;
    // `next_positional` counts positionals alone, while the level's vectors are indexed over all
    // arguments, so the index is taken from the pointer's place in the array.
    const size_t index = static_cast<size_t>(a - cmd().args.data());
    if (auto e = record(m.levels.size() - 1, index, at, std::string(w))) return e;
    // A list stays pending and takes further words, so a positional declared after it is never
    // reached.
    if (a->take != Take::many) ++next_positional;
    if (a->trailing) trailing = true;
    return std::nullopt;
  }

  // Suggests a near name from the current command's visible options and the global ones above it.
  // A one-letter option passes an empty `long_name` and skips that search; without a near name,
  // the tip is "--" if a positional is still open.
  ParseError unknown_option(std::string_view w, std::string_view long_name) const {
    Failure f{.message = cat({"unexpected argument ", q().bad(w), " found"})};
    if (!long_name.empty()) {
      std::vector<std::string_view> names;
      for (const Arg& a : cmd().args)
        if (!is_positional(a) && !a.hidden && !a.long_name.empty()) names.push_back(a.long_name);
      for (size_t l = 0; l + 1 < path.size(); ++l)
        for (const Arg& a : path[l]->args)
          if (a.global) names.push_back(a.long_name);
      if (const auto near = closest(long_name, names); !near.empty())
        f.tips.push_back(cat({"a similar argument exists: ", q().good(cat({"--", near}))}));
    }
    if (f.tips.empty() && pending_positional())
      f.tips.push_back(
          cat({"to pass ", q().bad(w), " as a value, use ", q().good(cat({"-- ", base::utf8_lossy(w)}))}));
    return error_with_usage(std::move(f));
  }

  // Help goes to standard output, which `styled` says nothing about: it is always plain.
  ParseError help(bool long_form) const {
    return {ParseError::Kind::help, help_page(path, long_form, false)};
  }

  // `help` in place of a subcommand: the help of the subcommand named by the words after it.
  ParseError help_of(size_t from) {
    // Each word leads one level deeper, so `help machine add` shows the page of `add`. Words that
    // look like options are passed over, and with no words left the current command's own page is
    // shown.
    for (size_t i = from; i < words.size(); ++i) {
      if (looks_like_option(words[i])) continue;
      const Command* found = nullptr;
      for (const Command& s : cmd().subs)
        if (s.name == words[i]) found = &s;
      if (!found) return unknown_subcommand(words[i]);
      path.push_back(found);
    }
    return help(true);
  }

  ParseError unknown_subcommand(std::string_view w) const {
    Failure f{.message = cat({"unrecognized subcommand ", q().bad(w)})};
    std::vector<std::string_view> names;
    for (const Command& s : cmd().subs)
      if (!s.hidden) names.push_back(s.name);
    if (const auto near = closest(w, names); !near.empty())
      f.tips.push_back(cat({"a similar subcommand exists: ", q().good(near)}));
    return error_with_usage(std::move(f));
  }

  // Looks for pairs within one level, since `conflicts` is resolved by id in that same level. The
  // first pair found ends the search.
  std::optional<ParseError> check_conflicts() const {
    for (size_t l = 0; l < m.levels.size(); ++l) {
      const Level& level = m.levels[l];
      for (size_t i = 0; i < level.cmd->args.size(); ++i) {
        const Arg& a = level.cmd->args[i];
        if (a.conflicts.empty() || level.uses[i] == 0) continue;
        const int j = level.index_of(a.conflicts);
        if (j < 0 || level.uses[j] == 0) continue;
        // Named in the order they were written; the usage shows what was given, less the later one.
        const size_t first = level.first_at[i] < level.first_at[j] ? i : static_cast<size_t>(j);
        const size_t second = first == i ? static_cast<size_t>(j) : i;
        // Cut to the level of the conflict, so the usage names that command rather than a
        // subcommand entered later.
        const std::span<const Command* const> here(path.data(), l + 1);
        std::string usage = command_name(here);
        // Options come in the first pass and positionals in the second, whatever their declared
        // order.
        for (int pass = 0; pass < 2; ++pass)
          for (size_t k = 0; k < level.cmd->args.size(); ++k) {
            const Arg& b = level.cmd->args[k];
            if (is_positional(b) != (pass == 1) || k == second) continue;
            // Besides what was given, the usage shows arguments that are required without
            // condition, so the line suggested is not short of them.
            if (level.uses[k] > 0 || (b.required && b.required_unless.empty()))
              usage += cat({" ", given_display(b)});
          }
        return error(
            {.message = cat({"the argument ", q().name(given_display(level.cmd->args[first])),
                             " cannot be used with ", q().name(given_display(level.cmd->args[second]))}),
             .usage = usage});
      }
    }
    return std::nullopt;
  }

  // Checks the deepest level, the command that would run, and reports all its missing arguments
  // together rather than one at a time.
  std::optional<ParseError> check_required() const {
    const Level& level = m.levels.back();
    auto needed = [&](size_t i) {
      const Arg& a = level.cmd->args[i];
      if (!a.required) return false;
      if (a.required_unless.empty()) return true;
      const int other = level.index_of(a.required_unless);
      // An alternative that the command does not declare cannot lift the requirement.
      return other < 0 || level.uses[other] == 0;
    };
    Failure f{.message = "the following required arguments were not provided:"};
    std::string usage = command_name(path);
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < level.cmd->args.size(); ++i) {
        const Arg& a = level.cmd->args[i];
        if (is_positional(a) != (pass == 1) || !needed(i)) continue;
        const std::string shown_as = given_display(a);
        // The usage lists needed arguments whether given or not, while the context below lists the
        // missing ones. With A given and B absent, the usage shows both and the report names B.
        usage += cat({" ", shown_as});
        if (level.uses[i] == 0) f.context.push_back(shown_as);
      }
    if (f.context.empty()) return std::nullopt;
    f.usage = usage;
    return error(std::move(f));
  }

  // Handles the word at `i`, and moves `i` forward when an option takes the next word as its
  // value. The order of the tests decides what a word means.
  std::optional<ParseError> step(size_t& i) {
    const std::string_view w = words[i];
    ++words_after_command;
    // Must come before the test for "--": once a trailing list has begun, or after a first "--",
    // another "--" is itself a value.
    if (escaped || trailing) return take_positional(w, i);
    if (w == "--") {
      escaped = true;
      return std::nullopt;
    }
    if (w.starts_with("--")) {
      const std::string_view body = w.substr(2);
      // The split is at the first "=", so "--label=a=b" gives the name "label" and the value
      // "a=b". Without one, `substr` takes the whole body.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      std::optional<std::string_view> inline_value;
      if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
      // Declared options are tried before the built-in help and version, so a command may declare
      // either name for itself.
      if (const auto found = find_option(name, 0))
        return take_option(found->first, found->second, inline_value, i);
      const bool is_help = name == "help";
      const bool is_version = name == "version" && path.size() == 1;
      if (is_help || is_version) {
        if (inline_value)
          return error_with_usage(
              {.message = cat({"unexpected value ", q().bad(*inline_value), " for ",
                               q().name(cat({"--", name})), " found; no more were expected"})});
        if (is_help) return help(true);
        return ParseError{ParseError::Kind::version, std::string(kVersionLine)};
      }
      // Reached after the known options have been tried, so a recognised option before the list is
      // still read as an option.
      if (pending_takes_dashes()) return take_positional(w, i);
      return unknown_option(w, name);
    }
    if (looks_like_option(w)) {
      // One or more one-letter flags written together.
      for (size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (const auto found = find_option({}, c)) {
          const Arg& a = m.levels[found->first].cmd->args[found->second];
          if (a.take == Take::flag || a.take == Take::off) {
            if (auto e = record(found->first, found->second, i, std::nullopt)) return e;
            continue;
          }
          std::optional<std::string_view> rest;
          // The rest of the word is the value, with one leading "=" dropped: "-n5" and "-n=5" both
          // give "5". A letter at the end of the word leaves `rest` unset, and the value comes
          // from the next word.
          if (k + 1 < w.size()) rest = w.substr(w[k + 1] == '=' ? k + 2 : k + 1);
          return take_option(found->first, found->second, rest, i);
        }
        if (c == 'h') return help(false);
        if (c == 'V' && path.size() == 1)
          return ParseError{ParseError::Kind::version, std::string(kVersionLine)};
        // Limited to the first letter: further on, earlier letters of this word have already been
        // recorded as flags, and the whole word can no longer become a value.
        if (k == 1 && pending_takes_dashes()) return take_positional(w, i);
        return unknown_option(std::string("-") + c, {});
      }
      return std::nullopt;
    }
    // Subcommand names are tried before positionals, so a value spelled like a subcommand, or like
    // "help", has to follow "--". An unmatched word is an error here if the command has no
    // positionals at all.
    if (!cmd().subs.empty()) {
      if (w == "help") return help_of(i + 1);
      for (const Command& s : cmd().subs)
        if (s.name == w) {
          path.push_back(&s);
          m.levels.emplace_back(s);
          // The new command fills its positionals from its first one. `escaped` and `trailing`
          // need no reset, as either would have ended this step before a subcommand could be
          // matched.
          next_positional = 0;
          words_after_command = 0;
          return std::nullopt;
        }
      if (!has_positionals()) return unknown_subcommand(w);
    }
    return take_positional(w, i);
  }

  std::optional<ParseError> run() {
    path.push_back(&root());
    m.levels.emplace_back(root());
    // Starts at 1 to skip the program name; an empty span leaves the loop unentered and is treated
    // as a bare command.
    for (size_t i = 1; i < words.size(); ++i) {
      if (auto e = step(i)) return e;
    }
    if (cmd().needs_sub) {
      // Alone, such a command shows what it offers; as a usage error, since nothing was run.
      if (words_after_command == 0)
        return ParseError{ParseError::Kind::error, help_page(path, false, styled)};
      Failure f{.message = "a subcommand is required but one was not provided"};
      std::string list;
      for (const Command& s : cmd().subs)
        if (!s.hidden) list += (list.empty() ? "" : ", ") + std::string(s.name);
      f.context.push_back(cat({"[subcommands: ", list, "]"}));
      return error_with_usage(std::move(f));
    }
    // Conflicts come first, so a line with both problems is reported for its conflict.
    if (auto e = check_conflicts()) return e;
    return check_required();
  }
};

}  // namespace

// Callers must test for -1 before indexing, as an id the command does not declare gives no
// position.
int Level::index_of(std::string_view id) const {
  for (size_t i = 0; i < cmd->args.size(); ++i)
    if (cmd->args[i].id == id) return static_cast<int>(i);
  return -1;
}

std::optional<ParseError> match(std::span<const std::string> args, bool styled, Matches& out) {
  Parser p{.words = args, .styled = styled};
  auto e = p.run();
  // Moved out on failure too, so after an error `out` holds what had been matched up to that
  // point.
  out = std::move(p.m);
  return e;
}

}  // namespace zc::cli::grammar
