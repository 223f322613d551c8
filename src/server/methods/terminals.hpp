// The handlers of the methods on this core's terminals: list, get, kill, rm, keep, label, read.
#pragma once

#include <asio/awaitable.hpp>

#include "api/methods.hpp"
#include "api/types.hpp"
#include "json/json.hpp"

namespace zc::server::methods {

using api::DispatchContext;

// This core's terminals, then those of every machine added here (each asked at once, none waited
// on beyond 3 s) with the machines' lines. A list another core asks for is this core's part only.
asio::awaitable<Result<api::ListResult>> terminal_list(DispatchContext& ctx, api::ListParams p);

// Appends another core's list answer: its `terminals` as they are, its `hidden_finished` added;
// members of other shapes (or an answer that is no object) add nothing.
void add_machine_answer(api::ListResult& out, const json::Value& answer);
asio::awaitable<Result<api::TerminalView>> terminal_get(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::TerminalView>> terminal_kill(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::RemoveResult>> terminal_rm(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::TerminalView>> terminal_keep(DispatchContext& ctx, api::KeepParams p);
asio::awaitable<Result<api::TerminalView>> terminal_label(DispatchContext& ctx, api::LabelParams p);
asio::awaitable<Result<api::ReadResult>> terminal_read(DispatchContext& ctx, api::ReadParams p);

}  // namespace zc::server::methods
