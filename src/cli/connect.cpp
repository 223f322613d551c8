#include "cli/connect.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "platform/client_process.hpp"
#include "platform/console.hpp"
#include "platform/piped_input.hpp"
#include "platform/stdio.hpp"

namespace zc::cli {

namespace {

constexpr size_t kCopyBuffer = 65536;

}  // namespace

Result<void> set_session_env(std::string session) {
  if (auto r = platform::set_env_var("ZC_SESSION", session); !r)
    return fail(RpcError::app("usage", "cannot use session " + base::debug_quote(session) + ": " + r.error().message(),
                              "see `zc --help`"));
  return {};
}

void pump_stdin(client::Connection conn) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = platform::read_fd_some(platform::kStdin, buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!platform::pipe_write_all(conn, buf.data(), *n)) break;
  }
  // Only the sending half ends: the core still answers what it has read, then closes, and the
  // other direction copies those answers out before it ends (`printf '{…}\n' | zc connect`).
  platform::shutdown_sending(conn);
}

Result<void> connect_relay(const settings::paths::Paths& paths) {
  auto conn = client::connect_or_start(paths, false);
  if (!conn) return fail(std::move(conn.error()));
  // A closed standard output or a core gone mid-write must fail a write, not end the bridge.
  platform::set_daemon_signals();
  try {
    std::thread(pump_stdin, *conn).detach();
  } catch (const std::system_error& e) {
    conn->shutdown();
    return fail(client::unavailable(std::string("cannot start the input thread of the bridge: ") + e.what()));
  }
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = platform::pipe_read(*conn, buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!platform::write_fd_all(platform::kStdout, std::string_view(buf.data(), *n))) break;
  }
  conn->shutdown();
  return {};
}

Answer connect_command(Context& ctx, CliCommand& command) {
  const auto* args = std::get_if<ConnectArgs>(&command.args);
  settings::paths::Paths paths = ctx.paths;
  if (args && args->session) {
    if (auto r = set_session_env(*args->session); !r) return fail(std::move(r.error()));
    auto again = settings::paths::resolve_from(settings::paths::current_inputs());
    if (!again) return fail(std::move(again.error()));
    paths = std::move(*again);
  }
  if (auto r = connect_relay(paths); !r) return fail(std::move(r.error()));
  return std::nullopt;
}

}  // namespace zc::cli
