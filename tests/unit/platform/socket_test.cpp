/*
 * Plays server and client in one process over Unix stream sockets in a temporary folder. Most
 * tests take a connected Pair, move bytes through it, then drop or shut down one end and check
 * what the other end sees: end of data, truncation or a broken pipe. Others work on the listener
 * alone, covering its lock, stale files, file modes, path length, a full backlog and a shortage of
 * descriptors. Threads come in where a call has to block, since a single thread cannot both fill a
 * socket and drain it.
 */
#include "platform/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

// Tests declare it before the sockets that live in it. Locals are destroyed in reverse order, so
// the folder goes last.
struct SocketDir : test::TempDir {
  std::string sock(const std::string& name = "s.sock") const { return *this / name; }
};

// A listening socket bound at `path` and closed again: the file a crashed server leaves behind.
void make_stale_socket(const std::string& path) {
  // bind alone creates the file, and closing the descriptor does not remove it. Nobody listens
  // there, so a later connect gets ECONNREFUSED.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// Both ends of one connection and the listener it came through. Assigning an empty Socket to an
// end drops that copy, which is how the tests make a peer vanish.
struct Pair {
  Listener listener;
  Socket client;
  Socket server;
};

Pair connected(const SocketDir& dir) {
  Pair p;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  EXPECT_TRUE(l) << l.error().message();
  p.listener = std::move(*l);
  // This connects before anyone accepts, all on one thread. That works because the kernel
  // completes a Unix connect as soon as the connection is queued in the backlog.
  auto c = open_pipe(dir.sock());
  EXPECT_TRUE(c) << c.error().message();
  p.client = *c;
  auto s = accept_peer(p.listener);
  EXPECT_TRUE(s) << s.error().message();
  p.server = *s;
  return p;
}

// Does a single read, so it may return less than the peer sent, and it blocks while nothing has
// arrived. An empty string means end of data; a failed read also returns one, but is recorded as a
// test failure.
std::string read_some(const Socket& s, size_t max = 4096) {
  std::string buf(max, '\0');
  auto n = pipe_read(s, buf.data(), buf.size());
  EXPECT_TRUE(n) << n.error().message();
  buf.resize(n ? *n : 0);
  return buf;
}

bool cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Socket, BytesTravelBothWaysAndEndOfDataAfterClose) {
  SocketDir dir;
  Pair p = connected(dir);
  ASSERT_TRUE(pipe_write_all(p.client, "hello"));
  EXPECT_EQ(read_some(p.server), "hello");
  // The length is given explicitly because the leading NUL would otherwise end the string at once.
  // NUL and 0xff must both pass unchanged.
  ASSERT_TRUE(pipe_write_all(p.server, std::string_view("\0ok\xff", 4)));
  EXPECT_EQ(read_some(p.client), std::string_view("\0ok\xff", 4));

  // Dropping the last copy closes the fd; the other side sees end of data, then broken pipe.
  p.server = Socket();
  EXPECT_EQ(read_some(p.client), "");
  // Getting an error back also shows that no SIGPIPE ended the test process.
  auto w = pipe_write(p.client, "12345");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, SysErrc::broken_pipe);
  EXPECT_EQ(w.error().message(), "Broken pipe (os error 32)");
  // An empty write moves nothing and is no error, even towards a vanished peer.
  auto empty = pipe_write(p.client, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST(Socket, PeerVanishingWithUnreadDataIsStillEndOfData) {
  SocketDir dir;
  Pair p = connected(dir);
  ASSERT_TRUE(pipe_write_all(p.client, "never read"));
  ASSERT_TRUE(pipe_write_all(p.server, "x"));
  p.server = Socket();  // closing with unread input resets the connection
  EXPECT_EQ(read_some(p.client), "x");
  // Once the queued byte is read, Linux reports the reset as ECONNRESET. pipe_read is expected to
  // turn that into end of data.
  EXPECT_EQ(read_some(p.client), "");
}

TEST(Socket, LargeWritesArriveWholeAndInOrder) {
  SocketDir dir;
  Pair p = connected(dir);
  std::string big(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so the shifted term adds 1 for each 8 KiB block. Byte 0
  // is 0 and byte 8192 is 1, which makes a lost or swapped block visible.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  // 4 MiB does not fit in the socket buffers, so the write blocks until the main thread reads. On
  // one thread the two would wait for each other forever.
  std::thread writer([&] {
    EXPECT_TRUE(pipe_write_all(p.client, big));
    p.client.shutdown();
  });
  std::string got(big.size(), '\0');
  auto full = pipe_read_exact(p.server, got.data(), got.size());
  writer.join();
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(*full);
  EXPECT_TRUE(got == big);
}

// The holder's link writer: many frames of all sizes, more than fit in one system call, with the
// reader draining slowly enough that sends are cut short.
TEST(Socket, FramesArriveWholeAndInOrder) {
  SocketDir dir;
  Pair p = connected(dir);
  std::vector<std::string> frames;
  std::string expect;
  for (size_t i = 0; i < 300; ++i) {
    // Frame 0 has 262144 bytes and frame 7 has 262151, while the others have 0 to 4. Frame 5 is
    // empty, so empty frames also sit between full ones.
    const size_t size = i % 7 == 0 ? (256u << 10) + i : i % 5;  // big ones force partial writes
    std::string f(size, '\0');
    for (size_t k = 0; k < size; ++k) f[k] = static_cast<char>(i + k * 13);
    expect += f;
    frames.push_back(std::move(f));
  }
  std::thread writer([&] {
    auto r = pipe_write_frames(p.client, frames);
    EXPECT_TRUE(r) << r.error().message();
    // Ends the stream, without which the read loop below would never get its 0.
    p.client.shutdown();
  });
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = pipe_read(p.server, buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
  // The client is already shut down for writing, so success here means an empty list is never
  // turned into a send.
  EXPECT_TRUE(pipe_write_frames(p.client, std::vector<std::string>{})) << "nothing to write is no failure";
}

TEST(Socket, FramesToAPeerThatHasGoneAreABrokenPipe) {
  SocketDir dir;
  Pair p = connected(dir);
  p.server = Socket();
  const std::vector<std::string> frames(8, std::string(1 << 20, 'x'));
  auto r = pipe_write_frames(p.client, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SysErrc::broken_pipe);
  EXPECT_EQ(r.error().message(), "Broken pipe (os error 32)");
}

TEST(Socket, ReadExactTellsCleanEndFromTruncation) {
  SocketDir dir;
  Pair p = connected(dir);
  char buf[8];
  ASSERT_TRUE(pipe_write_all(p.client, "abc"));
  p.client = Socket();
  // 3 of the 8 wanted bytes arrive before the end, which is an error. An end before the first
  // byte, as in the second half, is a success holding false.
  auto partial = pipe_read_exact(p.server, buf, sizeof buf);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, SysErrc::truncated);
  EXPECT_EQ(partial.error().message(), "unexpected end of data");

  // The first pair's listener still holds its path, so the second pair needs a folder of its own.
  SocketDir other;
  Pair q = connected(other);
  q.client = Socket();
  auto clean = pipe_read_exact(q.server, buf, sizeof buf);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(*clean);
}

TEST(Socket, SecondListenerOnAPathIsRefusedWhileTheFirstLives) {
  SocketDir dir;
  auto first = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(first) << first.error().message();
  auto second = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, SysErrc::in_use);
  EXPECT_NE(second.error().message().find(dir.sock()), std::string::npos);
  // The refused listener must not have touched the first one's socket.
  ASSERT_TRUE(open_pipe(dir.sock()));

  *first = Listener();
  // Dropping the first listener must also release its lock, or this would be refused as in_use.
  auto third = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_TRUE(open_pipe(dir.sock()));
  // The client was a temporary and is closed by now. Its connection still waits in the backlog and
  // can be accepted.
  EXPECT_TRUE(accept_peer(*third));
}

TEST(Socket, StaleSocketFileIsReplaced) {
  SocketDir dir;
  make_stale_socket(dir.sock());
  ASSERT_TRUE(fs::exists(dir.sock()));
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(l) << l.error().message();
  auto c = open_pipe(dir.sock());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(accept_peer(*l));
}

TEST(Socket, AFileThatIsNotASocketIsNeverRemoved) {
  SocketDir dir;
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // listen is tried.
  std::ofstream(dir.sock()) << "someone's data";
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().err, EADDRINUSE);
  std::ifstream in(dir.sock());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "someone's data");
}

