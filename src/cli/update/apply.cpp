#include "cli/update/apply.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/utf8.hpp"
#include "cli/client.hpp"
#include "cli/update/swap.hpp"
#include "cli/update/version.hpp"
#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/file_ops.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"

namespace zc::cli::update {

namespace {

constexpr std::chrono::milliseconds kRetryEvery{100};

std::string text_of(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string managed_hint(const std::string& word) {
  if (word == "homebrew") return "brew upgrade zorvan-core";
  if (word == "nix") return "update it in your Nix configuration";
  return "mise upgrade zorvan-core";
}

// The running executable: its real path as main recorded it before anything could replace it.
Result<std::string> running_executable() {
  if (auto recorded = platform::remembered_executable()) return *recorded;
  auto exe = platform::current_exe();
  if (!exe) return fail(RpcError::internal(exe.error().message()));
  auto real = platform::canonical_path(*exe);
  if (!real) return fail(RpcError::internal(platform::os_error_text(ENOENT)));
  return *real;
}

// Why the named file cannot be a build at all, in the system's words: it is missing, cannot be
// read, or is a folder. Anything else is tried by running it.
std::optional<std::string> unusable_file(const std::string& file) {
  auto kind = platform::entry_kind(file);
  if (!kind) return kind.error().message();
  if (*kind == platform::EntryKind::directory) return platform::os_error_text(EISDIR);
  if (*kind == platform::EntryKind::regular) {
    if (auto head = platform::read_regular_prefix(file, 1); !head) return head.error().message();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installed_by() {
  return platform::installed_by();
}

std::string update_line(const json::Value& result) {
  const json::Value* pid = result.find("pid");
  return text_of(result.find("path")) + ": " + text_of(result.find("was")) + " -> " +
         text_of(result.find("now")) + "; core running again (pid " +
         json::write(pid ? *pid : json::Value()) + "), terminals kept";
}

Result<json::Value> status_after_restart(const settings::paths::Paths& paths) {
  const auto deadline = std::chrono::steady_clock::now() + client::limits().back;
  for (;;) {
    Result<json::Value> status;
    {
      auto conn = client::connect_or_start(paths, false);
      if (!conn) return fail(std::move(conn.error()));
      status = client::request_answered(*conn, "server.status", json::Value::object());
    }
    if (status || status.error().message != "the core closed the connection" ||
        std::chrono::steady_clock::now() >= deadline)
      return status;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

Result<CommandOutput> apply(const settings::paths::Paths& paths, const std::string& new_exe, bool force) {
  auto exe = running_executable();
  if (!exe) return fail(std::move(exe.error()));
  const std::string path = base::utf8_lossy(*exe);
  const std::string given = base::utf8_lossy(new_exe);

  if (auto word = installed_by())
    return fail(RpcError::app("refused", path + " belongs to " + *word, managed_hint(*word)));

  if (auto why = unusable_file(new_exe)) return fail(RpcError::app("refused", given + ": " + *why));
  const std::string was = current_version_text();
  auto now = binary_version(new_exe);
  if (!now) return fail(RpcError::app("refused", given + " is not a working zc"));
  if (!force && is_older(*now, was))
    return fail(RpcError::app("refused", *now + " is older than this " + was, "--force to go back anyway"));

  if (auto installed = install_files(new_exe, *exe, *now, binary_version); !installed) {
    if (installed.error().does_not_run)
      return fail(RpcError::app("refused", "the copy of " + given + " does not run"));
    return fail(RpcError::internal("cannot replace " + path + ": " + installed.error().text));
  }

  // The old core goes only now that the new build is in place: whatever starts the next core
  // (this client, or a holder missing its core) starts the new one. A core that cannot be reached
  // from here on (stuck, or not going) leaves the new build installed, and the error says so:
  // running the update again is not what is needed.
  auto in_place = [&](RpcError e) {
    if (e.kind == "unavailable")
      e.message += "; the new executable is already in place: " + path + " is now " + *now;
    return fail(std::move(e));
  };
  bool restarted = false;
  if (auto old = client::connect_existing(paths.socket)) {
    if (auto r = client::request_answered(*old, "server.restart", json::Value::object()); !r)
      return in_place(std::move(r.error()));
    if (auto gone = client::read_pipe(*old); !gone) return in_place(std::move(gone.error()));
    restarted = true;
  }
  auto status = status_after_restart(paths);
  if (!status) return in_place(std::move(status.error()));

  json::Value result = json::Value::object();
  result.set("path", path);
  result.set("was", was);
  result.set("now", *now);
  result.set("restarted", restarted);
  const json::Value* pid = status->find("pid");
  result.set("pid", pid ? *pid : json::Value());
  std::string text = update_line(result);
  return CommandOutput{std::move(text), std::move(result)};
}

}  // namespace zc::cli::update
