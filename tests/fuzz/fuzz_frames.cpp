// Any bytes on a framed connection. The client's reader (the attach client, links) takes them as a
// hello line and frames or stops with its reason, and what it took is exactly the bytes it read;
// the attach client's stream thread shows a channel's data and credits back what it received; and
// the core, given them as a client's frames, reads each payload and keeps its channels' credit and
// closes sound, so that everything it then writes is whole frames.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/types.hpp"
#include "settings/config.hpp"
#include "cli/attach/output_thread.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/socket.hpp"
#include "wire/frame.hpp"
#include "wire/output.hpp"
#include "wire/blocking.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_frames: %s\n", what);
  std::abort();
}

// A connection whose far end has sent `bytes` and closed its sending side.
struct Link {
  platform::Socket near, far;
  explicit Link(std::string_view bytes) {
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "no socket pair");
    near = platform::Socket(platform::Fd(sv[0]));
    far = platform::Socket(platform::Fd(sv[1]));
    check(platform::pipe_write_all(far, bytes).has_value(), "the input does not fit the socket");
    ::shutdown(far.fd(), SHUT_WR);
  }
};

std::vector<wire::Frame> read_all(wire::FrameReader& r) {
  std::vector<wire::Frame> frames;
  while (auto f = r.read_frame()) frames.push_back(std::move(*f));
  return frames;
}

// The reader takes whole frames up to the first it cannot, and says why it stopped.
void client_reader(std::string_view in) {
  Link link(in);
  wire::FrameReader r(link.near);
  const std::vector<wire::Frame> frames = read_all(r);
  std::string taken;
  for (const wire::Frame& f : frames) taken += wire::encode_frame(f.channel, f.kind, f.payload);
  check(in.starts_with(taken), "frames that are not the bytes read");
  const std::string& why = r.end_reason();
  if (why.empty()) {
    check(taken.size() == in.size(), "a clean end with bytes left");
  } else if (why == "frame too large") {
    check(in.size() - taken.size() >= wire::kHeaderBytes &&
              wire::decode_header(in.substr(taken.size())).length > wire::MAX_FRAME,
          "a frame refused as too large that is not");
  } else {
    check(why == "unexpected end of file" && taken.size() < in.size(), "an end inside a frame misreported");
  }

  // After a hello line, the same bytes behind it.
  Link again(in);
  wire::FrameReader l(again.near);
  if (auto line = l.read_line()) {
    check(in.starts_with(*line + "\n") || *line == in, "a line that is not the bytes read");
    (void)json::parse(*line);
    (void)read_all(l);
  }
}

// The attach client's stream thread on `channel`: what it shows and what it credits back.
void attach_stream(std::string_view in, uint32_t channel) {
  Link link(in);
  wire::FrameWriter writer(link.near);
  cli::attach::CloseSlot slot;
  std::atomic<bool> ended{false};
  std::string shown;
  // The core's end reads the credits as they come, so a long stream never fills the socket.
  std::vector<wire::Frame> sent_back;
  std::thread core([&] {
    wire::FrameReader back(link.far);
    sent_back = read_all(back);
  });
  cli::attach::output_thread({}, wire::FrameReader(link.near), channel,
                             cli::attach::OutputShared{writer, slot, ended, [&](std::string_view b) { shown += b; }});
  ::shutdown(link.near.fd(), SHUT_WR);
  core.join();
  check(ended.load(), "the stream thread ended without saying so");
  // What it should have credited: every DATA payload of its channel before its CLOSE.
  uint64_t owed = 0;
  {
    Link copy(in);
    wire::FrameReader r(copy.near);
    while (auto f = r.read_frame()) {
      if (f->channel != channel) continue;
      if (f->kind == uint8_t(wire::FrameKind::CLOSE)) break;
      if (f->kind == uint8_t(wire::FrameKind::DATA)) owed += f->payload.size();
    }
  }
  uint64_t credited = 0;
  for (const wire::Frame& f : sent_back) {
    check(f.channel == channel && f.kind == uint8_t(wire::FrameKind::CREDIT), "the client sent another frame");
    auto n = wire::read_credit_payload(f.payload);
    check(n.has_value(), "a credit the core cannot read");
    credited += *n;
  }
  check(credited == owed, "the client credited other than it received");
}

// The core's side: the client's frames applied to a connection's output as the connection does.
void core_side(std::string_view in) {
  wire::OutputState s;
  wire::open_channel(s, 1, false);
  wire::open_channel(s, 2, true);
  wire::open_channel(s, 7, false);
  (void)wire::queue_channel_output(s, 1, std::string(20000, 'a'));
  (void)wire::append_stream_bytes(s, 2, "one\ntwo\n");
  (void)wire::queue_channel_output(s, 7, std::string(3000, 'b'));
  Link link(in);
  wire::FrameReader r(link.near);
  size_t steps = 0;
  while (auto f = r.read_frame()) {
    if (f->channel == 0) {
      if (f->kind == uint8_t(wire::FrameKind::DATA)) (void)json::parse(f->payload);
      continue;
    }
    switch (static_cast<wire::FrameKind>(f->kind)) {
      case wire::FrameKind::CREDIT:
        if (auto credit = wire::read_credit_payload(f->payload)) wire::add_credit(s, f->channel, *credit);
        break;
      case wire::FrameKind::CLOSE: wire::close_channel_now(s, f->channel); break;
      case wire::FrameKind::RESIZE:
        if (auto cells = wire::read_size_payload(f->payload);
            cells && uint64_t{cells->first} * cells->second <= settings::config::kMaxCells)
          wire::queue_resize(s, f->channel, cells->first, cells->second);
        break;
      case wire::FrameKind::FACTS: (void)json::read_file_record<api::Display>(f->payload); break;
      case wire::FrameKind::DATA:
      case wire::FrameKind::AUTOMATIC_INPUT:
      case wire::FrameKind::FOCUS:
      default: break;
    }
    // The writer takes a frame now and then, as it would while the client writes.
    if (++steps % 3 == 0) (void)wire::next_frame(s);
  }
  wire::release_channel(s, 2);
  for (int i = 0; i < 64; ++i) {
    auto out = wire::next_frame(s);
    if (!out) break;
    check(out->size() >= wire::kHeaderBytes, "a frame shorter than its header");
    const wire::FrameHeader h = wire::decode_header(*out);
    check(h.length == out->size() - wire::kHeaderBytes, "a frame whose header lies about its length");
    check(h.kind != uint8_t(wire::FrameKind::DATA) || h.length <= wire::MAX_DATA_CHUNK, "a data frame over the chunk");
  }
}

}  // namespace

// Each input is written to files (or sent over sockets) and read back: fewer of them in CI.
extern "C" {
int zc_fuzz_runs = 500;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const uint32_t channel = 1 + data[0] % 3;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  client_reader(in);
  attach_stream(in, channel);
  core_side(in);
  return 0;
}
