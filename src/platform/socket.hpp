// Local stream sockets between the client, the core and its holders: the owner's listening socket,
// the client's connect with its wait on a busy socket, blocking reads and writes, cancellation from
// another thread, and the peer-uid rule (a peer must run as our uid or as root).
//
// Errors are `SysError` values whose code callers branch on (the client says "no core running"
// only for `no_such_socket`). Every fd made here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace zc::platform {

// A connected socket shared by reference count, so a reader thread and a writer thread can hold the
// same connection. The fd is closed when the last copy goes; `shutdown()` is the way to make another
// thread's blocked read or write return (never close an fd another thread may be using). Each
// thread keeps its own copy; one Socket object is not assigned while another thread uses it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(Fd fd);

  int fd() const noexcept { return fd_ ? fd_->get() : -1; }
  bool valid() const noexcept { return fd() >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // shutdown(SHUT_RDWR): a blocked or later read returns end of data (0), a write of at least one
  // byte fails with broken_pipe. Safe from any thread; the fd stays open until the last copy goes.
  void shutdown() const noexcept;

  // The uid of the process at the other end (SO_PEERCRED).
  SysResult<uid_t> peer_uid() const;

 private:
  std::shared_ptr<const Fd> fd_;
};

// The owner's listening socket, together with the exclusive lock that makes it the only server of
// its path. Making the socket's folder private (ensure_private_dir) is the caller's part. Destroying
// it closes the socket and releases the lock but leaves the files; the next owner replaces the stale
// socket file. `remove_files()` is the explicit clean-up at exit.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  int fd() const noexcept { return sock_.get(); }
  const std::string& path() const noexcept { return path_; }
  // The lock file this listener took, empty when the caller held the owner's lock itself.
  const std::string& lock_path() const noexcept { return lock_path_; }

  // Hands the listening fd over (to an Asio acceptor); the lock stays held by this object, so keep
  // it alive as long as the socket serves.
  Fd release_socket() noexcept { return std::move(sock_); }

  // Unlinks the socket file, then the lock file (when this listener took one). Closes nothing.
  void remove_files() const noexcept;

 private:
  friend SysResult<Listener> listen_socket(const std::string&, const std::string&, int);
  friend SysResult<Listener> listen_socket_locked(const std::string&, int);
  std::optional<FileLock> lock_;
  Fd sock_;
  std::string path_;
  std::string lock_path_;
};

// The lock beside a holder's socket: "<socket>.lock".
std::string socket_lock_path(const std::string& socket_path);

// Takes the exclusive, non-blocking lock on `lock_path` (a FileLock, created 0600 when missing);
// fails with in_use when another owner holds it. Then removes a stale socket file at `path` (only a
// socket: any other kind of file there is refused with EADDRINUSE), binds under umask 077 and
// listens.
// A path longer than 107 bytes fails with ENAMETOOLONG, one holding NUL with EINVAL.
SysResult<Listener> listen_socket(const std::string& path, const std::string& lock_path, int backlog = 128);
// The same for a caller that already holds the owner's lock for its whole life (the core and its
// core.lock): no lock is taken here.
SysResult<Listener> listen_socket_locked(const std::string& path, int backlog = 128);

// Accepts one connection (blocking unless the listening fd was made non-blocking) and checks the
// peer with check_peer: the connection of a foreign peer, or of one whose uid cannot be read, is
// closed and foreign_peer returned (accept the next one). Transient failures come back as retry
// (wait 100 ms, then accept again); EAGAIN on a non-blocking fd comes back as os with err EAGAIN.
// Any other error means the listening socket itself is unusable.
SysResult<Socket> accept_peer(const Listener& listener);
SysResult<Socket> accept_peer(int listen_fd);
// The same, giving the connection's own fd (close-on-exec) to a caller that hands it to Asio.
SysResult<Fd> accept_peer_fd(int listen_fd);

// The peer-uid rule for a connection accepted or opened elsewhere (Asio): the peer's uid must be
// ours (getuid) or 0. Closes nothing.
SysResult<void> check_peer(int fd);

struct ConnectPolicy {
  int attempts = 50;                         // busy attempts before timed_out
  std::chrono::milliseconds busy_wait{100};  // wait after each busy attempt
  std::function<void(int attempt)> on_busy;  // called after each busy attempt (1-based)
};

// The client's open of an existing socket. ENOENT and ECONNREFUSED are no_such_socket at once;
// EAGAIN (backlog full) waits busy_wait and tries again, timed_out after `attempts` busy tries;
// EACCES is access_denied. The server's uid is checked (check_peer) before the socket is returned.
// The socket is blocking.
SysResult<Socket> open_pipe(const std::string& path, const ConnectPolicy& policy = {});

// One read: the count of bytes read, 0 meaning end of data (the peer closed or vanished, or the
// socket was shut down). EINTR is retried.
SysResult<size_t> pipe_read(const Socket& s, void* buf, size_t len);
inline SysResult<size_t> pipe_read(const Socket& s, std::span<char> buf) {
  return pipe_read(s, buf.data(), buf.size());
}
// One write, which may move fewer bytes than given. An empty write returns 0; a write to a peer
// that has gone is broken_pipe (never SIGPIPE). EINTR is retried.
SysResult<size_t> pipe_write(const Socket& s, const void* data, size_t len);
inline SysResult<size_t> pipe_write(const Socket& s, std::string_view data) {
  return pipe_write(s, data.data(), data.size());
}

// One write that never waits, on a socket that may be blocking: the count written, 0 when the
// socket's buffer is full (or `data` is empty). Fails like pipe_write.
SysResult<size_t> socket_try_write(int fd, std::string_view data);
inline SysResult<size_t> pipe_try_write(const Socket& s, std::string_view data) {
  return socket_try_write(s.fd(), data);
}

// Writes every byte, or fails with the first error.
SysResult<void> pipe_write_all(const Socket& s, const void* data, size_t len);
inline SysResult<void> pipe_write_all(const Socket& s, std::string_view data) {
  return pipe_write_all(s, data.data(), data.size());
}
// Writes every byte of the frames, in order, with as few system calls as it can (up to 64 frames
// each), continuing after partial writes. Fails like pipe_write.
SysResult<void> pipe_write_frames(const Socket& s, std::span<const std::string> frames);

// Fills the buffer. Returns false when the data ended before the first byte (a clean end between
// messages); an end after some but not all of the bytes is truncated.
SysResult<bool> pipe_read_exact(const Socket& s, void* buf, size_t len);

// Whether the peer of a connected stream socket closed it whole (or it failed): not a half-close,
// after which the peer may still read. Never waits.
bool peer_hung_up(int fd);

// Keeps a duplicate of `fd` (close-on-exec) open until this process ends: its peer sees the end of
// the connection only once the process has gone, whoever closes `fd` before.
void keep_until_exit(int fd);

}  // namespace zc::platform
