#include "server/wire/writer.hpp"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <string>
#include <vector>

#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "wire/output.hpp"
#include "runtime/viewers/viewers.hpp"

namespace zc::server {

namespace {

// Frames chosen before one write, at most about this many bytes: each is chosen exactly as if
// written alone, and a busy stream costs one system call per batch rather than per 16 KiB.
constexpr size_t kBatchBytes = size_t{256} << 10;

void repaint_pass(runtime::Runtime& rt, const wire::ConnectionOutput& output) {
  auto s = rt.lock();
  for (const auto& [id, live] : s->lives)
    if (!live->viewers.empty()) viewers::repaint(*s, id, &output);
}

}  // namespace

asio::awaitable<void> framed_writer_task(std::shared_ptr<runtime::Runtime> rt,
                                         std::shared_ptr<wire::ConnectionOutput> output,
                                         asio::local::stream_protocol::socket& socket) {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  // While this writer waits, whoever queues output writes it straight to the socket; never once the
  // writer is gone, as the socket's number may then name another file.
  struct DirectWrites {
    wire::ConnectionOutput& out;
    DirectWrites(wire::ConnectionOutput& o, int fd) : out(o) {
      std::lock_guard lk(out.mu);
      out.direct_fd = fd;
      out.writer_idle = true;
    }
    ~DirectWrites() {
      std::lock_guard lk(out.mu);
      out.direct_fd = -1;
      out.writer_idle = false;
    }
  } direct(*output, socket.native_handle());
  for (;;) {
    co_await output->writer_wake.wait();
    repaint_pass(*rt, *output);
    for (;;) {
      batch.clear();
      size_t bytes = 0;
      {
        std::lock_guard lk(output->mu);
        while (bytes < kBatchBytes) {
          std::optional<std::string> f = wire::next_frame(output->state);
          if (!f) break;
          bytes += f->size();
          batch.push_back(std::move(*f));
        }
        output->writer_idle = batch.empty();
      }
      if (batch.empty()) break;
      buffers.clear();
      for (const std::string& f : batch) buffers.emplace_back(asio::buffer(f));
      asio::error_code ec;
      co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
}

}  // namespace zc::server
