/*
 * Builds the `terminal.run` request from the parsed arguments and the caller's surroundings. The
 * command first gets the folder from run_cwd and the display variables from capture_environment,
 * then run_request merges them with the typed params, and to_value makes the JSON to send. Nothing
 * here contacts the core.
 */
#include "cli/run/request.hpp"

#include "base/utf8.hpp"
#include "cli/input/fields.hpp"
#include "cli/input/params.hpp"
#include "platform/environment.hpp"

namespace zc::cli {

std::optional<std::string> current_dir() {
  const auto cwd = platform::working_dir_bytes();
  if (!cwd) return std::nullopt;
  const auto pwd = platform::env_value("PWD");
  // Without a usable PWD the process's own folder is the answer, with invalid bytes replaced.
  if (!pwd || !base::is_valid_utf8(*pwd)) return base::utf8_lossy(*cwd);
  // Canonical forms are normalised, so comparing the texts compares component by component.
  const auto pwd_real = platform::canonical_path(*pwd);
  const auto cwd_real = platform::canonical_path(*cwd);
  if (pwd_real.has_value() == cwd_real.has_value() && pwd_real == cwd_real) return *pwd;
  return base::utf8_lossy(*cwd);
}

// A base of "/" gains no second slash: "/" and "b" give "/b". Parts such as ".." are kept as
// written.
std::string join_path(std::string_view base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

std::optional<std::string> resolve_path(const std::optional<std::string>& path) {
  auto base = current_dir();
  if (!path) return base;
  // With no current folder to join onto, the path goes out as typed and may still be relative.
  if (!base) return path;
  return base::utf8_lossy(join_path(*base, *path));
}

bool is_terminal_variable(std::string_view name) {
  return name == "TERM" || name == "COLORTERM" || name == "TERM_PROGRAM" || name == "TERM_PROGRAM_VERSION";
}

api::TextMap terminal_variables(std::span<const std::pair<std::string, std::string>> entries) {
  api::TextMap out;
  for (const auto& [name, value] : entries)
    if (is_terminal_variable(name)) out.insert_or_assign(name, base::utf8_lossy(value));
  return out;
}

api::TextMap capture_environment() {
  return terminal_variables(platform::environment_entries());
}

namespace {

bool is_shell_sign(char32_t c) {
  constexpr std::u32string_view kSigns = U";|&<>$*?(){}~'\"`";
  return kSigns.find(c) != std::u32string_view::npos;
}

// Decodes whole characters so that Unicode white space counts too; broken sequences are skipped
// and never match.
bool wants_shell(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    const base::Utf8Step st = base::utf8_step(word, i);
    if (st.status == base::Utf8Step::valid && (base::is_white_space(st.cp) || is_shell_sign(st.cp))) return true;
    i += st.len;
  }
  return false;
}

}  // namespace

// The single word "ls | wc" becomes a shell line, while "echo" and "a b" as two words stay an
// argument list.
std::optional<std::string> needs_shell(std::span<const std::string> words) {
  if (words.size() == 1 && !words[0].empty() && wants_shell(words[0])) return words[0];
  return std::nullopt;
}

std::optional<std::string> run_cwd(const RunArgs& args) {
  if (args.params.on) return args.params.cwd;
  return resolve_path(args.params.cwd);
}

api::RunParams run_request(const RunArgs& args, std::optional<std::string> cwd, api::TextMap env,
                           std::string caller) {
  api::RunParams p = args.params;
  if (auto line = needs_shell(p.argv)) {
    // The command moves from `argv` to `line`, so it is not sent in both forms.
    p.line = std::move(line);
    p.argv.clear();
  }
  p.cwd = std::move(cwd);
  p.env = std::move(env);
  p.die_with_parent = !p.outlive_parent;
  p.wait = !args.bg;
  p.caller = std::move(caller);
  return p;
}

json::Value to_value(const api::RunParams& p) {
  json::Value v = json::record_value(p);
  // The generic record's timeout is overwritten with the form seconds_value gives; when the record
  // has no such key, none is added.
  if (json::Value* t = v.find(key_of<&api::RunParams::timeout>())) *t = seconds_value(p.timeout);
  return v;
}

}  // namespace zc::cli
