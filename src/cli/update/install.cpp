/*
 * Installs this same version of zc on another machine over the transport and returns the version
 * line the installed copy prints. install_on_machine checks the names, probes the system and picks
 * a route. The Unix route pipes an executable or a packed app bundle into one shell line that
 * stores it, restarts the core and prints the version; the Windows route copies a zip and a script
 * with scp and then runs the script. Remote commands go through run_remote_command, and
 * run_install_step turns a non-zero exit into an error.
 */
#include "cli/update/install.hpp"

#include <array>
#include <vector>

#include "base/address.hpp"
#include "base/utf8.hpp"
#include "cli/update/releases.hpp"
#include "cli/update/version.hpp"
#include "platform/child_run.hpp"
#include "platform/files.hpp"
#include "remote/machines.hpp"

namespace zc::machines {

namespace {

constexpr std::string_view kNothingChanged = "nothing was changed there";
constexpr std::string_view kInstallYourself = "install zc there yourself";
// BatchMode keeps ssh from stopping to ask for a password, which nobody could answer as input and
// output are taken; ConnectTimeout gives up on a silent host after ten seconds.
constexpr std::array<std::string_view, 2> kRunnerOptions{"BatchMode=yes", "ConnectTimeout=10"};
// The last four parts of a bundled executable's path. The first is also the folder that tar packs,
// and bundle_line spells out the same path, so the two must change together.
constexpr std::array<std::string_view, 4> kBundlePath{"Zorvan Core.app", "Contents", "MacOS", "zorvan-core"};
constexpr std::string_view kInstallerFile = "zc-install.ps1";
constexpr std::string_view kZipFile = "zc-install.zip";
// A relative path: it counts on the remote command starting in the user's home folder.
constexpr std::string_view kWindowsExe = R"(.\AppData\Local\Programs\zorvan-core\zorvan-core.exe)";

uint32_t exit_code(const platform::ExitStatus& st) {
  if (st.code) return static_cast<uint32_t>(*st.code);
  // Follows the shell's convention for a process ended by a signal: signal 9 becomes 137.
  return 128 + static_cast<uint32_t>(st.signal.value_or(0));
}

RpcError step_failed(const Transport& t, std::string_view errors) {
  return RpcError::app("install_failed", "on " + t.target + ": " + first_line(errors), std::string(kNothingChanged));
}

// The number `zc 0.1.18` names: what every install sends.
std::string own_version() {
  std::string v = cli::update::current_version_text();
  return v.starts_with("zc ") ? v.substr(3) : v;
}

// The name goes into the shell line unquoted, so it must have passed base::check_name;
// install_on_machine sees to that before either route runs.
std::string session_prefix(const std::optional<std::string>& session) {
  return session ? "ZC_SESSION=" + *session + " " : std::string();
}

// Translates one word of uname into the release naming: "Darwin" becomes "macos" and "arm64"
// becomes "aarch64". An unknown word passes through unchanged, so that an error can show what the
// machine said, and a missing one becomes "?".
std::string word(std::string_view system, bool is_system) {
  if (system.empty()) return "?";
  if (is_system) {
    if (system == "Linux") return "linux";
    if (system == "Darwin") return "macos";
    if (system.starts_with("MINGW") || system.starts_with("MSYS")) return "windows";
  } else {
    if (system == "x86_64" || system == "amd64") return "x86_64";
    if (system == "aarch64" || system == "arm64") return "aarch64";
  }
  return std::string(system);
}

// Removes the download folder however the install ends.
struct DownloadDir {
  std::string path;
  ~DownloadDir() {
    if (!path.empty()) cli::update::remove_download_dir(path);
  }
};

Result<std::string> windows_route(const Transport& t, const std::optional<std::string>& session) {
  // The scp command below names the target alone and has no place for `via`, so such a transport
  // stops here before anything is downloaded.
  if (t.via) return fail(RpcError::app("install_failed", t.target + " runs Windows", std::string(kInstallYourself)));
  auto made = cli::update::make_download_dir();
  if (!made) return fail(std::move(made.error()));
  DownloadDir dir{*made};
  const std::string version = own_version();
  auto manifest = cli::update::fetch_manifest(version, dir.path);
  if (!manifest)
    return fail(RpcError::app("install_failed",
                              t.target + " runs Windows, and zc " + version + " has no release to download",
                              std::string(kInstallYourself)));
  auto archive = cli::update::download_target(*manifest, "windows-x86_64", dir.path);
  if (!archive) return fail(std::move(archive.error()));
  const std::string script = dir.path + "/" + std::string(kInstallerFile);
  const std::string zip = dir.path + "/" + std::string(kZipFile);
  if (auto w = platform::write_atomic(script, cli::update::kInstallerScript); !w)
    return fail(RpcError::internal(w.error().message()));
  auto bytes = platform::read_file(*archive, UINT64_C(1) << 40);
  if (!bytes) return fail(RpcError::internal(bytes.error().message()));
  // The archive is written again under a fixed name, because the PowerShell line refers to the zip
  // and the script by bare names in the folder scp copies them to.
  if (auto w = platform::write_atomic(zip, *bytes); !w) return fail(RpcError::internal(w.error().message()));

  platform::ChildRun scp;
  scp.program = "scp";
  scp.search_path = true;
  scp.args = {"-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", zip, script, scp_destination(t.target)};
  scp.in = platform::Stream::null;
  scp.out = platform::Stream::capture;
  scp.err = platform::Stream::capture;
  auto copied = platform::run_to_end(scp);
  // scp failing to start is reported as an unreachable machine; scp running and exiting non-zero
  // is reported below with its own error output.
  if (!copied) return fail(scp_error(t, copied.error().message()));
  if (exit_code(copied->status) != 0)
    return fail(RpcError::app("install_failed",
                              "copying zc to " + t.target + ": " + cli::update::trimmed_output(copied->err),
                              std::string(kNothingChanged)));

  std::string line = "powershell -NoProfile -ExecutionPolicy Bypass -File " + std::string(kInstallerFile) + " " +
                     std::string(kZipFile);
  if (session) line += " " + *session;
  if (auto r = run_install_step(t, line, {}); !r) return fail(std::move(r.error()));
  // The installer's output is dropped once it succeeds; the answer is the version printed by the
  // executable now in place.
  return run_install_step(t, std::string(kWindowsExe) + " --version", {});
}

Result<std::string> unix_route(const Transport& t, const std::optional<std::string>& session,
                               const std::string& platform) {
  auto made = cli::update::make_download_dir();
  if (!made) return fail(std::move(made.error()));
  DownloadDir dir{*made};
  const bool macos = platform.starts_with("macos ");
  bool bundles = true;
  if (macos) {
    auto id = run_install_step(t, "id -u", {});
    if (!id) return fail(std::move(id.error()));
    // User id 0 is root, and for root on macOS the release is unpacked with bundles turned off.
    if (*id == "0") bundles = false;
  }
  const std::string version = own_version();
  auto manifest = cli::update::fetch_manifest(version, dir.path);
  if (!manifest) return fail(no_release_error(t.target, platform, version));
  std::string target = platform;
  // Release targets are written with a dash: "linux x86_64" becomes "linux-x86_64".
  if (size_t blank = target.find(' '); blank != std::string::npos) target[blank] = '-';
  auto exe = cli::update::unpack_release(*manifest, target, dir.path, bundles);
  if (!exe) return fail(std::move(exe.error()));
  auto payload = pack_core_bundle(*exe, dir.path);
  if (!payload) return fail(std::move(payload.error()));
  // Taken before the bytes are moved into the call below, since the shell line must state how many
  // bytes to expect.
  const size_t length = payload->bytes.size();
  std::string line = payload->bundle ? bundle_line(length, session) : executable_line(length, session, macos);
  // sh is named so that the line does not depend on the user's login shell. The line sits between
  // single quotes, so neither line builder may put a single quote in its text. The payload arrives
  // on standard input, where `head -c` reads it.
  return run_install_step(t, "sh -c '" + line + "'", std::move(payload->bytes));
}

}  // namespace

// A command that ran and failed is still a result here, with its code and both outputs; an error
// means that the command could not be built or run. install_on_machine relies on this to tell a
// failed probe from a transport that did not start.
Result<RemoteOutput> run_remote_command(const Transport& transport, std::string_view line, std::string payload) {
  auto command = build_transport(transport, kRunnerOptions, line);
  if (!command) return fail(std::move(command.error()));
  platform::ChildRun run;
  run.program = command->argv.front();
  run.search_path = true;
  run.args.assign(command->argv.begin() + 1, command->argv.end());
  run.input = std::move(payload);
  run.out = platform::Stream::capture;
  run.err = platform::Stream::capture;
  auto ended = platform::run_to_end(run);
  if (!ended) return fail(cannot_reach_error(transport, "cannot run it: " + ended.error().message()));
  return RemoteOutput{exit_code(ended->status), std::move(ended->out), std::move(ended->err)};
}

Result<std::string> run_install_step(const Transport& transport, std::string_view line, std::string payload) {
  auto out = run_remote_command(transport, line, std::move(payload));
  if (!out) return fail(std::move(out.error()));
  if (out->code != 0) return fail(step_failed(transport, out->err));
  // The first non-blank line is the whole answer, so a remote line has to silence whatever prints
  // before the text it wants returned, as the install lines do with `server restart`.
  return first_line(out->out);
}

std::string first_line(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  // The views below point into `text`, which must live until the loop ends.
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    std::string trimmed = cli::update::trimmed_output(line);
    // Blank lines are passed over: "\n\nboom\r\nmore" gives "boom", and input with nothing but
    // blank lines gives an empty string.
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

RpcError scp_error(const Transport& transport, std::string_view io_error) {
  return cannot_reach_error(transport, "cannot run scp: " + std::string(io_error));
}

RpcError no_release_error(std::string_view target, std::string_view platform, std::string_view version) {
  return RpcError::app("install_failed",
                       std::string(target) + " is " + std::string(platform) + ", and zc " + std::string(version) +
                           " has no release to download",
                       std::string(kInstallYourself));
}

bool is_bundle_executable(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part, which no separator follows, is pushed too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // Without this check the unsigned subtraction below would wrap around for a path of fewer than
  // four parts, such as a bare "zorvan-core".
  if (parts.size() < kBundlePath.size()) return false;
  for (size_t i = 0; i < kBundlePath.size(); ++i)
    if (parts[parts.size() - kBundlePath.size() + i] != kBundlePath[i]) return false;
  return true;
}

Result<Payload> pack_core_bundle(const std::string& executable, const std::string& download_dir) {
  std::string path = executable;
  bool bundle = is_bundle_executable(executable);
  if (bundle) {
    // The bundle is the executable's third parent; tar runs in the folder that holds it.
    std::string app = executable;
    // From "/d/Zorvan Core.app/Contents/MacOS/zorvan-core", three steps up give "/d/Zorvan
    // Core.app" and the holder is "/d".
    for (int i = 0; i < 3; ++i) app = platform::parent_dir(app);
    const std::string holder = platform::parent_dir(app);
    path = download_dir + "/core-bundle.tar";
    platform::ChildRun tar;
    tar.program = "tar";
    tar.search_path = true;
    // With -C, the archive's names begin at the app folder and not at the local download path,
    // which is where bundle_line looks after unpacking.
    tar.args = {"-cf", path, "-C", holder, std::string(kBundlePath[0])};
    // Keeps the macOS tar from adding "._" companion files for extended attributes.
    tar.env_add = {"COPYFILE_DISABLE=1"};
    auto ended = platform::run_to_end(tar);
    if (!ended) return fail(RpcError::internal(ended.error().message()));
    if (exit_code(ended->status) != 0) return fail(RpcError::internal("cannot pack the core bundle"));
  }
  auto bytes = platform::read_file(path, UINT64_C(1) << 40);
  if (!bytes) return fail(RpcError::internal(bytes.error().message()));
  return Payload{std::move(*bytes), bundle};
}

std::string platform_text(std::string_view uname_output) {
  const std::string line = first_line(uname_output);
  std::vector<std::string_view> words;
  std::string_view rest = line;
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && base::is_white_space(base::utf8_step(rest, i).cp)) i += base::utf8_step(rest, i).len;
    rest.remove_prefix(i);
    if (rest.empty()) break;
    size_t j = 0;
    while (j < rest.size() && !base::is_white_space(base::utf8_step(rest, j).cp)) j += base::utf8_step(rest, j).len;
    words.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  // Words after the second are ignored. "Linux x86_64" gives "linux x86_64", "MINGW64_NT-10.0
  // x86_64" gives "windows x86_64", and empty output gives "? ?".
  return word(words.size() > 0 ? words[0] : std::string_view(), true) + " " +
         word(words.size() > 1 ? words[1] : std::string_view(), false);
}

std::string executable_line(size_t length, const std::optional<std::string>& session, bool bundle_guard) {
  const std::string n = std::to_string(length);
  std::string line = "set -e; d=\"$HOME/.local/bin\"; mkdir -p \"$d\"; ";
  // A link into an app bundle must not be replaced by a lone executable; the line ends with status
  // 5 before it reads the payload or touches a file.
  if (bundle_guard)
    line +=
        "if [ -L \"$d/zorvan-core\" ]; then case \"$(readlink \"$d/zorvan-core\")\" in "
        "*/Contents/MacOS/zorvan-core) echo \"a bundled remote core needs a complete bundle; run zc update on "
        "that machine\" >&2; exit 5;; esac; fi; ";
  // The bytes go to a temporary file in the destination folder, and `mv` replaces the old
  // executable after the size matches and the copy has run, so a cut-off transfer (status 3) or a
  // wrong build (status 4) leaves the old one in place. The `zc` link is made when no such command
  // is found and nothing has that name, with -L catching a dangling link that -e misses. The
  // session prefix applies to the restart alone.
  line +=
      "rm -f \"$d\"/.zorvan-core.new.*; t=\"$d/.zorvan-core.new.$$\"; head -c " + n +
      " > \"$t\"; if [ \"$(wc -c < \"$t\")\" -ne " + n +
      " ]; then rm -f \"$t\"; echo \"the copy arrived incomplete\" >&2; exit 3; fi; chmod 755 \"$t\"; "
      "if ! \"$t\" --version > /dev/null; then rm -f \"$t\"; echo \"this zc does not run there\" >&2; exit 4; fi; "
      "mv -f \"$t\" \"$d/zorvan-core\"; "
      "if ! command -v zc > /dev/null 2>&1 && [ ! -e \"$d/zc\" ] && [ ! -L \"$d/zc\" ]; then ln -s zorvan-core "
      "\"$d/zc\"; fi; " +
      session_prefix(session) + "\"$d/zorvan-core\" server restart > /dev/null; \"$d/zorvan-core\" --version";
  return line;
}

std::string bundle_line(size_t length, const std::optional<std::string>& session) {
  const std::string n = std::to_string(length);
  // Unpacks in a temporary folder that the trap removes on exit; the escaped `$w` is expanded when
  // the trap runs, and double quotes are used because the line is later wrapped in single ones.
  // Under `set -e` a byte count that differs ends the script before tar runs. The unpacked
  // executable then gets its own path and the destination to do the install.
  return "set -e; d=\"$HOME/.local/bin\"; mkdir -p \"$d\"; w=\"$(mktemp -d)\"; trap \"rm -rf \\\"\\$w\\\"\" EXIT; "
         "head -c " + n + " > \"$w/core.tar\"; [ \"$(wc -c < \"$w/core.tar\")\" -eq " + n +
         " ]; tar -xf \"$w/core.tar\" -C \"$w\"; "
         "\"$w/Zorvan Core.app/Contents/MacOS/zorvan-core\" --zc-install-bundle "
         "\"$w/Zorvan Core.app/Contents/MacOS/zorvan-core\" \"$d/zorvan-core\"; " +
         session_prefix(session) + "\"$d/zorvan-core\" server restart > /dev/null; \"$d/zorvan-core\" --version";
}

std::string scp_destination(std::string_view target) {
  if (target.starts_with("ssh://")) return "scp://" + std::string(target.substr(6)) + "/";
  return std::string(target) + ":";
}

Result<std::string> install_on_machine(const Transport& transport, const std::optional<std::string>& session) {
  // Target and session end up in command lines, so both are checked before the first command runs.
  if (auto ok = check_target(transport.target, transport.via); !ok) return fail(std::move(ok.error()));
  if (session)
    if (auto ok = base::check_name(*session); !ok) return fail(std::move(ok.error()));
  auto probe = run_remote_command(transport, "uname -sm", {});
  if (!probe) return fail(std::move(probe.error()));
  if (probe->code == 0) {
    const std::string platform = platform_text(probe->out);
    // uname can answer on Windows too, from a MINGW or MSYS shell, so a successful probe does not
    // yet mean Unix.
    if (platform.starts_with("windows ")) return windows_route(transport, session);
    return unix_route(transport, session, platform);
  }
  auto windows = run_remote_command(transport, "cmd /d /c \"echo zorvan-core-windows\"", {});
  if (!windows) return fail(std::move(windows.error()));
  // The echoed word is required as well as the zero status, so a shell that merely accepts the
  // line is not taken for Windows.
  if (windows->code == 0 && first_line(windows->out) == "zorvan-core-windows") return windows_route(transport, session);
  // Reports what the uname probe said, not the Windows one: for a host that cannot be reached,
  // this is ssh's own message.
  return fail(step_failed(transport, probe->err));
}

}  // namespace zc::machines
