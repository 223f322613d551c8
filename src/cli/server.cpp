#include "cli/server.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "base/utf8.hpp"
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "cli/input/fields.hpp"
#include "cli/text.hpp"

namespace zc::cli {

namespace {

constexpr size_t kShownIdBytes = 8;
constexpr std::chrono::milliseconds kRetryEvery{100};

std::string text_or_unknown(const json::Value* v) { return v && v->is_string() ? v->as_string() : "?"; }

Answer status_output(const client::Connection& conn) {
  auto status = client::request_answered(conn, "server.status", json::Value::object());
  if (!status) return fail(std::move(status.error()));
  return CommandOutput{status_line(*status), std::move(*status)};
}

// Reaches the session's core, starting one when none answers, and asks its status. A core that is
// going (it may still take connections it will never answer) is waited out: the status comes from
// the core that answers.
Answer started_status(const settings::paths::Paths& paths) {
  const auto deadline = std::chrono::steady_clock::now() + client::limits().back;
  for (;;) {
    auto conn = client::connect_or_start(paths, true);
    if (!conn) return fail(std::move(conn.error()));
    auto out = status_output(*conn);
    if (out || out.error().message != "the core closed the connection" || std::chrono::steady_clock::now() >= deadline)
      return out;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

// server restart: the old core (when one answers) is asked to restart and has gone before the new
// one is started, or reached when it started itself meanwhile. A core that takes the request but
// does not answer it is given up on, as every server command does.
Answer server_restart(const settings::paths::Paths& paths) {
  if (auto old = client::connect_existing(paths.socket)) {
    if (auto r = client::request_answered(*old, "server.restart", json::Value::object()); !r) return fail(std::move(r.error()));
    if (auto gone = client::read_pipe(*old); !gone) return fail(std::move(gone.error()));
  }
  return started_status(paths);
}

}  // namespace

std::string status_line(const json::Value& status) {
  const json::Value* core = member<&api::StatusResult::core>(status);
  std::string name = text_or_unknown(core ? member<&api::CoreInfo::name>(*core) : nullptr);
  std::string id = text_or_unknown(core ? member<&api::CoreInfo::id>(*core) : nullptr);
  // A cut inside a character would show a broken one; such an id is shown whole.
  if (id.size() > kShownIdBytes && base::is_valid_utf8(std::string_view(id).substr(0, kShownIdBytes)))
    id.resize(kShownIdBytes);
  const json::Value* pid = member<&api::StatusResult::pid>(status);
  uint64_t seconds = 0;
  if (const json::Value* up = member<&api::StatusResult::uptime_ms>(status); up && up->is_integer()) {
    if (auto ms = up->get_u64()) seconds = *ms / 1000;
  }
  // The core's name and id come from its settings and files: control characters in them show as
  // U+FFFD, as in every text rendering.
  return "core " + shown(name) + " (" + shown(id) + ") running, pid " +
         shown(json::write(pid ? *pid : json::Value())) + ", up " + std::to_string(seconds) + "s";
}

Answer server_stop(const std::string& socket) {
  auto conn = platform::open_pipe(socket);
  if (!conn) {
    if (conn.error().code != platform::SysErrc::no_such_socket) return fail(client::open_error(conn.error()));
    json::Value stopped = json::Value::object();
    stopped.set("stopped", false);
    return CommandOutput{"no core running", std::move(stopped)};
  }
  auto result = client::request_answered(*conn, "server.stop", json::Value::object());
  if (!result) return fail(std::move(result.error()));
  if (auto gone = client::read_pipe(*conn); !gone) return fail(std::move(gone.error()));
  return CommandOutput{"core stopped", std::move(*result)};
}

Answer server_command(Context& ctx, CliCommand& command) {
  const auto* which = std::get_if<ServerCommand>(&command.args);
  if (!which) return fail(RpcError::internal("server: no server command"));
  switch (*which) {
    case ServerCommand::start:
      return started_status(ctx.paths);
    case ServerCommand::status: {
      auto conn = client::pipe_access_error(ctx.paths.socket);
      if (!conn) return fail(std::move(conn.error()));
      return status_output(*conn);
    }
    case ServerCommand::restart:
      return server_restart(ctx.paths);
    case ServerCommand::stop:
      return server_stop(ctx.paths.socket);
  }
  return fail(RpcError::internal("server: unknown server command"));
}

}  // namespace zc::cli
