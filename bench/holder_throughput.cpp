// Output throughput of a program inside a real holder, drained by a fake core as fast as it can,
// against a plain loop reading the same program's output from a pty directly.
//
//   holder_throughput [MB]      (default 200)
//
// The last line is "ratio_vs_raw_pty: <holder MB/s ÷ raw MB/s>".
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/e2e/harness.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds one message: a 9-byte header (kind in byte 0, `id` in bytes 1-4, payload length in bytes
// 5-8, both low byte first), then the payload. A payload of 300 bytes puts 44, 1, 0, 0 in bytes
// 5-8.
std::string frame(uint8_t kind, uint32_t id, const std::string& payload) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    out[5 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  return out + payload;
}

// Raw mode keeps the terminal from altering the output, so the bytes read can be compared with
// `bytes`. The text goes unescaped into a JSON string in holder_run, so it must hold no double
// quote or backslash.
std::string writer_line(uint64_t bytes) {
  return "stty raw -echo; exec head -c " + std::to_string(bytes) + " /dev/zero";
}

// Reads frames from the holder until the Exit of terminal `id`; returns the Output bytes seen.
uint64_t g_frames = 0;

// End of stream or a read error returns the count so far; the caller finds a short run by
// comparing it with what it asked for.
uint64_t drain_until_exit(int fd, uint32_t id) {
  std::vector<char> buf(4 << 20);
  size_t have = 0;
  uint64_t output = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) return output;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (have - pos >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + pos);
      // The top byte is widened before its shift, since 128 or more shifted by 24 would not fit a
      // signed int.
      uint32_t fid = h[1] | h[2] << 8 | h[3] << 16 | uint32_t(h[4]) << 24;
      uint32_t len = h[5] | h[6] << 8 | h[7] << 16 | uint32_t(h[8]) << 24;
      // An incomplete frame waits for the next read. The buffer must grow to hold it whole: once
      // full, it would make read() ask for 0 bytes and the 0 returned would pass for the end.
      // Resizing leaves `h` dangling, hence the break.
      if (have - pos < 9 + size_t{len}) {
        if (9 + size_t{len} > buf.size()) buf.resize(9 + size_t{len});
        break;
      }
      if (h[0] == 103 && fid == id) {
        output += len;
        ++g_frames;
      }
      if (h[0] == 106 && fid == id) return output;
      pos += 9 + len;
    }
    // Moves the unfinished tail to the front, where the next read appends to it.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

double holder_run(zc::test::Env& env, const std::string& socket, uint32_t id, uint64_t bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // The holder has only just been spawned before the first round and may not be listening yet, so
  // connecting is retried for up to 10 s.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "cannot connect to the holder\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto send = [&](const std::string& f) { (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL); };
  send(frame(1, 0, R"({"version":1})"));
  std::string spawn = R"({"argv":["sh","-c",")" + writer_line(bytes) + R"("],"env":{"PATH":"/usr/bin:/bin","ZC_SESSION":")" +
                      env.session() + R"("},"cwd":"/","cols":80,"rows":24})";
  // Connecting stays outside the measured time; starting the shell is inside it, as in raw_run.
  auto t0 = Clock::now();
  send(frame(2, id, spawn));
  uint64_t got = drain_until_exit(fd, id);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  send(frame(6, id, ""));
  ::close(fd);
  if (got != bytes) {
    std::fprintf(stderr, "holder delivered %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
    std::exit(1);
  }
  // Decimal megabytes: 200,000,000 bytes in 0.5 s give 400 MB/s.
  return bytes / 1e6 / secs;
}

double raw_run(uint64_t bytes) {
  zc::platform::PtyProgram p;
  p.argv = {"sh", "-c", writer_line(bytes)};
  p.cwd = "/";
  p.env = {{"PATH", "/usr/bin:/bin"}};
  auto t0 = Clock::now();
  auto started = zc::platform::spawn_on_pty(p);
  if (!started) {
    std::fprintf(stderr, "cannot start: %s\n", started.error().message().c_str());
    std::exit(1);
  }
  std::vector<char> buf(65536);
  uint64_t got = 0;
  for (;;) {
    auto r = started->pty->read(buf.data(), buf.size());
    // An error ends the loop like an empty read, because Linux reports EIO on a pty master once
    // the other side is closed. The byte count below catches a real failure.
    if (!r || *r == 0) break;
    got += *r;
  }
  (void)started->process->wait_exit();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != bytes) {
    std::fprintf(stderr, "raw pty delivered %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
    std::exit(1);
  }
  return bytes / 1e6 / secs;
}

// User plus system CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  auto text = zc::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one: the text after it starts at field 3.
  size_t close = text->rfind(')');
  std::istringstream in(text->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both fields are in clock ticks: 150 ticks at 100 per second are 1.5 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const uint64_t bytes = mb * 1000 * 1000;
  constexpr int kRounds = 5;

  zc::test::Env env;
  env.set("ZC_HOLDER_GRACE_MS", "600000");
  const std::string socket = (env.root() / "h.sock").string();
  zc::test::Child holder = env.spawn({"zc", "hold", "--socket", socket});

  std::vector<double> in_holder, raw;
  uint64_t frames = 0;
  for (int round = 0; round < kRounds; ++round) {
    // This process is the reader in raw_run, so its own CPU time is taken; the writer, a child, is
    // not in it.
    double self0 = cpu_seconds(::getpid());
    raw.push_back(raw_run(bytes));
    double raw_cpu = cpu_seconds(::getpid()) - self0;
    g_frames = 0;
    double cpu0 = cpu_seconds(holder.pid);
    // Ids run from 1 to 5, a new one for each round on the same holder.
    in_holder.push_back(holder_run(env, socket, static_cast<uint32_t>(round + 1), bytes));
    double cpu = cpu_seconds(holder.pid) - cpu0;
    frames = g_frames;
    std::printf("round %d: raw pty %.1f MB/s (reader CPU %.2f s), through the holder %.1f MB/s (holder CPU %.2f s)\n",
                round + 1, raw.back(), raw_cpu, in_holder.back(), cpu);
  }
  // Sorted only after the rounds are printed, since those lines use back(). With five rounds,
  // index 2 is the median.
  std::sort(raw.begin(), raw.end());
  std::sort(in_holder.begin(), in_holder.end());
  const double r = raw[kRounds / 2], h = in_holder[kRounds / 2];
  std::printf("output: %llu MB per run, median of %d runs\n", (unsigned long long)mb, kRounds);
  std::printf("output frames in the last run: %llu (%.0f bytes each)\n", (unsigned long long)frames,
              frames ? double(bytes) / double(frames) : 0.0);
  std::printf("raw_pty_mb_per_s: %.1f\n", r);
  std::printf("holder_mb_per_s: %.1f\n", h);
  std::printf("ratio_vs_raw_pty: %.3f\n", h / r);
  ::kill(holder.pid, SIGTERM);
  env.wait(holder.pid);
  return 0;
}
