/*
 * Decides whether a run request may become a terminal, and registers it if so. The check and
 * launch_ functions take the request and, where needed, the config or state, and return a value or
 * a refusal; launch calls them before register_terminal. Time passes between those calls and the
 * registration, so register_terminal tests again, under its own lock, whatever another launch or a
 * lost holder could have changed. From there the new record, its live part and the queued Spawn
 * are made in one go, and the receiver it returns is what launch waits on.
 */
#include "run/launch.hpp"

#include <cstdlib>

#include "base/address.hpp"
#include "base/knob.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "holder/proto.hpp"
#include "platform/files.hpp"
#include "runtime/base_dir.hpp"
#include "runtime/display.hpp"
#include "runtime/live.hpp"
#include "runtime/targets.hpp"
#include "runtime/viewer_facts.hpp"
#include "run/refusals.hpp"

namespace zc::run {

namespace {

using runtime::Env;
using runtime::Runtime;
using runtime::SpawnReply;
using runtime::StateGuard;
using runtime::Terminal;

constexpr uint64_t kDefaultSpawnWaitMs = 10000;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

RpcError nul_error(std::string_view key) { return RpcError::invalid_params(std::string(key) + " holds a NUL byte"); }

}  // namespace

Result<Registered> register_terminal(Runtime& rt, api::RunParams& params, const std::optional<TemplateFacts>& tmpl,
                                     Env env, std::string cwd, std::pair<uint16_t, uint16_t> size,
                                     std::string identity, std::optional<std::string> parent,
                                     uint64_t history_bytes) {
  // Held to the end of the function, because the name check, the taking of the id and the
  // insertion must be one step: two launches asking for the same name could otherwise both find it
  // free. The link pointer found below also relies on this hold.
  StateGuard s = rt.lock();
  // launch asked this before it waited for a holder and the login environment, so a stop may have
  // begun since.
  if (s->stopping) return fail(stopping_error());
  runtime::HolderLink* link = nullptr;
  for (auto& l : s->holders) {
    if (l.current) {
      link = &l;
      break;
    }
  }
  if (!link) {
    return fail(RpcError::app("unavailable", "no holder: the holder disconnected before the terminal could start",
                              "retry; if it keeps failing, run zc server restart on this machine and check holder.log"));
  }
  uint64_t created_ms = rt.now_ms();
  if (params.name) {
    if (auto ok = base::check_name(*params.name); !ok) return fail(std::move(ok.error()));
    if (runtime::find_by_name(s->registry.terminals, *params.name)) {
      return fail(RpcError::app("name_taken", "a live terminal is already named " + *params.name,
                                "pick another name, or kill the one holding it"));
    }
  }
  // Checked a second time because another launch may have taken the address that launch counted
  // with.
  auto labels = launch_labels(params.labels, next_address(s->registry));
  if (!labels) return fail(std::move(labels.error()));
  if (params.argv.empty()) return fail(RpcError::invalid_params("nothing to run"));
  // The last step that can refuse. Everything before it leaves the registry as it was, so a
  // refused request uses up no id; everything after it goes through to the Spawn.
  auto id = s->registry.take_id();
  if (!id) return fail(std::move(id.error()));

  Terminal t;
  t.address = base::format_address(*id);
  t.name = params.name;
  t.labels = std::move(*labels);
  t.argv = params.argv;
  t.cwd = cwd;
  t.keep = params.keep;
  t.created_ms = created_ms;
  t.cols = size.first;
  t.rows = size.second;
  t.identity = identity;
  t.parent = std::move(parent);
  t.notify = !params.no_notify;
  // Without a parent this is false whatever outlive_parent says.
  t.die_with_parent = t.parent.has_value() && !params.outlive_parent;
  t.rm = params.rm;
  if (tmpl) {
    t.template_name = tmpl->name;
    t.submit = tmpl->submit;
    t.stop = tmpl->stop;
    t.paste_gap_ms = tmpl->paste_gap_ms;
  }
  // A reference into the registry, not a copy: the scope, restart_env and holder set below must
  // land in the stored record before it is persisted.
  Terminal& record = s->registry.terminals.insert_or_assign(*id, std::move(t)).first->second;
  // Marked before its program can end: a run that waits reads it before it goes.
  runtime::Live& live = s->lives[*id];
  if (params.wait && params.rm) live.run_read = true;

  // Built with its size, identity and colours before the Spawn is queued, so it is in place when
  // the program's first output arrives.
  vt::Emulator emulator = vt::Emulator::create(size.first, size.second, history_bytes);
  emulator.set_identity(identity);
  if (params.display) runtime::apply_colors(*params.display, emulator);
  live.emulator = std::move(emulator);

  auto [full_env, scope] = runtime::terminal_env(rt, *id, cwd, std::move(env));
  record.scope = std::move(scope);
  auto [tx, rx] = runtime::oneshot<SpawnReply>();
  live.pending_spawn = std::move(tx);
  // Keeps only the variables the request gave, not the composed full_env. They are moved out, so
  // params.env must not be read after this.
  record.restart_env = std::move(params.env);

  holder::proto::Spawn spawn{record.argv, std::move(full_env), cwd, size.first, size.second};
  // Set before the registry is persisted, so that the saved record names the holder its program
  // was given to.
  record.holder = link->instance;
  runtime::persist_registry(rt, *s);
  // A writer that is gone drops the frame; the wait for the answer then runs out.
  link->frames.send(holder::proto::encode_spawn(*id, spawn));
  return Registered{*id, std::move(rx)};
}

Result<void> check_text(std::string_view key, std::string_view text) {
  // The system takes these texts as C strings, which end at the first NUL: an argument of "ab",
  // NUL, "cd" would arrive as "ab".
  if (has_nul(text)) return fail(nul_error(key));
  return {};
}

Result<void> check_env(const api::TextMap& env) {
  for (const auto& [name, value] : env) {
    if (has_nul(name) || has_nul(value)) return fail(nul_error("env"));
    // A process gets its environment as name=value entries, split at the first "=". The name "A=B"
    // with the value "c" would be read back as A holding "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail(RpcError::invalid_params("env names must be non-empty and hold no ="));
    }
  }
  return {};
}

