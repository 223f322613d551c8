// The core client: one fresh connection per call, one request line, one reply line; the core is
// started when none answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/method_facts.hpp"
#include "base/error.hpp"
#include "settings/paths.hpp"
#include "json/json.hpp"
#include "platform/socket.hpp"

namespace zc::cli::client {

// An open connection to a core; closed when the last copy goes.
using Connection = platform::Socket;

// Calls `method` with `params` on this session's core, starting the core when none answers. The
// answer is the reply's `result`, or its error (or the client's own `unavailable` errors).
Result<json::Value> call_core(const settings::paths::Paths& paths, std::string_view method, const json::Value& params);

// A call that waits for a program (a waited run or send, a wait), carried across a restart of the
// core: when the core closes it unanswered, the call waits for the next core and resumes there. A
// run is found again by a label added to its params, and every one of them waits on its terminal
// for the time it had left, so nothing is started or typed twice. A core that does not come back
// within the `back` limit ends it with the restart error, which for a run names its terminal.
// `kind` is the method's, as its row states it.
Result<json::Value> call_resuming(const settings::paths::Paths& paths, std::string_view method, api::CallKind kind,
                                  json::Value params);

// Whether a core answers on the session's socket within the `back` limit. Never starts one.
bool core_back(const settings::paths::Paths& paths);

// Connects to the session's core, starting one when none answers. `force_start` (server start and
// restart) lifts only the refusal to start a root core in another user's folders.
Result<Connection> connect_or_start(const settings::paths::Paths& paths, bool force_start);

// Connects to the core at `socket`, or nothing when it cannot be opened. Never starts a core.
std::optional<Connection> connect_existing(const std::string& socket);

// Connects to the core at `socket`, or says why that is impossible. Never starts a core.
Result<Connection> pipe_access_error(const std::string& socket);

// Why a socket could not be opened: another user's core shuts this process out ("the core exists
// but this process cannot access its socket: …"), or it is not reachable at all.
RpcError open_error(const platform::SysError& e);

// Writes one request line and reads one reply line; the connection stays open.
Result<json::Value> request(const Connection& conn, std::string_view method, const json::Value& params);

// The same for the server commands, which must not hang on a core that takes connections but no
// longer answers (stopped, or stuck): gives up when no whole reply came within the answer limit
// (15 s) with `no_answer()`.
Result<json::Value> request_answered(const Connection& conn, std::string_view method, const json::Value& params);

// `unavailable` "the core did not answer within 15 s", with how to end such a core.
RpcError no_answer();

// Reads the connection until the core closes it, discarding what comes; a read error counts as
// that end. Fails `unavailable` when the core has not gone within the stop limit (15 s).
Result<void> read_pipe(const Connection& conn);

// The outcome of one reply: its error, else its result, else null.
Result<json::Value> reply_outcome(json::Value reply);

// The request line of a call, with its line feed.
std::string request_line(std::string_view method, const json::Value& params);

// The client's waits. Each can be shortened by a ZC_*_MS variable, for tests.
struct Limits {
  std::chrono::milliseconds start;   // a started core's socket appears (ZC_CORE_START_MS, 5 s)
  std::chrono::milliseconds back;    // a core that closed a call comes back (ZC_CORE_BACK_MS, 10 s)
  std::chrono::milliseconds gone;    // a stopping core closes its connection (ZC_CORE_GONE_MS, 15 s)
  std::chrono::milliseconds answer;  // a server command is answered (ZC_CORE_ANSWER_MS, 15 s)
};
Limits limits();

// The error of a failure of this client, with the hint most of them share.
RpcError unavailable(std::string message, std::string hint = "check the core log in the state directory");

// Whether two paths name the same place component by component ("/a//b/" is "/a/b"), without
// asking the file system.
bool same_path(std::string_view a, std::string_view b);

}  // namespace zc::cli::client
