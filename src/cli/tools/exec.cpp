/*
 * Runs a one-off command through the core and makes this process end the way the command did.
 * `exec_command` builds the request, adds piped input when asked, and calls `machine.exec`. The
 * result then takes one of two ways out: `print_exec` writes the decoded bytes and exits the
 * process, or, with a written --json, the record goes back to the caller. `exec_end` does the
 * whole translation from record to output and status without printing anything.
 */
#include "cli/tools/exec.hpp"

#include <cstdlib>

#include "api/base64.hpp"
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/base64.hpp"
#include "cli/input/fields.hpp"
#include "cli/input/params.hpp"
#include "cli/run/output.hpp"
#include "cli/run/request.hpp"
#include "cli/tools/piped.hpp"
#include "platform/console.hpp"
#include "platform/last_write.hpp"

namespace zc::cli {

// With `on` the folder belongs to the other machine, so it is passed on as written; resolving it
// here would apply this machine's paths to it.
std::optional<std::string> tool_cwd(const OptText& on, const OptText& cwd) {
  if (on) return cwd;
  return resolve_path(cwd);
}

// Once `line` is set the argv is emptied, so the request does not carry the same command in two
// forms. The `cwd` argument replaces the one in the parsed parameters even when it is empty.
api::ExecParams exec_request(const ExecArgs& args, std::optional<std::string> cwd) {
  api::ExecParams p = args.params;
  p.line = needs_shell(p.argv);
  if (p.line) p.argv.clear();
  p.cwd = std::move(cwd);
  return p;
}

Answer exec_command(Context& ctx, CliCommand& command) {
  const ExecArgs& args = std::get<ExecArgs>(command.args);
  api::ExecParams p = exec_request(args, tool_cwd(args.params.on, args.params.cwd));
  // Standard input is read only on request, and before the call, since the request carries it
  // whole. It travels as base64 because the bytes need not be valid text for a JSON string.
  if (args.stdin) {
    auto input = read_stdin_limited();
    if (!input) return fail(std::move(input.error()));
    p.input = encode_base64(*input);
  }
  auto result = client::call_core(ctx.paths, "machine.exec", to_value(p));
  if (!result) return fail(std::move(result.error()));
  // The command's bytes, piped or not; only a written --json asks for the record.
  if (!ctx.explicit_json) output::print_exec(*result);
  // Reached only with a written --json, because `print_exec` does not return.
  return CommandOutput{"", std::move(*result)};
}

}  // namespace zc::cli

namespace zc::cli::output {

namespace {

// The bytes a base64 member stands for; none when it is missing, not text or not base64.
std::string decoded(const json::Value& result, std::string_view key) {
  const json::Value* m = result.find(key);
  if (!m || !m->is_string()) return {};
  return api::decode_base64(m->as_string()).value_or(std::string());
}

// A missing member or one of another type counts as false, so such a record reads as neither cut
// nor timed out.
bool is_true(const json::Value& result, std::string_view key) {
  const json::Value* m = result.find(key);
  return m && m->is_bool() && m->as_bool();
}

std::optional<int64_t> integer(const json::Value& result, std::string_view key) {
  const json::Value* m = result.find(key);
  return m ? m->get_i64() : std::nullopt;
}

}  // namespace

// The status is chosen in order: a timeout first, then an exit code, then a signal; a record with
// none of them keeps the initial 1, so it does not pass for success. Notes of zc's own go to `err`
// after the command's bytes, leaving `out` exactly what the command wrote.
ExecEnd exec_end(const json::Value& result) {
  ExecEnd end{decoded(result, "stdout"), decoded(result, "stderr"), 1};
  if (is_true(result, "truncated")) end.err += "[zc] output cut: kept the first 8 MB of stdout, 1 MB of stderr\n";
  if (is_true(result, "timed_out")) {
    // The command was ended, whatever code it may also carry: the status says so, as timeout(1) does.
    end.err += "[zc] timed out after " + json_member(result, "ms") + " ms: ended\n";
    end.status = 124;
  } else if (const auto code = integer(result, "code")) {
    // Keeps the low 32 bits and reads them as a signed number, so a code reported as 4294967295
    // becomes -1 before it is mapped to a status.
    end.status = exit_status(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*code))));
  } else if (const auto signal = integer(result, "signal")) {
    // Follows the shell convention of 128 plus the signal: signal 9 gives 137. The sum is done
    // unsigned, so an extreme value wraps instead of overflowing a signed integer.
    end.status = exit_status(static_cast<int64_t>(static_cast<uint64_t>(*signal) + 128));
  }
  return end;
}

// Ends the process, so nothing after a call to it runs and the callers' local objects are not
// destroyed. Both streams are therefore written before the exit, stdout first.
void print_exec(const json::Value& result) {
  const ExecEnd end = exec_end(result);
  platform::write_last(platform::kStdout, end.out);
  platform::write_last(platform::kStderr, end.err);
  std::exit(end.status);
}

}  // namespace zc::cli::output
