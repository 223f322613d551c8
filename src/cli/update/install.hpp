// Putting this version onto another machine: run shell lines there (over ssh or the machine's via
// command) with a payload on their input, find out what the machine is, and install the matching
// release — an executable that travels on one sh line's input and is checked there before it
// replaces anything, or, on Windows, the release zip and the carried installer script by scp.
//
// Everything blocks on the client's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote/line.hpp"

namespace zc::cli::update {

// The Windows installer script, byte for byte (ASCII, CR LF), with this build's release server.
extern const std::string_view kInstallerScript;

}  // namespace zc::cli::update

namespace zc::machines {

// A remote command that ran to its end.
struct RemoteOutput {
  uint32_t code = 0;  // the local program's exit code (ssh: the line's, or 255 for its own failure)
  std::string out;
  std::string err;
};

// Runs `line` on the machine with `payload` on its standard input; a non-zero exit is no error.
// `unreachable` ("cannot reach …") when the local command cannot be started or waited for.
Result<RemoteOutput> run_remote_command(const Transport& transport, std::string_view line, std::string payload);

// The same as one install step: the first non-blank line of its output, or `install_failed`
// "on {target}: {first line of its errors}".
Result<std::string> run_install_step(const Transport& transport, std::string_view line, std::string payload);

// The first line that is not blank, trimmed of Unicode white space (invalid UTF-8 replaced; a CR
// before an LF ends the line); empty when there is none.
std::string first_line(std::string_view bytes);

// scp could not be started: "cannot reach {}: cannot run scp: {}".
RpcError scp_error(const Transport& transport, std::string_view io_error);

// `install_failed` "{target} is {platform}, and zc {version} has no release to download".
RpcError no_release_error(std::string_view target, std::string_view platform, std::string_view version);

// Whether `path` ends in "Zorvan Core.app/Contents/MacOS/zorvan-core" ("/" or "\" between).
bool is_bundle_executable(std::string_view path);

// What travels to the machine: the executable's bytes, or a tar of its application bundle.
struct Payload {
  std::string bytes;
  bool bundle = false;
};
Result<Payload> pack_core_bundle(const std::string& executable, const std::string& download_dir);

// "linux x86_64" from `uname -sm`'s output.
std::string platform_text(std::string_view uname_output);

// The sh lines that store, check and start the payload there (before the "sh -c '…'" wrapping).
std::string executable_line(size_t length, const std::optional<std::string>& session, bool bundle_guard);
std::string bundle_line(size_t length, const std::optional<std::string>& session);

// scp's destination for the user's home folder there.
std::string scp_destination(std::string_view target);

// Installs this version there; the version line it prints once installed ("zc 0.1.18").
Result<std::string> install_on_machine(const Transport& transport, const std::optional<std::string>& session);

}  // namespace zc::machines
