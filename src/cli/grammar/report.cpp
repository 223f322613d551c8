/*
 * Lays out the texts the command line prints about its own grammar: error reports, usage lines and
 * help pages. Everything is derived from the `Command` and `Arg` declarations, so a change in the
 * table shows up here without further edits. `help_page` collects rows for its sections and
 * `write_section` aligns them, while `render` puts a `Failure` together from parts that are
 * already worded. Styling goes through `Styler`, which returns plain text when switched off, so
 * both forms share the same code.
 */
#include "cli/grammar/report.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/grammar/values.hpp"

namespace zc::cli::grammar {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldUnderline = "\x1b[1m\x1b[4m";
constexpr std::string_view kRed = "\x1b[1m\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

struct Styler {
  bool on;
  // The closing reset ends all styles at once, so a styled text placed inside another would end
  // the outer style early. Callers therefore style pieces side by side.
  std::string operator()(std::string_view style, std::string_view text) const {
    if (!on) return std::string(text);
    std::string out(style);
    out += text;
    out += kReset;
    return out;
  }
};

// An argument with neither a long name nor a letter is positional; there is no separate mark for
// it in the table.
bool positional(const Arg& a) {
  return a.long_name.empty() && a.short_name == 0;
}

// Required whatever else is given (an argument required unless another is given is not).
bool always_required(const Arg& a) {
  // `target` of `machine add` is required unless `via` is given, so this is false for it and usage
  // shows `[TARGET]`.
  return a.required && a.required_unless.empty();
}

std::string value_part(const Arg& a) {
  if (a.value_name.empty()) return {};
  return "<" + std::string(a.value_name) + ">";
}

// `exec` shows `<ARGV>...` because its argument is required, `run` shows `[ARGV]...`.
std::string positional_display(const Arg& a, bool required) {
  std::string out = required ? "<" + std::string(a.value_name) + ">" : "[" + std::string(a.value_name) + "]";
  if (a.take == Take::many) out += "...";
  return out;
}

// The help text of an argument with what the reader needs besides it: the default, the choices.
std::string help_text(const Arg& a, bool long_form) {
  // The long help replaces the short one rather than following it, so it has to repeat whatever
  // matters from there.
  std::string out(long_form && !a.long_help.empty() ? a.long_help : a.help);
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += long_form && !a.long_help.empty() ? "\n\n" : " ";
    out += part;
  };
  if (a.fallback && a.show_fallback) add("[default: " + std::string(a.fallback) + "]");
  if (!choices(a.check).empty()) add(cat({"[possible values: ", choice_list(a.check), "]"}));
  return out;
}

struct Row {
  std::string left;  // unstyled
  std::string styled_left;
  std::string help;
};

void write_section(std::string& out, std::string_view heading, const std::vector<Row>& rows, bool long_form,
                   const Styler& style) {
  if (rows.empty()) return;
  out += "\n";
  out += style(kBoldUnderline, heading);
  out += "\n";
  // Widths come from the unstyled text, since the escape sequences in `styled_left` take up bytes
  // but no columns. With a widest entry of 14, `-h, --help` (10) is followed by 14 - 10 + 2 = 6
  // spaces.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    out += "  ";
    out += r.styled_left;
    if (long_form) {
      // Each help on lines of its own under the argument, a blank line between arguments.
      out += "\n";
      // Splits the help at line breaks. For "a\n\nb" the starts are 0, 2 and 3, and the empty
      // middle line is written without indentation; the next start, 5, is past the size of 4 and
      // ends the loop.
      size_t start = 0;
      while (start <= r.help.size() && !r.help.empty()) {
        const size_t end = std::min(r.help.find('\n', start), r.help.size());
        const std::string_view line = std::string_view(r.help).substr(start, end - start);
        if (!line.empty()) out += "          " + std::string(line);
        out += "\n";
        start = end + 1;
      }
      if (i + 1 < rows.size()) out += "\n";
    } else {
      if (!r.help.empty()) {
        out += std::string(width - r.left.size() + 2, ' ');
        out += r.help;
      }
      out += "\n";
    }
  }
}

// Letters compared without case: a word typed in capitals is still a near miss.
size_t edit_distance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  };
  // One row of the distance table is kept and overwritten for each letter of `a`; `row[j]` is the
  // cost of turning the letters of `a` seen so far into the first `j` of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three costs are dropping a letter, adding one, and replacing or keeping one. `diag`
      // holds the previous row's value at `j - 1`, which has already been overwritten in `row`.
      // "rn" against "run" ends at 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string quoted(bool styled, std::string_view style, std::string_view w) {
  return "'" + Styler{styled}(style, w) + "'";
}

}  // namespace

// The sizes are added up first so that the result is allocated once.
std::string cat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto p : parts) out += p;
  return out;
}

// The word comes from the user and may not be valid UTF-8, so it is converted before it is quoted.
std::string Quoter::bad(std::string_view w) const {
  return quoted(styled, kYellow, base::utf8_lossy(w));
}
std::string Quoter::name(std::string_view w) const {
  return quoted(styled, kBold, w);
}
std::string Quoter::good(std::string_view w) const {
  return quoted(styled, kGreen, w);
}

