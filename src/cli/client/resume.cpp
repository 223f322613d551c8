// A waited run, send or wait whose core restarts under it (a handover, an update, a crash the
// holders recover from) carries on with the next core instead of failing: the program keeps running
// in its holder, so the call finds its terminal again and waits on it for the time it had left.
#include "api/resume.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/address.hpp"
#include "settings/config.hpp"
#include "cli/client.hpp"
#include "cli/input/fields.hpp"
#include "platform/identity.hpp"
#include "runtime/read.hpp"
#include "runtime/terminal.hpp"

namespace zc::cli::client {

namespace {

using Clock = std::chrono::steady_clock;

// What a waited call takes when it names no time: the core's own default.
constexpr double kDefaultWaitSeconds = 180;
// A resumed run reads the whole history once, so that its answer names how deep the history goes
// when it leaves lines out, as the core's own answer does.
constexpr uint64_t kWholeHistory = uint64_t{1} << 32;

// The run's answer text from the whole read: the screen and kRunDepth lines above it, cut by the
// core's own rule with the history lines the terminal holds.
std::string run_text(std::string_view whole, uint64_t rows, uint32_t id) {
  std::string_view body = whole;
  if (body.ends_with('\n')) body.remove_suffix(1);
  uint64_t total = whole.empty() ? 0 : static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  const uint64_t held = total > rows ? total - rows : 0;
  std::string_view kept = whole;
  for (uint64_t skip = total > rows + runtime::kRunDepth ? total - rows - runtime::kRunDepth : 0; skip > 0; --skip)
    kept.remove_prefix(kept.find('\n') + 1);
  return runtime::cut_output(kept, id, held);
}

bool cut(const RpcError& e) { return e.message == "the core closed the connection"; }
// The line to the target's machine went during the call: the core waits for it when asked to wait
// on the terminal there, as it does for a whole waited call.
bool line_lost(const RpcError& e) { return e.message.starts_with("lost the line to "); }

// One request to the core that came back; a core gone again reads as a cut, and none is started.
Result<json::Value> ask(const settings::paths::Paths& paths, std::string_view method, const json::Value& params) {
  auto conn = connect_existing(paths.socket);
  if (!conn) return fail(unavailable("the core closed the connection"));
  return request(*conn, method, params);
}

RpcError restarted(std::string detail, std::string hint) {
  return unavailable("the core restarted while this ran (an update?)" + detail, std::move(hint));
}

// The call's end when no core came back for it: it says where the program or the text went, so
// nobody starts or types it a second time.
RpcError not_back(api::CallKind kind, const std::string& token, const std::optional<std::string>& target) {
  if (kind == api::CallKind::Run) {
    if (target)
      return restarted("; its program was started in " + *target,
                       "do not run it again: once the core is back, zc wait " + *target + " and zc read " + *target);
    const std::string label = std::string(api::resume::kRunLabel) + "=" + token;
    return restarted("; its program may have started in the terminal labelled " + label,
                     "do not run it again before 'zc ls --all --label " + label + "' shows whether it did");
  }
  if (kind == api::CallKind::Send && target)
    return restarted("", "the text may have gone in: look with 'zc read " + *target + "' before sending it again");
  return restarted("", "run the command again; terminals kept running");
}

double default_seconds(const settings::paths::Paths& paths) {
  auto config = settings::config::load(paths.config_file);
  return config ? config->wait_timeout.value_or(kDefaultWaitSeconds) : kDefaultWaitSeconds;
}

}  // namespace

Result<json::Value> call_resuming(const settings::paths::Paths& paths, std::string_view method, api::CallKind kind,
                                  json::Value params) {
  auto began = Clock::now();
  const bool run = kind == api::CallKind::Run;
  std::string token;
  if (run) {
    token = platform::random_hex();
    api::resume::add_run_label(params, token);
  }
  json::Value caller;
  if (const json::Value* c = member<&api::WaitParams::caller>(params)) caller = *c;
  std::optional<std::string> target;
  if (!run)
    if (const json::Value* t = member<&api::TerminalParams::terminal>(params); t && t->is_string())
      target = t->as_string();
  // A waited send is typed, then waited on as its caller (whose wait follows the send's turn), so
  // that what the typing answered is in hand when a restart cuts the wait; the resumed answer then
  // is the one the uncut call gives.
  const bool typed_first = kind == api::CallKind::Send && caller.is_string() && target;

  Result<json::Value> first;
  {
    auto conn = connect_or_start(paths, false);
    if (!conn) return fail(std::move(conn.error()));
    first = request(*conn, method, typed_first ? api::resume::typing_params(params) : params);
  }
  if (!first && !cut(first.error()) && !(typed_first && line_lost(first.error()))) return first;
  std::optional<json::Value> sent;
  if (first) {
    if (!typed_first) return first;
    sent = std::move(*first);
    // The wait's time counts from the end of the typing, as within one call.
    began = Clock::now();
  }

  const double seconds = api::resume::asked_seconds(params, default_seconds(paths));
  auto remaining = [&] {
    const double left = seconds - std::chrono::duration<double>(Clock::now() - began).count();
    return left > 0 ? left : 0.0;
  };

  // After the typing's answer the core is there: the first wait needs no look for it.
  for (bool look = !sent;; look = true) {
    if (look && !core_back(paths)) return fail(not_back(kind, token, target));
    if (sent && api::resume::not_started(*sent)) {
      json::Value get = json::Value::object();
      get.set("terminal", *target);
      auto view = ask(paths, "terminal.get", get);
      if (!view && cut(view.error())) continue;
      if (!view) return view;
      return api::resume::send_answer(api::resume::not_started_wait(*view), &*sent);
    }
    if (run && !target) {
      auto listed = ask(paths, "terminal.list", api::resume::find_run_params(token));
      if (!listed && cut(listed.error())) continue;
      if (listed) target = api::resume::first_address(*listed);
      // Not there: the core went before the program started, so running the command again is safe.
      if (!target) return fail(restarted("", "run the command again; terminals kept running"));
    }

    // A wait waits again as it was asked (its output, its children), for the time it has left.
    json::Value wait = params;
    if (kind != api::CallKind::Wait) wait = api::resume::wait_params(*target, remaining(), caller);
    else wait.set("timeout", remaining());
    auto waited = ask(paths, "terminal.wait", wait);
    if (!waited && cut(waited.error())) continue;
    if (!waited || kind == api::CallKind::Wait) return waited;
    if (kind == api::CallKind::Send) return api::resume::send_answer(std::move(*waited), sent ? &*sent : nullptr);

    json::Value get = json::Value::object();
    get.set("terminal", *target);
    auto view = ask(paths, "terminal.get", get);
    if (!view && cut(view.error())) continue;
    if (!view) return view;
    json::Value read = get;
    read.set("lines", kWholeHistory);
    read.set("caller", caller);
    auto text = ask(paths, "terminal.read", read);
    if (!text && cut(text.error())) continue;
    std::string output;
    if (text)
      if (const json::Value* t = member<&api::ReadResult::text>(*text); t && t->is_string())
        output = t->as_string();
    uint64_t rows = 0;
    if (const json::Value* r = member<&runtime::Terminal::rows>(*view); r && r->is_integer())
      rows = r->get_u64().value_or(0);
    std::string shown = run_text(output, rows, base::parse_address(*target).value_or(0));
    return api::resume::run_answer(std::move(*view), std::move(*waited), std::move(shown));
  }
}

}  // namespace zc::cli::client
