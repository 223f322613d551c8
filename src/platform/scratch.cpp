/*
 * Hashes a file by feeding a fixed 64 KiB buffer to OpenSSL's digest interface, picks the
 * temporary folder from the environment, and tests paths with lstat so that a link is judged as
 * itself.
 */
#include "platform/scratch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/environment.hpp"
#include "platform/fd.hpp"
#include "platform/identity.hpp"

namespace zc::platform {

std::string temp_dir() {
  auto dir = env_value("TMPDIR");
  if (dir && dir->starts_with('/')) return *dir;
  return "/tmp";
}

SysResult<std::string> file_sha256_hex(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  // The deleter frees the context on each return path, including the failures inside the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return sys_fail(ENOMEM);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    // EIO stands in for a digest failure, as OpenSSL does not report through errno.
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return sys_fail(EIO);
  }
  uint8_t digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != sizeof digest) return sys_fail(EIO);
  return to_hex(digest);
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zc::platform
