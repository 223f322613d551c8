// Launching a terminal: its id, address, record, emulator and environment, then its program
// through a holder, waiting for the holder's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "settings/config.hpp"
#include "base/error.hpp"
#include "run/text_checks.hpp"
#include "runtime/lifecycle.hpp"

namespace zc::run {

// What a launch takes from the template that started the terminal (its command and body are the
// run handler's business).
struct TemplateFacts {
  std::string name;
  std::optional<std::string> submit;
  std::optional<std::string> stop;
  std::optional<uint64_t> paste_gap_ms;
};

// Creates the terminal and starts `params.argv` in it; the record as it stood once the holder
// reported the program started. `params.argv` is final: the run handler has already turned a
// line, a template or the default shell into it.
asio::awaitable<Result<runtime::Terminal>> launch(std::shared_ptr<runtime::Runtime> rt, api::RunParams params,
                                                  std::optional<TemplateFacts> tmpl = std::nullopt);

// ---- the launch's steps and rules, one by one ----

struct Registered {
  uint32_t id = 0;
  runtime::OneshotReceiver<runtime::SpawnReply> reply;
};
// The steps under one hold of the state lock: the terminal gets its id, record, emulator,
// environment and waiter, and its Spawn is queued on the current holder, before any answer can be
// settled. Nothing is left behind when it refuses.
Result<Registered> register_terminal(runtime::Runtime& rt, api::RunParams& params,
                                     const std::optional<TemplateFacts>& tmpl, runtime::Env env, std::string cwd,
                                     std::pair<uint16_t, uint16_t> size, std::string identity,
                                     std::optional<std::string> parent, uint64_t history_bytes);

// NUL bytes in argv, cwd or env, and env names that are empty or hold "=", are refused before
// anything reaches the system.
Result<void> check_texts(const api::RunParams& params);
// The same rules one text at a time are in run/text_checks.hpp.
// The request's size (each side at least 1, at most 4194304 cells), else the headless size.
Result<std::pair<uint16_t, uint16_t>> launch_size(const api::RunParams& params, const settings::config::Config& config);
// The terminal's working directory: `cwd` on the core's current folder, or on HOME for a caller
// on another machine (its `caller` holds a "/").
std::string launch_dir(const api::RunParams& params);
// TERM_PROGRAM and TERM_PROGRAM_VERSION joined by a blank, trimmed.
std::string identity_of(const runtime::Env& env);
// The address the next terminal registered would get.
std::string next_address(const runtime::Registry& registry);

// The labels to keep: keys checked in sorted order (non-empty, no "="), empty values left out, and
// at most 64 KiB of what is kept; `address` is the terminal's they would be.
Result<api::TextMap> launch_labels(const api::TextMap& labels, std::string_view address);
// The parent's address: an explicit `parent` resolved; else, unless `no_parent`, the caller when
// it is a terminal (this core's, or an address on another machine). State locked.
Result<std::optional<std::string>> launch_parent(const runtime::RuntimeState& s, const api::RunParams& params,
                                                 std::string_view core_name, std::string_view core_id);
// ZC_SPAWN_MS: decimal milliseconds with an optional leading "+"; anything else is 10000.
uint64_t spawn_wait_ms(const char* text);

}  // namespace zc::run
