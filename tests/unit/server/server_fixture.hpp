// A runtime and one served connection over a socket pair: the test holds the client end and talks
// raw JSON-RPC lines; the core's side runs on an io_context thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read_until.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "runtime/sync.hpp"
#include "server/connection.hpp"
#include "server/dispatch.hpp"
#include "support/runtime_fixture.hpp"

namespace zc::test {

struct ServerFixture : RuntimeFixture {
  asio::io_context io;
  asio::local::stream_protocol::socket client{io};
  std::shared_ptr<wire::Wakeup> stop = std::make_shared<wire::Wakeup>();
  std::atomic<bool> ended{false};
  std::thread loop;
  std::string pending;  // bytes read past the last line

  void TearDown() override {
    asio::error_code ec;
    client.close(ec);
    if (loop.joinable()) loop.join();
  }

  // Starts serving the other end of a fresh socket pair.
  void serve() {
    asio::local::stream_protocol::socket core_end(io);
    asio::local::connect_pair(client, core_end);
    asio::co_spawn(io, server::serve_connection(rt, stop, std::move(core_end)),
                   [this](std::exception_ptr e) {
                     // The connection task catches nothing; what escapes it is a fault.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         ADD_FAILURE() << "the connection task threw: " << x.what();
                       }
                     }
                     ended = true;
                   });
    loop = std::thread([this] { io.run(); });
  }

  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

  // The next line the core wrote, without its "\n"; none at end of input.
  std::optional<std::string> line() {
    asio::error_code ec;
    size_t n = asio::read_until(client, asio::dynamic_buffer(pending), '\n', ec);
    if (ec) return std::nullopt;
    std::string l = pending.substr(0, n - 1);
    pending.erase(0, n);
    return l;
  }

  json::Value reply() {
    auto l = line();
    EXPECT_TRUE(l) << "the connection ended";
    if (!l) return json::Value();
    auto v = json::parse(*l);
    EXPECT_TRUE(v) << *l;
    return v ? *v : json::Value();
  }

  json::Value call(std::string_view request_line) {
    send(std::string(request_line) + "\n");
    return reply();
  }

  // Runs one dispatch on an io_context of its own (for tests without a connection).
  Result<json::Value> dispatch(std::string_view method, json::Value params) {
    asio::io_context own;
    api::DispatchContext ctx{rt, nullptr, nullptr};
    auto f = asio::co_spawn(own, server::dispatch(ctx, method, std::move(params)), asio::use_future);
    own.run();
    return f.get();
  }
};

inline std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string("<none>"); }

// error.code, error.message, error.data.kind, error.data.hint of a reply.
struct ReplyError {
  int64_t code = 0;
  std::string message, kind, hint;
};
inline ReplyError error_of(const json::Value& reply) {
  ReplyError e;
  const json::Value* err = reply.find("error");
  if (!err) return e;
  if (const json::Value* c = err->find("code"); c && c->get_i64()) e.code = *c->get_i64();
  e.message = text(err->find("message"));
  if (const json::Value* d = err->find("data")) {
    e.kind = text(d->find("kind"));
    e.hint = text(d->find("hint"));
  }
  return e;
}

}  // namespace zc::test
