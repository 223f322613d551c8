/*
 * Finds a release on the server, downloads it and unpacks it into a folder the caller made. The
 * path is one chain: `fetch_manifest` builds the list's address and parses the list,
 * `download_target` looks up one target in it and compares the archive's digest, and
 * `unpack_release` extracts that archive and picks the executable. Both the list and the archive
 * go through `curl_download`, which checks the address before curl starts. Failures to fetch or
 * read a list come back as `unavailable` with a connection hint, while a missing build, a wrong
 * digest or an unusable archive is `refused`.
 */
#include "cli/update/releases.hpp"

#include "base/utf8.hpp"
#include "cli/update/words.hpp"
#include "json/codec.hpp"
#include "platform/child_run.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/process.hpp"
#include "platform/scratch.hpp"

#ifndef ZC_RELEASES_URL
// Used only when the build does not define the address itself.
#define ZC_RELEASES_URL "https://releases.zorvan-core.example"
#endif

namespace zc::cli::update {

namespace {

using P = json::Presence;
using E = json::Emit;

constexpr std::string_view kBundleExe = "Zorvan Core.app/Contents/MacOS/zorvan-core";

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `s` is folded, so `prefix` must already be in lower case.
bool starts_with_ascii_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower_ascii(s[i]) != prefix[i]) return false;
  return true;
}

// The authority of a "scheme://" address: up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

// The host of an authority, without the user part (everything up to the last "@") and the port.
std::string_view host_of(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so the host runs to the closing bracket: "[::1]:8080"
  // gives "[::1]". Without a closing bracket the whole authority counts as the host, which then
  // matches no loopback name.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// `host` must come from `host_of` on the same authority. Both drop the user part in the same way,
// so the host's length is the offset of what follows: "me@localhost:80" becomes "localhost:80",
// and the result is ":80", colon included.
std::string_view port_of(std::string_view authority, std::string_view host) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority.substr(host.size());
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  uint32_t first = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t n = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3)
      n = n * 10 + static_cast<uint32_t>(host[i++] - '0');
    if (i == start || n > 255) return false;
    if (parts == 0) first = n;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size() && first == 127;
}

bool is_loopback_http(std::string_view url) {
  if (!starts_with_ascii_case(url, "http://")) return false;
  const std::string_view authority = authority_of(url.substr(7));
  const std::string_view host = host_of(authority);
  const std::string_view port = port_of(authority, host);
  if (!port.empty()) {
    // What follows a bracketed host need not be a port: "[::1]x" leaves "x" here and is turned
    // down. A lone ":" passes, since no digit is required after it.
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  std::string lower;
  for (char c : host) lower += lower_ascii(c);
  return lower == "localhost" || lower == "[::1]" || is_loopback_ipv4(lower);
}

RpcError unavailable(std::string message) {
  return RpcError::app("unavailable", std::move(message), connection_hint());
}

}  // namespace

const json::Record& declaration(json::Of<Target>) {
  static constexpr json::Field fields[]{json::field<&Target::url>("url", P::Required, E::Always, ""),
                                        json::field<&Target::sha256>("sha256", P::Required, E::Always, "")};
  // The record is built from `fields`, and a reference to it is returned, so both are static and
  // outlive the call.
  static constexpr auto d = json::record<Target>("Target", fields);
  return d;
}

const json::Record& declaration(json::Of<Manifest>) {
  static constexpr json::Field fields[]{
      json::field<&Manifest::version>("version", P::Required, E::Always, ""),
      json::field<&Manifest::generation>("generation", P::Required, E::Always, ""),
      json::field<&Manifest::targets>("targets", P::Required, E::Always, "")};
  static constexpr auto d = json::record<Manifest>("Manifest", fields);
  return d;
}

std::string default_releases_url() {
  return ZC_RELEASES_URL;
}

