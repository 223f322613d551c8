/*
 * Sends a call to the core as one line of JSON and turns the reply line into a result or an error.
 * call_core hands long calls to call_resuming; the others get a fresh connection, and when the
 * core closes it unanswered, core_back polls for an answering core to tell a restart from a stop.
 * request and request_answered share request_until and differ only in the deadline. limits() reads
 * the environment anew on each call.
 */
#include "cli/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/response.hpp"
#include "base/knob.hpp"
#include "platform/client_process.hpp"
#include "server/dispatch.hpp"

namespace zc::cli::client {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The size of one read, not a limit on the reply: longer replies are gathered piece by piece.
constexpr size_t kReplyBuffer = 8192;
constexpr milliseconds kBackPollEvery{100};

milliseconds knob(const char* name, milliseconds fallback) {
  auto ms = base::parse_ms_knob(std::getenv(name));
  // A day at most, so a deadline computed from it cannot overflow.
  return ms ? milliseconds(std::min<uint64_t>(*ms, 86400000)) : fallback;
}

RpcError lost(const platform::SysError& e) { return unavailable("lost the core: " + e.message()); }

// Empty and "." parts are skipped, so "/a//./b/" gives a and b; ".." is kept as a name. The views
// point into p, whose text must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// After a call that the core closed unanswered: the core restarted when a core answers again
// within the limit, else it stopped.
RpcError restarted_or_stopped(const settings::paths::Paths& paths) {
  if (core_back(paths))
    return unavailable("the core restarted while this ran (an update?)", "run the command again; terminals kept running");
  return unavailable("the core stopped while this ran",
                     "run the command again to start it; see core.log in the state directory if it keeps stopping");
}

// One request line out, one reply line in; with a deadline, a core silent until then is given up.
Result<json::Value> request_until(const Connection& conn, std::string_view method, const json::Value& params,
                                  std::optional<Clock::time_point> deadline) {
  if (auto w = platform::pipe_write_all(conn, request_line(method, params)); !w) return fail(lost(w.error()));
  std::string line;
  char buf[kReplyBuffer];
  for (;;) {
    if (deadline) {
      // The deadline is for the whole reply, so each piece gets only what is left. Past it, left
      // is negative and is raised to 0, which makes the wait a mere check.
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
      auto ready = platform::wait_readable(conn, std::max(left, milliseconds(0)));
      if (ready && !*ready) return fail(no_answer());
    }
    auto n = platform::pipe_read(conn, buf, sizeof buf);
    if (!n) return fail(lost(n.error()));
    // The end of the stream also ends the reply: text without a line feed is still parsed.
    if (*n == 0) break;
    std::string_view got(buf, *n);
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  // call_core compares this exact text to tell an unanswered call, so the two must change
  // together.
  if (line.empty()) return fail(unavailable("the core closed the connection"));
  auto reply = json::parse(line);
  if (!reply) return fail(unavailable(reply.error().text()));
  return reply_outcome(std::move(*reply));
}

}  // namespace

bool core_back(const settings::paths::Paths& paths) {
  const auto deadline = Clock::now() + limits().back;
  for (;;) {
    // Checked before each try, so a limit of 0 returns false without one.
    if (Clock::now() >= deadline) return false;
    // A stopping core may still accept, so only an answer counts.
    if (auto conn = connect_existing(paths.socket)) {
      if (request(*conn, "server.status", json::Value::object())) return true;
    }
    std::this_thread::sleep_for(kBackPollEvery);
  }
}

Limits limits() {
  return Limits{
      .start = knob("ZC_CORE_START_MS", milliseconds(5000)),
      .back = knob("ZC_CORE_BACK_MS", milliseconds(10000)),
      .gone = knob("ZC_CORE_GONE_MS", milliseconds(15000)),
      .answer = knob("ZC_CORE_ANSWER_MS", milliseconds(15000)),
  };
}

RpcError unavailable(std::string message, std::string hint) {
  return RpcError::app("unavailable", std::move(message), std::move(hint));
}

bool same_path(std::string_view a, std::string_view b) {
  // A relative path never equals an absolute one: components drops the slashes, so "a/b" and
  // "/a/b" would otherwise compare equal.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

std::string request_line(std::string_view method, const json::Value& params) {
  return json::write(api::request(1, method, params)) + "\n";
}

Result<json::Value> reply_outcome(json::Value reply) {
  // A reply that is not an object gives null, as does an object with neither member; an error wins
  // over a result.
  if (!reply.is_object()) return json::Value();
  if (const json::Value* err = reply.find("error")) return fail(api::error_from_json(*err));
  if (json::Value* result = reply.find("result")) return std::move(*result);
  return json::Value();
}

RpcError no_answer() {
  return unavailable("the core did not answer within 15 s",
                     "see core.log in the state directory; a stuck core can be ended with kill");
}

Result<json::Value> request(const Connection& conn, std::string_view method, const json::Value& params) {
  return request_until(conn, method, params, std::nullopt);
}

Result<json::Value> request_answered(const Connection& conn, std::string_view method, const json::Value& params) {
  return request_until(conn, method, params, Clock::now() + limits().answer);
}

Result<void> read_pipe(const Connection& conn) {
  const auto deadline = Clock::now() + limits().gone;
  char buf[kReplyBuffer];
  for (;;) {
    // Data that arrives does not extend the deadline, so a core that keeps sending is still given
    // up.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto ready = platform::wait_readable(conn, std::max(left, milliseconds(0)));
    if (!ready) return {};
    if (!*ready)
      return fail(unavailable("the core did not go within 15 s", "see core.log in the state directory"));
    auto n = platform::pipe_read(conn, buf, sizeof buf);
    if (!n || *n == 0) return {};
  }
}

Result<json::Value> call_core(const settings::paths::Paths& paths, std::string_view method, const json::Value& params) {
  if (const api::MethodFacts* facts = server::method_facts(method); facts && api::is_long_call(*facts, params))
    return call_resuming(paths, method, facts->kind, params);
  Result<json::Value> outcome;
  {
    // The block closes this connection before restarted_or_stopped opens connections of its own to
    // look for the core.
    auto conn = connect_or_start(paths, false);
    if (!conn) return fail(std::move(conn.error()));
    outcome = request(*conn, method, params);
  }
  // Only a close before the first byte of the reply counts here; a failed read or write keeps its
  // own error.
  if (!outcome && outcome.error().message == "the core closed the connection") return fail(restarted_or_stopped(paths));
  return outcome;
}

}  // namespace zc::cli::client