std::string render(const Failure& f, bool styled) {
  const Styler style{styled};
  // The message goes in unstyled, which leaves the colors that a `Quoter` put around single words
  // intact.
  std::string out = style(kRed, "error:") + " " + f.message + "\n";
  for (const auto& line : f.context) out += "  " + style(kGreen, line) + "\n";
  if (!f.tips.empty()) {
    out += "\n";
    for (const auto& tip : f.tips) out += "  " + style(kGreen, "tip:") + " " + tip + "\n";
  }
  if (!f.usage.empty()) out += "\n" + style(kBoldUnderline, "Usage:") + " " + style(kBold, f.usage) + "\n";
  out += "\nFor more information, try '" + style(kBold, "--help") + "'.\n";
  return out;
}

std::string command_name(Path path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string display(const Arg& a) {
  if (positional(a)) return positional_display(a, always_required(a));
  std::string out = option_name(a);
  if (!a.value_name.empty()) out += " " + value_part(a);
  return out;
}

// `target` of `machine add` appears as `<TARGET>` here but as `[TARGET]` in `display`, because a
// message about a needed argument should not show it as optional.
std::string given_display(const Arg& a) {
  if (positional(a)) return positional_display(a, true);
  return display(a);
}

std::string option_name(const Arg& a) {
  if (!a.long_name.empty()) return "--" + std::string(a.long_name);
  return std::string("-") + a.short_name;
}

// The path must not be empty. For `file edit` the result is `zc file edit [OPTIONS] --old <OLD>
// --new <NEW> <PATH>`: required options come before positionals, whatever their order in the
// table.
std::string usage_line(Path path) {
  const Command& c = *path.back();
  std::string out = command_name(path) + " [OPTIONS]";
  for (const Arg& a : c.args)
    if (!positional(a) && always_required(a) && !a.hidden) out += " " + display(a);
  for (const Arg& a : c.args)
    if (positional(a) && !a.hidden) out += " " + display(a);
  if (!c.subs.empty()) out += c.needs_sub ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help_page(Path path, bool long_form, bool styled) {
  const Styler style{styled};
  const Command& c = *path.back();
  // Without any long help, `--help` falls back to the compact layout of `-h`, and the row for
  // `--help` does not promise more.
  const bool has_long =
      std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.long_help.empty(); });
  long_form = long_form && has_long;
  std::string out;
  if (!c.about.empty()) out += std::string(c.about) + "\n\n";
  out += style(kBoldUnderline, "Usage:") + " " + style(kBold, usage_line(path)) + "\n";

  std::vector<Row> commands;
  for (const Command& s : c.subs)
    if (!s.hidden) commands.push_back({std::string(s.name), style(kBold, s.name), std::string(s.about)});
  if (!c.subs.empty())
    commands.push_back(
        {"help", style(kBold, "help"), "Print this message or the help of the given subcommand(s)"});
  write_section(out, "Commands:", commands, false, style);

  std::vector<Row> arguments;
  for (const Arg& a : c.args)
    if (positional(a) && !a.hidden) {
      const std::string left = positional_display(a, always_required(a));
      arguments.push_back({left, style(kBold, left), help_text(a, long_form)});
    }
  write_section(out, "Arguments:", arguments, long_form, style);

  std::vector<Row> options;
  auto add_option = [&](const Arg& a) {
    // Four spaces take the place of "-i, ", so long names line up whether or not there is a
    // letter. The plain and the styled text must be built in step, as the first one sets the
    // column width.
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    std::string styled_left = a.short_name ? style(kBold, std::string("-") + a.short_name) + ", " : "    ";
    const std::string name = "--" + std::string(a.long_name);
    left += name;
    styled_left += style(kBold, name);
    if (!a.value_name.empty()) {
      left += " " + value_part(a);
      styled_left += " " + value_part(a);
    }
    options.push_back({left, styled_left, help_text(a, long_form)});
  };
  for (const Arg& a : c.args)
    if (!positional(a) && !a.hidden) add_option(a);
  // The top level's global options are shown on every command below it.
  for (size_t i = 0; i + 1 < path.size(); ++i)
    for (const Arg& a : path[i]->args)
      if (a.global && !a.hidden) add_option(a);
  options.push_back({"-h, --help", style(kBold, "-h") + ", " + style(kBold, "--help"),
                     long_form  ? "Print help (see a summary with '-h')"
                     : has_long ? "Print help (see more with '--help')"
                                : "Print help"});
  // Only the top level, a path of one command, lists `--version`; `update` has an option of that
  // name with another meaning.
  if (path.size() == 1)
    options.push_back(
        {"-V, --version", style(kBold, "-V") + ", " + style(kBold, "--version"), "Print version"});
  write_section(out, "Options:", options, long_form, style);
  return out;
}

// Returns an empty view when nothing is close enough. An exact match is skipped, as it would be no
// correction, but "LS" still finds "ls" at distance 0. "rn" finds "run" (1 * 2 < 3), while "rx"
// does not find "rm" (1 * 2 >= 2).
std::string_view closest(std::string_view word, std::span<const std::string_view> candidates) {
  std::string_view best;
  size_t best_distance = 0;
  for (const auto c : candidates) {
    const size_t d = edit_distance(word, c);
    // Close enough: a slip of one or two letters, never most of the word.
    if (word == c || d > 2 || d * 2 >= std::max(word.size(), c.size())) continue;
    // The strict comparison keeps the earlier candidate on a tie, so the order of the candidates
    // matters.
    if (best.empty() || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace zc::cli::grammar
