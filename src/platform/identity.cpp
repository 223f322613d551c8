/*
 * Reads facts about the machine and user from the system, and makes random and hashed identifiers.
 * Lookups that find nothing fall back to none, empty texts or a fixed name, while a failing random
 * source or digest goes through fatal and aborts, so callers have no error to check. Random and
 * digest bytes become text through to_hex.
 */
#include "platform/identity.hpp"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"

namespace zc::platform {
namespace {

[[noreturn]] void fatal(const char* what) {
  log_line(what);
  std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  // getrandom may be interrupted or fill only part of the request, so the loop resumes at `done`;
  // an empty span makes no call.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed");
    }
    done += static_cast<size_t>(n);
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The byte 0xa7 gives "a", then "7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string random_hex() {
  uint8_t buf[16];
  random_bytes(buf);
  return to_hex(buf);
}

std::optional<std::string> machine_id_from(std::span<const std::string> files) {
  for (const std::string& f : files) {
    // A machine id is 33 bytes; anything far larger is not one.
    auto text = read_file(f, 4096);
    // An unreadable file, or one over the 4096-byte limit, is skipped like a blank one, and the
    // next is tried.
    if (!text) continue;
    std::string_view t = trim(*text);
    if (!t.empty()) return base::utf8_lossy(t);
  }
  return std::nullopt;
}

std::optional<std::string> machine_id() {
  const std::string files[] = {kMachineIdFiles[0], kMachineIdFiles[1]};
  return machine_id_from(files);
}

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return "linux";
  return base::utf8_lossy(u.nodename);
}

User current_user() {
  User u;
  u.uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 is then the first try.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. Starting at 16384, six doublings reach 1 MiB; a further
    // ERANGE ends the loop with the texts empty and only the uid set.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found) {
      // The pw pointers lead into `buf`, so the texts are copied out before it goes.
      u.name = base::utf8_lossy(pw.pw_name ? pw.pw_name : "");
      u.home = pw.pw_dir ? pw.pw_dir : "";
      u.shell = pw.pw_shell ? pw.pw_shell : "";
    }
    break;
  }
  return u;
}

std::vector<uint8_t> sha256(std::string_view bytes) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32)
    fatal("SHA-256 failed");
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace zc::platform