Result<void> check_texts(const api::RunParams& params) {
  for (const auto& a : params.argv) {
    if (auto ok = check_text("argv", a); !ok) return ok;
  }
  if (params.cwd) {
    if (auto ok = check_text("cwd", *params.cwd); !ok) return ok;
  }
  return check_env(params.env);
}

Result<std::pair<uint16_t, uint16_t>> launch_size(const api::RunParams& params, const settings::config::Config& config) {
  if (!params.size) {
    auto headless = runtime::headless_size(config);
    if (!headless) return fail(std::move(headless.error()));
    return std::pair{headless->cols, headless->rows};
  }
  uint16_t cols = params.size->cols, rows = params.size->rows;
  if (cols == 0 || rows == 0) return fail(RpcError::invalid_params("size.cols and size.rows must be at least 1"));
  // Widened before multiplying, since two uint16_t values multiply as int and 65535 x 65535 would
  // overflow it. With the limit of 4194304, 2048x2048 just passes and 2049x2048, at 4196352 cells,
  // is refused.
  if (uint64_t{cols} * rows > settings::config::kMaxCells) {
    return fail(RpcError::invalid_params("size " + std::to_string(cols) + "x" + std::to_string(rows) +
                                         " is too large: at most " + std::to_string(settings::config::kMaxCells) +
                                         " cells"));
  }
  return std::pair{cols, rows};
}

std::string launch_dir(const api::RunParams& params) {
  const bool remote = params.caller && params.caller->find('/') != std::string::npos;
  return runtime::base_dir(remote, params.cwd);
}

std::string identity_of(const Env& env) {
  auto value = [&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // The blank is added even when a variable is missing, and the trim then removes it: "foo"
  // without a version gives "foo ", then "foo". With both missing only the blank is left, and the
  // result is empty.
  std::string joined = value("TERM_PROGRAM") + " " + value("TERM_PROGRAM_VERSION");
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  size_t a = joined.find_first_not_of(kBlank);
  if (a == std::string::npos) return {};
  return joined.substr(a, joined.find_last_not_of(kBlank) - a + 1);
}

std::string next_address(const runtime::Registry& registry) {
  // Only looks and takes nothing, so the address may go to another launch once the state lock is
  // released. A next_id of 0 is shown as 1.
  return base::format_address(registry.next_id == 0 ? 1 : registry.next_id);
}

Result<api::TextMap> launch_labels(const api::TextMap& labels, std::string_view address) {
  api::TextMap kept;
  for (const auto& [key, value] : labels) {
    // The key is judged before its value is looked at, so a bad key is refused even when its empty
    // value would have been dropped.
    if (key.empty() || key.find('=') != std::string::npos) return fail(RpcError::invalid_params("bad label key " + base::debug_quote(key)));
    if (!value.empty()) kept.emplace(key, value);
  }
  if (auto ok = runtime::check_label_bytes(address, kept); !ok) return fail(std::move(ok.error()));
  return kept;
}

Result<std::optional<std::string>> launch_parent(const runtime::RuntimeState& s, const api::RunParams& params,
                                                 std::string_view core_name, std::string_view core_id) {
  // An explicit parent wins over no_parent, and one that does not resolve fails the launch. A
  // caller that is no usable terminal, by contrast, just leaves the new terminal without a parent.
  if (params.parent) {
    auto id = runtime::resolve_target(s.registry.terminals, *params.parent, core_name, core_id);
    if (!id) return fail(std::move(id.error()));
    return std::optional<std::string>(base::format_address(*id));
  }
  if (!params.caller || params.no_parent) return std::optional<std::string>();
  const std::string& caller = *params.caller;
  if (size_t slash = caller.find('/'); slash != std::string::npos) {
    // Only the form of the part after the first "/" is tested, since this registry does not hold
    // another machine's terminals. The caller is kept whole, with what stands before the slash.
    if (base::parse_address(std::string_view(caller).substr(slash + 1))) return std::optional<std::string>(caller);
    return std::optional<std::string>();
  }
  // A well-formed address is not enough here: the terminal must still have a record in this
  // registry.
  if (auto id = base::parse_address(caller); id && s.registry.terminals.contains(*id)) {
    return std::optional<std::string>(caller);
  }
  return std::optional<std::string>();
}

// A very large wait is passed on as it is; deadline_after in launch turns it into no deadline
// instead of overflowing the clock.
uint64_t spawn_wait_ms(const char* text) { return base::parse_ms_knob(text).value_or(kDefaultSpawnWaitMs); }

}  // namespace zc::run