TEST(Socket, ListenerWithoutItsOwnLockForACallerThatHoldsOne) {
  SocketDir dir;
  // This variant takes no lock and creates no lock file, so keeping a second server off the path
  // is up to the caller.
  auto l = listen_socket_locked(dir.sock());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->lock_path(), "");
  EXPECT_FALSE(fs::exists(socket_lock_path(dir.sock())));
  ASSERT_TRUE(open_pipe(dir.sock()));
  EXPECT_TRUE(accept_peer(*l));
}

TEST(Socket, RemoveFilesLeavesNothingToConnectTo) {
  SocketDir dir;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(l);
  ASSERT_TRUE(fs::exists(socket_lock_path(dir.sock())));
  // The listener is still open here. Only its names are gone, and that is enough to make a new
  // connect fail.
  l->remove_files();
  EXPECT_FALSE(fs::exists(dir.sock()));
  EXPECT_FALSE(fs::exists(socket_lock_path(dir.sock())));
  auto c = open_pipe(dir.sock());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SysErrc::no_such_socket);
}

TEST(Socket, SocketFileKeepsOthersOutWhateverTheUmask) {
  SocketDir dir;
  // With a umask of 0 the kernel strips no permission bits, so the private modes checked below
  // must come from listen_socket itself. The umask is process-wide and is put back before an
  // assertion can leave the test.
  mode_t old = ::umask(0);
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ::umask(old);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::lstat(socket_lock_path(dir.sock()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Socket, ConnectingToNothingFailsAtOnceAsNoSuchSocket) {
  SocketDir dir;
  make_stale_socket(dir.sock("stale.sock"));
  struct Case {
    std::string path;
    int err;
  };
  // A missing file, a missing folder and a socket without a listener all give the same code. Only
  // err tells ENOENT from ECONNREFUSED.
  for (const Case& c : {Case{dir.sock("missing.sock"), ENOENT}, Case{dir.sock("stale.sock"), ECONNREFUSED},
                        Case{(fs::path(dir.path()) / "no-folder" / "x.sock").string(), ENOENT}}) {
    int busy = 0;
    ConnectPolicy policy;
    // Counts the busy retries. The 0 expected below shows that these failures are final at the
    // first try.
    policy.on_busy = [&](int) { ++busy; };
    auto r = open_pipe(c.path, policy);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, SysErrc::no_such_socket) << c.path;
    EXPECT_EQ(r.error().err, c.err) << c.path;
    EXPECT_EQ(r.error().message(),
              std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")");
    EXPECT_EQ(busy, 0) << c.path;
  }
}

TEST(Socket, PathLengthLimitIs107Bytes) {
  SocketDir dir;
  std::string base = dir.path() + "/";
  // sun_path has 108 bytes on Linux and one goes to the closing NUL. With a base of 20 bytes, 87
  // letters still fit and 88 do not.
  std::string fits = base + std::string(107 - base.size(), 'a');
  std::string too_long = base + std::string(108 - base.size(), 'b');
  ASSERT_EQ(fits.size(), 107u);
  auto l = listen_socket(fits, dir.sock("fits.lock"));
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(open_pipe(fits));

  auto bad = listen_socket(too_long, dir.sock("long.lock"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err, ENAMETOOLONG);
  auto bad_open = open_pipe(too_long);
  ASSERT_FALSE(bad_open);
  EXPECT_EQ(bad_open.error().err, ENAMETOOLONG);
  // The explicit length keeps the NUL inside the path. Handed on as a C string, the path would be
  // cut to "/tmp/a" and name another file.
  auto nul = open_pipe(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().err, EINVAL);
}

// Queues connections on a backlog-0 listener that never accepts until the kernel says EAGAIN.
std::vector<Fd> fill_backlog(const std::string& path) {
  std::vector<Fd> queued;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The bound turns a backlog that never fills into a test failure instead of an endless loop.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so a full backlog answers EAGAIN; a blocking connect would wait for an accept
    // that never comes.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      return queued;
    }
    queued.push_back(std::move(fd));
  }
  ADD_FAILURE() << "the backlog never filled";
  return queued;
}

