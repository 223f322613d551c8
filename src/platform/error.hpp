// The one error of the platform layer: an errno, a code for the failures callers branch on, and
// the text for people. Layers above map it into their own error (RpcError).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace zc::platform {

enum class SysErrc : uint8_t {
  os,              // any other system failure; `err` is its errno
  no_such_socket,  // nothing serves the path: ENOENT, or ECONNREFUSED for a stale socket file
  access_denied,   // EACCES from connect
  timed_out,       // the server stayed busy (backlog full) for every attempt
  broken_pipe,     // a write of at least one byte to a peer that has gone (or a cancelled write)
  foreign_peer,    // the peer runs as a uid that is neither ours nor 0; the connection is closed
  retry,           // a transient accept failure (EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS,
                   // ENOMEM): wait 100 ms and accept again
  in_use,          // another process holds the owner's lock of the socket
  truncated,       // the data ended inside the requested bytes
  not_private,     // a folder that must be ours alone is not (the text says why)
};

struct SysError {
  SysErrc code = SysErrc::os;
  int err = 0;         // errno, 0 when the failure is not a system call's
  std::string detail;  // the whole text, when it is more than the errno's

  SysError() = default;
  SysError(SysErrc c, int e, std::string d = {}) : code(c), err(e), detail(std::move(d)) {}
  // An errno carried in a std::error_code of the generic category. Implicit, so code that fails
  // with a std::error_code (a test's fake writer) still yields a SysResult.
  SysError(const std::error_code& ec) : err(ec.value()) {}

  // The detail when there is one; else timed_out: "timed out", truncated: "unexpected end of
  // data", anything else "{strerror} (os error {errno})".
  std::string message() const;

  friend bool operator==(const SysError&, const SysError&) = default;
  // Whether the errno is `c` (`error == std::errc::no_such_file_or_directory`).
  friend bool operator==(const SysError& e, std::errc c) { return e.err == static_cast<int>(c); }
};

template <class T>
using SysResult = std::expected<T, SysError>;

// The failure of a system call: `return sys_fail(errno);`
inline std::unexpected<SysError> sys_fail(int err, SysErrc code = SysErrc::os) {
  return std::unexpected(SysError(code, err));
}
// A failure with its own text.
inline std::unexpected<SysError> sys_fail(int err, SysErrc code, std::string detail) {
  return std::unexpected(SysError(code, err, std::move(detail)));
}

// "No such file or directory (os error 2)": the wording every message quoting an OS fault uses.
std::string os_error_text(int err);
inline std::string os_error_text(const SysError& e) { return e.message(); }

}  // namespace zc::platform
