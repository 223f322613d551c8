/*
 * Carries byte streams over Unix-domain sockets between processes of the same user or root. A
 * server takes the lock file, clears a stale socket, binds and listens; the lock must come first,
 * because holding it is what shows that a socket left at the path has no live owner. Both
 * accepting and connecting check the peer's uid before a socket is handed out. The transfer
 * helpers retry EINTR, suppress SIGPIPE, and turn the different signs of a departed peer into one
 * broken_pipe error or an end of data.
 */
#include "platform/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/quote.hpp"
#include "platform/file_ops.hpp"

namespace zc::platform {

// The descriptor sits behind a shared_ptr, so it lives until the last holder lets go.
Socket::Socket(Fd fd) : fd_(std::make_shared<const Fd>(std::move(fd))) {}

void Socket::shutdown() const noexcept {
  // Ends both directions without closing the descriptor: a thread blocked in recv or send on it
  // wakes up, and the number cannot be reused under it.
  if (valid()) ::shutdown(fd(), SHUT_RDWR);
}

namespace {

// A peer that has gone is broken_pipe, whichever way the kernel says it.
std::unexpected<SysError> write_failure(int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return sys_fail(EPIPE, SysErrc::broken_pipe);
  return sys_fail(err);
}

SysResult<uid_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was set up, so the peer cannot
  // choose them in its data.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sys_fail(errno);
  return cred.uid;
}

// sun_path holds at most 107 bytes and a NUL.
SysResult<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An embedded NUL would end the path early and name another file, and a leading one would select
  // Linux's abstract namespace.
  if (path.empty() || path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  // A path of 107 bytes fits and one of 108 is refused; the zeroed structure supplies the closing
  // NUL.
  if (path.size() >= sizeof addr.sun_path) return sys_fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Takes the owner's lock. The lock file may be unlinked by its previous owner between our open and
// our lock; a lock on such an orphaned inode would let two owners coexist, so the locked inode must
// still be the one the path names.
SysResult<FileLock> take_owner_lock(const std::string& socket_path, const std::string& lock_path) {
  if (lock_path.empty() || lock_path.find('\0') != std::string::npos) return sys_fail(EINVAL);
  for (int tries = 0;; ++tries) {
    // There are two levels of failure: an error means the attempt itself failed, while an empty
    // value inside a success means another holder has the lock.
    auto lock = FileLock::try_acquire(lock_path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      return std::unexpected(SysError{SysErrc::in_use, EWOULDBLOCK,
                                       base::debug_quote(socket_path) + " is served by another process (its lock " +
                                           base::debug_quote(lock_path) + " is held)"});
    }
    struct stat held = {};
    struct stat named = {};
    if (::fstat((*lock)->fd(), &held) != 0) return sys_fail(errno);
    // Inode numbers are unique only within a file system, so the device must match too. A name
    // that is gone or points elsewhere leads to another try, up to 101 in all.
    if (::lstat(lock_path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return std::move(**lock);
    }
    if (tries >= 100) return sys_fail(EAGAIN);
  }
}

SysResult<Fd> bind_and_listen(const std::string& path, int backlog) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  // Only a socket is stale; any other file at the path is someone's data and stays.
  struct stat st = {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Never followed, and never taken from another owner: only our own stale socket goes.
    if (S_ISLNK(st.st_mode))
      return sys_fail(EADDRINUSE, SysErrc::not_private, base::debug_quote(path) + " is a symbolic link, not our socket");
    if (!S_ISSOCK(st.st_mode))
      return sys_fail(EADDRINUSE, SysErrc::not_private, base::debug_quote(path) + " is a file, not our socket");
    if (st.st_uid != ::geteuid())
      return sys_fail(EADDRINUSE, SysErrc::not_private,
                      base::debug_quote(path) + " belongs to uid " + std::to_string(st.st_uid) + ", not " +
                          std::to_string(::geteuid()));
    // bind refuses a path that already exists, even with nobody listening, so the stale socket
    // must go first. ENOENT only means it vanished since the lstat.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_fail(errno);
  } else if (errno != ENOENT) {
    return sys_fail(errno);
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys_fail(errno);
  // Linux gives the socket file the socket inode's mode minus the umask; both keep others out.
  ::fchmod(fd.get(), 0600);
  int rc, err = 0;
  {
    // umask is process-wide: no other thread may see it narrowed or interleave its own change.
    std::lock_guard guard(umask_mutex());
    mode_t old = ::umask(077);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    if (rc != 0) err = errno;
    ::umask(old);
  }
  if (rc != 0) return sys_fail(err);
  // By now bind has created the file, so a failed listen removes it rather than leave a socket
  // nobody serves.
  if (::listen(fd.get(), backlog) != 0) {
    err = errno;
    ::unlink(path.c_str());
    return sys_fail(err);
  }
  return fd;
}

// Errors that concern one connection or a passing shortage of descriptors or memory.
// accept_peer_fd reports them as retry, so a caller can tell them from a listener that no longer
// works.
bool transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

SysResult<uid_t> Socket::peer_uid() const {
  return peer_uid_of(fd());
}

void Listener::remove_files() const noexcept {
  // The socket goes before the lock file. In the other order, a new owner could lock a fresh file
  // and bind its own socket, which this unlink would then delete. A listener from
  // listen_socket_locked has no lock path and leaves the lock file alone.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
}

std::string socket_lock_path(const std::string& socket_path) {
  return socket_path + ".lock";
}

SysResult<Listener> listen_socket(const std::string& path, const std::string& lock_path, int backlog) {
  auto lock = take_owner_lock(path, lock_path);
  if (!lock) return std::unexpected(lock.error());
  auto sock = bind_and_listen(path, backlog);
  if (!sock) return std::unexpected(sock.error());
  Listener l;
  // The lock moves into the listener and so is held along with the socket; when binding fails, it
  // is still local and goes with this call.
  l.lock_ = std::move(*lock);
  l.sock_ = std::move(*sock);
  l.path_ = path;
  l.lock_path_ = lock_path;
  return l;
}

// Takes no lock itself, yet bind_and_listen removes an existing socket of ours, so the caller must
// already have ruled out another server on this path.
SysResult<Listener> listen_socket_locked(const std::string& path, int backlog) {
  auto sock = bind_and_listen(path, backlog);
  if (!sock) return std::unexpected(sock.error());
  Listener l;
  l.sock_ = std::move(*sock);
  l.path_ = path;
  return l;
}

SysResult<void> check_peer(int fd) {
  auto uid = peer_uid_of(fd);
  if (!uid) return std::unexpected(uid.error());
  uid_t ours = ::geteuid();
  // For a process running as uid 1000, peers 1000 and 0 pass and 1001 is refused; for root, only 0
  // passes.
  if (*uid == ours || *uid == 0) return {};
  const std::string allowed = ours == 0 ? "only root" : "only uid " + std::to_string(ours) + " and root";
  return std::unexpected(SysError{SysErrc::foreign_peer, 0,
                                   "refused a peer running as uid " + std::to_string(*uid) + " (" + allowed +
                                       " may connect)"});
}

SysResult<Socket> accept_peer(const Listener& listener) {
  return accept_peer(listener.fd());
}

SysResult<Socket> accept_peer(int listen_fd) {
  auto fd = accept_peer_fd(listen_fd);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return Socket(std::move(*fd));
}

SysResult<Fd> accept_peer_fd(int listen_fd) {
  // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it blocks, as
  // pipe_read and pipe_write expect.
  Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) {
    int err = errno;
    return sys_fail(err, transient_accept_error(err) ? SysErrc::retry : SysErrc::os);
  }
  if (auto ok = check_peer(fd.get()); !ok) {
    // A peer we cannot identify is refused like a foreign one; it must not end the accept loop.
    if (ok.error().code == SysErrc::foreign_peer) return std::unexpected(ok.error());
    return std::unexpected(SysError{SysErrc::foreign_peer, ok.error().err,
                                     "refused a peer whose uid could not be read: " + ok.error().message()});
  }
  return fd;
}

SysResult<Socket> open_pipe(const std::string& path, const ConnectPolicy& policy) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  // Each turn makes a new socket. An interrupted connect goes round again without counting as an
  // attempt or sleeping.
  for (int attempt = 1;;) {
    // Non-blocking, so a full backlog answers EAGAIN instead of blocking the connect.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return sys_fail(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Back to blocking mode, since pipe_read and pipe_write pass EAGAIN on as an error instead
      // of waiting.
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sys_fail(errno);
      // The client checks the server as well, so it does not exchange data with another user's
      // process listening at this path.
      if (auto ok = check_peer(fd.get()); !ok) return std::unexpected(ok.error());
      return Socket(std::move(fd));
    }
    int err = errno;
    switch (err) {
      case EINTR:
        continue;
      case ENOENT:
      // Either there is no file, or a socket file is there with nobody listening; to a client both
      // mean that no server runs.
      case ECONNREFUSED:
        return sys_fail(err, SysErrc::no_such_socket);
      case EACCES:
        return sys_fail(err, SysErrc::access_denied);
      case EAGAIN:
        break;
      default:
        return sys_fail(err);
    }
    // Called before the limit is tested, so the last attempt is reported too: with attempts at 3
    // and a backlog that stays full, it gets 1, 2 and 3, with two sleeps between, and then the
    // call times out.
    if (policy.on_busy) policy.on_busy(attempt);
    if (attempt >= attempts) return std::unexpected(SysError{SysErrc::timed_out, ETIMEDOUT, {}});
    ++attempt;
    std::this_thread::sleep_for(policy.busy_wait);
  }
}

