/*
 * Decides what an update has to do and hands the replacing of the executable to update::apply.
 * update_command takes one of three ways: a build given by path goes straight to apply, a
 * requested version that is not newer ends in server_status_restart, and the rest goes through
 * from_release, which downloads into a temporary folder first. Versions are compared as "zc X"
 * text, so bare release numbers get the prefix before is_older sees them.
 */
#include "cli/update/command.hpp"

#include <variant>

#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/update/apply.hpp"
#include "cli/update/releases.hpp"
#include "cli/update/version.hpp"

namespace zc::cli {

namespace {

constexpr std::string_view kPrefix = "zc ";

// The download folder, removed however the command ends.
class DownloadDir {
 public:
  explicit DownloadDir(std::string path) : path_(std::move(path)) {}
  // The destructor removes the folder, so a copy would delete it while the other object still uses
  // it.
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;
  ~DownloadDir() { update::remove_download_dir(std::move(path_)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Answer from_release(const Context& ctx, const UpdateArgs& args, const std::string& current) {
  auto made = update::make_download_dir();
  if (!made) return fail(std::move(made.error()));
  // Held until the function returns: the manifest, the unpacked build and apply all work from this
  // folder, and each early return below still removes it.
  DownloadDir dir(std::move(*made));

  std::optional<std::string> wanted;
  if (args.version) wanted = update_fetch_version(args.force, current, *args.version);
  auto manifest = update::fetch_manifest(wanted, dir.path());
  if (!manifest) return fail(std::move(manifest.error()));

  // Checked before the archive is unpacked or anything is installed, so a refusal leaves the
  // running executable as it was.
  if (!args.force && manifest->generation != kProtocolGeneration)
    return fail(RpcError::app(
        "refused",
        "zc " + manifest->version + " speaks protocol generation " + std::to_string(manifest->generation) +
            ", this zc " + std::to_string(kProtocolGeneration) + ": apps built for it would stop working",
        "update the apps that use zc first, then zc update --force"));

  // With no version asked for, being level with the latest release means no install, though a core
  // still running an older build is restarted.
  if (!args.version && !args.force && !update::is_older(current, std::string(kPrefix) + manifest->version))
    return server_status_restart(ctx.paths, manifest->version,
                                 current + " is up to date (latest release: " + manifest->version + ")");

  auto exe = update::unpack_release(*manifest, update::this_target(), dir.path(), true);
  if (!exe) return fail(std::move(exe.error()));
  auto applied = update::apply(ctx.paths, *exe, args.force);
  if (!applied) return fail(std::move(applied.error()));
  // apply knows nothing of releases, so the release number is added to its result here.
  applied->json.set("release", manifest->version);
  return std::move(*applied);
}

}  // namespace

std::string update_fetch_version(bool force, const std::string& this_version, const std::string& wanted) {
  // With this build at "zc 0.1.18", asking for 0.1.17 yields "0.1.18", the text after the
  // three-character prefix; asking for 0.1.19, or using force, yields the wanted number unchanged.
  if (!force && !update::is_older(this_version, std::string(kPrefix) + wanted))
    return this_version.substr(kPrefix.size());
  return wanted;
}

Result<CommandOutput> server_status_restart(const settings::paths::Paths& paths, const std::string& release,
                                            std::string message) {
  const std::string current = update::current_version_text();
  json::Value out = json::Value::object();
  out.set("release", release);
  out.set("now", current);
  out.set("updated", false);

  auto conn = client::connect_existing(paths.socket);
  // No core is started just to be compared: when none answers, the message goes back as it came.
  if (!conn) return CommandOutput{std::move(message), std::move(out)};
  auto status = client::request_answered(*conn, "server.status", json::Value::object());
  if (!status) return fail(std::move(status.error()));
  const json::Value* version = status->find("version");
  const std::string running = version && version->is_string() ? version->as_string() : std::string();
  // The core reports its version without the prefix, and that may lag behind this executable when
  // the core was started before an update.
  if (!update::is_older(std::string(kPrefix) + running, current))
    return CommandOutput{std::move(message), std::move(out)};

  if (auto r = client::request_answered(*conn, "server.restart", json::Value::object()); !r)
    return fail(std::move(r.error()));
  // The old connection is waited on before status_after_restart connects afresh, so that the pid
  // reported belongs to the new core.
  if (auto gone = client::read_pipe(*conn); !gone) return fail(std::move(gone.error()));
  auto fresh = update::status_after_restart(paths);
  if (!fresh) return fail(std::move(fresh.error()));
  const json::Value* pid = fresh->find("pid");
  json::Value pid_value = pid ? *pid : json::Value();
  out.set("restarted", true);
  out.set("pid", pid_value);
  message += "; older core restarted (pid " + json::write(pid_value) + "), terminals kept";
  return CommandOutput{std::move(message), std::move(out)};
}

Answer update_command(Context& ctx, CliCommand& command) {
  const auto* args = std::get_if<UpdateArgs>(&command.args);
  if (!args) return fail(RpcError::internal("update: no update arguments"));
  if (args->from) {
    auto applied = update::apply(ctx.paths, *args->from, args->force);
    if (!applied) return fail(std::move(applied.error()));
    return std::move(*applied);
  }
  const std::string current = update::current_version_text();
  // Settled without a download: with "zc 0.1.18" running, --version 0.1.18 or 0.1.17 stops here
  // unless forced.
  if (args->version && !args->force && !update::is_older(current, std::string(kPrefix) + *args->version)) {
    auto out = server_status_restart(ctx.paths, *args->version,
                                     current + " is already " + *args->version + " or newer");
    if (!out) return fail(std::move(out.error()));
    return std::move(*out);
  }
  return from_release(ctx, *args, current);
}

}  // namespace zc::cli