TEST(Socket, BusySocketIsRetriedUntilTimedOut) {
  SocketDir dir;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()), 0);
  ASSERT_TRUE(l);
  auto queued = fill_backlog(dir.sock());
  std::vector<int> attempts;
  ConnectPolicy policy;
  policy.on_busy = [&](int attempt) { attempts.push_back(attempt); };
  auto r = open_pipe(dir.sock(), policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SysErrc::timed_out);
  EXPECT_EQ(r.error().message(), "timed out");
  // Under the default policy on_busy is called 50 times, with attempts numbered from 1, before
  // open_pipe gives up.
  ASSERT_EQ(attempts.size(), 50u);
  EXPECT_EQ(attempts.front(), 1);
  EXPECT_EQ(attempts.back(), 50);
}

TEST(Socket, BusySocketThatFreesUpIsConnected) {
  SocketDir dir;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()), 0);
  ASSERT_TRUE(l);
  auto queued = fill_backlog(dir.sock());
  int busy = 0;
  ConnectPolicy policy;
  policy.on_busy = [&](int) {
    // The second busy call accepts one queued connection while open_pipe is still running. The
    // next try then gets in, so the count stays at 2.
    if (++busy == 2) {
      auto drained = accept_peer(*l);  // frees one place in the backlog
      EXPECT_TRUE(drained);
    }
  };
  auto r = open_pipe(dir.sock(), policy);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(busy, 2);
}