SysResult<size_t> pipe_read(const Socket& s, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    // A peer that vanished with unread data of ours resets the connection: still end of data.
    if (err == ECONNRESET) return 0;
    return sys_fail(err);
  }
}

SysResult<size_t> pipe_write(const Socket& s, const void* data, size_t len) {
  // Answered without a send, so that a 0 from send below can be treated as a broken pipe.
  if (len == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would by
    // default end the process.
    ssize_t n = ::send(s.fd(), data, len, MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    int err = n == 0 ? EPIPE : errno;
    if (err == EINTR) continue;
    return write_failure(err);
  }
}

SysResult<size_t> socket_try_write(int fd, std::string_view data) {
  if (data.empty()) return 0;
  for (;;) {
    // MSG_DONTWAIT affects this call alone, leaving the descriptor's mode unchanged for its other
    // users.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    // A full socket buffer counts as 0 bytes written, not as a failure, unlike Pty::try_write,
    // which returns the EAGAIN.
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    return write_failure(err);
  }
}

SysResult<void> pipe_write_frames(const Socket& s, std::span<const std::string> frames) {
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t next = 0;
  while (next < frames.size()) {
    size_t count = 0;
    // Gathers up to 64 frames for one sendmsg without copying them together: 150 frames go out in
    // batches of 64, 64 and 22. The const_cast is sound because sendmsg only reads the buffers.
    for (; next + count < frames.size() && count < kMaxIov; ++count) {
      iov[count].iov_base = const_cast<char*>(frames[next + count].data());
      iov[count].iov_len = frames[next + count].size();
    }
    next += count;
    iovec* cur = iov;
    size_t left = count;
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = left;
      ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_failure(n == 0 ? EPIPE : errno);
      size_t k = static_cast<size_t>(n);
      // Skips the frames that went out whole, then trims the one cut short. With frames of 10, 20
      // and 30 bytes and 25 sent, the first is dropped, k becomes 15, and the second keeps its
      // last 5 bytes for the next send.
      while (left > 0 && k >= cur->iov_len) {
        k -= cur->iov_len;
        ++cur;
        --left;
      }
      if (left > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + k;
        cur->iov_len -= k;
      }
    }
  }
  return {};
}

SysResult<void> pipe_write_all(const Socket& s, const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    // One write may take only part of the data, so the pointer and length advance by what was
    // accepted. After a failure the caller does not learn how much was sent.
    auto n = pipe_write(s, p, len);
    if (!n) return std::unexpected(n.error());
    p += *n;
    len -= *n;
  }
  return {};
}

SysResult<bool> pipe_read_exact(const Socket& s, void* buf, size_t len) {
  auto p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    auto n = pipe_read(s, p + got, len - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // An end is clean only before the first byte. With len 8, an end after 0 bytes gives false
      // and an end after 3 gives truncated; a len of 0 gives true without reading.
      if (got == 0) return false;
      return std::unexpected(SysError{SysErrc::truncated, 0, {}});
    }
    got += *n;
  }
  return true;
}

bool peer_hung_up(int fd) {
  // A peer that only shut its sending side down shows as POLLRDHUP; a whole close as POLLHUP.
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do {
    // The zero timeout makes this a probe that returns at once, and it consumes no data.
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // poll reports these three flags without being asked. POLLRDHUP alone gives false, because a
  // peer that has only finished sending can still receive an answer.
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The duplicate is never closed here: the end of the process closes it.
void keep_until_exit(int fd) { (void)::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace zc::platform
