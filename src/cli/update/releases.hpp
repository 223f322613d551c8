// The release server: its address, the release lists (`Manifest`), the archive of one target
// downloaded through curl and checked by its SHA-256, and the executable unpacked from it. Every
// routine runs in the client, blocking on the program it starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/record.hpp"

namespace zc::cli::update {

// One downloadable build.
struct Target {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits, compared byte for byte
  friend bool operator==(const Target&, const Target&) = default;
};
const json::Record& declaration(json::Of<Target>);

// A release list.
struct Manifest {
  std::string version;  // "0.1.19"; messages show it after "zc "
  uint32_t generation = 0;
  std::map<std::string, Target> targets;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
const json::Record& declaration(json::Of<Manifest>);

// The base address: ZORVAN_RELEASES_URL when it is set and valid UTF-8, else the built-in one;
// every trailing "/" removed.
std::string releases_url();
// The built-in base address.
std::string default_releases_url();
// "check your connection; the releases are at " and the built-in base's host.
std::string connection_hint();

// Refuses, before anything is fetched, an address that is not https (http only to a loopback
// host): `refused` "{} is not an https address".
std::optional<RpcError> check_release_url(std::string_view url);

// This build's release target: "linux-" and the architecture word ("linux-x86_64").
std::string this_target();
// The archive's file name of a target ("zorvan-core-linux-x86_64.tar.gz"; ".zip" for windows…).
std::string archive_name(std::string_view target);
// The executable a target's archive holds ("zorvan-core", or "zorvan-core.exe" for windows…).
std::string executable_name(std::string_view target);

// A fresh scratch folder "zc-download-<pid>-<hex>" in the temporary folder.
Result<std::string> make_download_dir();
// Removes the folder and everything in it; failures are ignored.
void remove_download_dir(std::string dir);

// curl fetches `url` into `file`: `unavailable` "cannot download {}" when it fails.
Result<void> curl_download(const std::string& url, const std::string& file);
// The text of a release list read as a `Manifest`; `url` names it in the error.
Result<Manifest> read_manifest(std::string_view text, std::string_view url);
// Fetches the release list of `version` (the newest without one) into "manifest.json" in `dir`.
Result<Manifest> fetch_manifest(const std::optional<std::string>& version, const std::string& dir);
// Downloads the archive of `target` into `dir` and checks its digest; the archive's path.
Result<std::string> download_target(const Manifest& m, std::string_view target, const std::string& dir);
// Downloads, checks and unpacks the archive of `target` into `dir`; the executable's path. With
// `bundles`, a macOS target's application bundle is preferred to a top-level executable.
Result<std::string> unpack_release(const Manifest& m, std::string_view target, const std::string& dir,
                                   bool bundles);

}  // namespace zc::cli::update
