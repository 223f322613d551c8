// The handlers of the methods on this core's terminals: list, get, kill, rm, keep, label, read.
#pragma once

#include <asio/awaitable.hpp>

#include "api/methods.hpp"
#include "api/types.hpp"

namespace zc::server::methods {

using api::DispatchContext;

// The local part only: this build asks no other machine, so `machines` stays empty.
asio::awaitable<Result<api::ListResult>> terminal_list(DispatchContext& ctx, api::ListParams p);
asio::awaitable<Result<api::TerminalView>> terminal_get(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::TerminalView>> terminal_kill(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::RemoveResult>> terminal_rm(DispatchContext& ctx, api::TerminalParams p);
asio::awaitable<Result<api::TerminalView>> terminal_keep(DispatchContext& ctx, api::KeepParams p);
asio::awaitable<Result<api::TerminalView>> terminal_label(DispatchContext& ctx, api::LabelParams p);
asio::awaitable<Result<api::ReadResult>> terminal_read(DispatchContext& ctx, api::ReadParams p);

}  // namespace zc::server::methods