std::string releases_url() {
  auto set = platform::env_value("ZORVAN_RELEASES_URL");
  // A value that is not valid UTF-8 is treated as if it were not set. The loop after this strips
  // trailing slashes because callers append paths that begin with "/core/".
  std::string base = set && base::is_valid_utf8(*set) ? *set : default_releases_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Names the built-in host even when the environment variable points somewhere else. `rest` is a
// view into `base`, so the host is copied into a string before `base` goes away.
std::string connection_hint() {
  const std::string base = default_releases_url();
  const size_t scheme = base.find("://");
  const std::string_view rest =
      scheme == std::string::npos ? std::string_view(base) : std::string_view(base).substr(scheme + 3);
  return "check your connection; the releases are at " + std::string(host_of(authority_of(rest)));
}

std::optional<RpcError> check_release_url(std::string_view url) {
  if (starts_with_ascii_case(url, "https://") || is_loopback_http(url)) return std::nullopt;
  return RpcError::app("refused", std::string(url) + " is not an https address",
                       "releases are only taken over https");
}

// The architecture is settled when the program is compiled, not by asking the running system, so a
// 32-bit x86 build reports the i686 word on a 64-bit machine too.
std::string this_target() {
#if defined(__x86_64__)
  constexpr std::string_view machine = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view machine = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view machine = "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view machine = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::string_view machine = "ppc64le";
#elif defined(__s390x__)
  constexpr std::string_view machine = "s390x";
#elif defined(__arm__)
  constexpr std::string_view machine = "armv7l";
#else
  constexpr std::string_view machine = "unknown";
#endif
  return system_word("Linux") + "-" + arch_word(machine);
}

std::string archive_name(std::string_view target) {
  return "zorvan-core-" + std::string(target) + (target.starts_with("windows") ? ".zip" : ".tar.gz");
}

std::string executable_name(std::string_view target) {
  return target.starts_with("windows") ? "zorvan-core.exe" : "zorvan-core";
}

Result<std::string> make_download_dir() {
  // The process id and the random part keep clients that run at the same time out of each other's
  // folders.
  const std::string dir = platform::temp_dir() + "/zc-download-" + std::to_string(platform::current_pid()) +
                          "-" + platform::random_hex();
  if (auto made = platform::create_dir_all(dir); !made)
    return fail(RpcError::internal(made.error().message()));
  return dir;
}

void remove_download_dir(std::string dir) {
  (void)platform::remove_tree(dir);
}

Result<void> curl_download(const std::string& url, const std::string& file) {
  // Archive addresses come from the downloaded list, not from this program, so the check sits here
  // where both kinds of address pass.
  if (auto refused = check_release_url(url)) return fail(std::move(*refused));
  const bool http = starts_with_ascii_case(url, "http://");
  // -f turns an HTTP error status into a failing exit code, so an error page is not taken for the
  // file. --proto holds the first request to the scheme that was checked, and --proto-redir lets
  // redirects lead only to https, even from a loopback http address. There is no limit on total
  // time: a transfer is given up when it stays under one byte a second for 60 seconds, so a slow
  // but moving download can finish.
  auto ended = platform::run_to_end(platform::ChildRun{
      .program = "curl",
      .args = {"-fsL", "--retry", "2", "--connect-timeout", "10", "--proto", http ? "=http" : "=https",
               "--proto-redir", "=https", "--speed-limit", "1", "--speed-time", "60", "-o", file, url},
      .search_path = true,
      .err = platform::Stream::null});
  // A curl that could not be run and one that exited with an error give the same message.
  if (!ended || ended->status.code != 0) return fail(unavailable("cannot download " + url));
  return {};
}

Result<Manifest> read_manifest(std::string_view text, std::string_view url) {
  auto m = json::read_file_record<Manifest>(text);
  if (!m) return fail(unavailable(std::string(url) + " is not a release list: " + m.error().text()));
  return std::move(*m);
}

Result<Manifest> fetch_manifest(const std::optional<std::string>& version, const std::string& dir) {
  const std::string base = releases_url();
  // With version "0.1.19" the path is "/core/0.1.19/manifest.json"; without one it is
  // "/core/latest.json".
  const std::string url =
      version ? base + "/core/" + *version + "/manifest.json" : base + "/core/latest.json";
  const std::string file = dir + "/manifest.json";
  if (auto got = curl_download(url, file); !got) return fail(std::move(got.error()));
  auto text = platform::read_file(file);
  if (!text) return fail(unavailable(text.error().message()));
  return read_manifest(*text, url);
}

Result<std::string> download_target(const Manifest& m, std::string_view target, const std::string& dir) {
  auto found = m.targets.find(std::string(target));
  if (found == m.targets.end())
    return fail(RpcError::app("refused", "zc " + m.version + " has no build for " + std::string(target),
                              "install zc there yourself"));
  const std::string archive = dir + "/" + archive_name(target);
  if (auto got = curl_download(found->second.url, archive); !got) return fail(std::move(got.error()));
  // The digest is taken from the file on disk after curl has ended, and a file that cannot be read
  // counts as a mismatch. The comparison is exact, so a list with upper-case digits would fail as
  // well. Nothing is unpacked before this passes.
  auto digest = platform::file_sha256_hex(archive);
  if (!digest || *digest != found->second.sha256)
    return fail(RpcError::app(
        "refused",
        "the download of zc " + m.version + " for " + std::string(target) + " is damaged (checksum mismatch)",
        "try again"));
  return archive;
}

Result<std::string> unpack_release(const Manifest& m, std::string_view target, const std::string& dir,
                                   bool bundles) {
  auto archive = download_target(m, target, dir);
  if (!archive) return fail(std::move(archive.error()));
  // The archive is extracted into the same folder it was downloaded to, so removing that folder
  // clears away both.
  auto unpacked = platform::run_to_end(
      platform::ChildRun{.program = "tar", .args = {"-xf", *archive, "-C", dir}, .search_path = true});
  // Only a plain file is taken: a link in an archive could point anywhere on this machine.
  std::string exe = dir + "/" + executable_name(target);
  // When the bundle's executable is not there as a plain file, `exe` keeps pointing at the
  // top-level one.
  if (bundles && target.starts_with("macos-") && platform::is_plain_file(dir + "/" + std::string(kBundleExe)))
    exe = dir + "/" + std::string(kBundleExe);
  // A tar that exits with an error is refused even if the executable is there, because that file
  // may be incomplete.
  if (!unpacked || unpacked->status.code != 0 || !platform::is_plain_file(exe))
    return fail(RpcError::app(
        "refused", "zc " + m.version + "'s download for " + std::string(target) + " holds no zorvan-core"));
  return exe;
}

}  // namespace zc::cli::update
