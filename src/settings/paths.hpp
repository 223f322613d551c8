// The session's paths: the core's socket, the holders' base socket, the state folder and the
// settings file, resolved from the environment (and, for the socket, the settings file).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "base/error.hpp"

namespace zc::settings::paths {

// Longest socket path the system takes (sun_path holds 108 bytes with the final NUL).
inline constexpr size_t kMaxSocketPath = 107;
// A holder instance's socket name is this much longer than `holder_socket` (".", 8 hex characters).
inline constexpr size_t kHolderSuffixLen = 9;

struct Paths {
  std::string socket;         // where the session's core serves the API
  std::string holder_socket;  // base name of the session's holder sockets
  std::string state_dir;      // the session's state folder
  std::string config_file;    // config.toml
  // The per-user socket folder that must stay private (created 0700, refused when a link, foreign
  // or open to others); empty when the socket came from ZC_SOCKET or the `socket` setting.
  std::string private_socket_dir;

  // Creates the state folder and the folders holding the two sockets (the private socket folder
  // with its checks). The first failure is returned; later folders are not tried.
  Result<void> create_dirs() const;

  friend bool operator==(const Paths&, const Paths&) = default;
};

// What resolution reads: environment variables and the user's passwd facts.
struct Inputs {
  std::map<std::string, std::string, std::less<>> env;
  uint32_t uid = 0;
  std::string passwd_home;  // home folder of the passwd entry ("" when none)
};
// The inputs of this process: its environment, effective uid and passwd entry.
Inputs current_inputs();

// The session name from ZC_SESSION (trimmed; "default" when unset, not UTF-8 or blank), or kind
// `usage` for a name that can't be a folder name.
Result<std::string> session_name(const Inputs& in);
// Resolves the paths from explicit inputs. Touches nothing on disk (it may read the settings file).
Result<Paths> resolve_from(const Inputs& in);

// This process's session name and paths, computed once on first use.
const Result<std::string>& session();
const Result<Paths>& resolve();

// The atomic write of state files (see platform::write_atomic).
inline platform::SysResult<void> write_atomic(const std::string& path, std::string_view bytes) {
  return platform::write_atomic(path, bytes);
}

// The core's default name: the host name, lower-cased, up to its first ".", made a valid name
// (or "local").
std::string default_core_name();
std::string default_core_name_from(std::string_view host);

}  // namespace zc::settings::paths