TEST(Socket, ShutdownFromAnotherThreadEndsABlockedRead) {
  SocketDir dir;
  Pair p = connected(dir);
  std::atomic<bool> started{false};
  // 99 cannot come from a read into a 16-byte buffer, so the 0 checked later must have been set by
  // the reader.
  SysResult<size_t> got = 99;
  std::thread reader([&] {
    char buf[16];
    started = true;
    got = pipe_read(p.server, buf, sizeof buf);
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before the read, so this pause gives the thread time to block in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Shutdown acts on the connection and leaves the descriptor number taken, so the reader cannot
  // end up on a reused one.
  p.server.shutdown();
  reader.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);
  // The fd stays open for its owners; writes now fail as broken pipe.
  EXPECT_GE(::fcntl(p.server.fd(), F_GETFD), 0);
  auto w = pipe_write(p.server, "late");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, SysErrc::broken_pipe);
  // The peer sees end of data too.
  EXPECT_EQ(read_some(p.client), "");
}

TEST(Socket, ShutdownEndsABlockedWrite) {
  SocketDir dir;
  Pair p = connected(dir);
  SysResult<void> wrote;
  std::thread writer([&] {
    std::string lots(16 << 20, 'x');  // far more than the socket buffers hold
    wrote = pipe_write_all(p.client, lots);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nobody reads from the server end, so this shutdown is the only thing that can release the
  // writer. The result is looked at only after the join.
  p.client.shutdown();
  writer.join();
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, SysErrc::broken_pipe);
}

TEST(Socket, SharedCopiesKeepTheFdOpenUntilTheLastGoes) {
  SocketDir dir;
  Pair p = connected(dir);
  // The number is kept because p.server is emptied below, and the test still has to ask the kernel
  // whether the descriptor is open.
  int fd = p.server.fd();
  Socket copy = p.server;
  p.server = Socket();
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ASSERT_TRUE(pipe_write_all(p.client, "still"));
  EXPECT_EQ(read_some(copy), "still");
  copy = Socket();
  EXPECT_EQ(read_some(p.client), "");
}

TEST(Socket, EveryFdIsCloseOnExecAndConnectionsBlock) {
  SocketDir dir;
  Pair p = connected(dir);
  for (int fd : {p.listener.fd(), p.client.fd(), p.server.fd()}) {
    EXPECT_TRUE(cloexec(fd)) << fd;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
  }
}

TEST(Socket, AcceptOutOfDescriptorsIsRetryableAndLosesNoConnection) {
  SocketDir dir;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(l);
  auto c = open_pipe(dir.sock());
  ASSERT_TRUE(c);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  for (;;) {
    // Duplicates standard input until no number below the limit is free, which leaves accept none
    // to use.
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  auto starved = accept_peer(*l);
  // Descriptors and limit are restored before the assertions, because a failed one returns at once
  // and would leave later tests starved.
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().code, SysErrc::retry);
  EXPECT_EQ(starved.error().err, EMFILE);

  // The failed accept left the connection in the backlog, so the same client is served now.
  auto s = accept_peer(*l);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(pipe_write_all(*c, "after"));
  EXPECT_EQ(read_some(*s), "after");
}

TEST(Socket, NonBlockingAcceptWithNothingPendingIsNotRetryable) {
  SocketDir dir;
  auto l = listen_socket(dir.sock(), socket_lock_path(dir.sock()));
  ASSERT_TRUE(l);
  ASSERT_EQ(::fcntl(l->fd(), F_SETFL, O_NONBLOCK), 0);
  auto r = accept_peer(*l);
  ASSERT_FALSE(r);
  // Unlike the EMFILE case, an empty queue must not be reported as retry.
  EXPECT_EQ(r.error().code, SysErrc::os);
  EXPECT_EQ(r.error().err, EAGAIN);
}

TEST(Socket, OwnUidAndRootPeersPass) {
  SocketDir dir;
  Pair p = connected(dir);
  auto uid = p.server.peer_uid();
  ASSERT_TRUE(uid);
  // Both ends belong to this process, so the peer's uid is its own effective uid.
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_TRUE(check_peer(p.server.fd()));
  EXPECT_TRUE(check_peer(p.client.fd()));
  // Not a socket: the check fails rather than letting the fd through.
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto bad = check_peer(file.get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err, ENOTSOCK);
}

}  // namespace
}  // namespace zc::platform
