// Typing on request: `terminal.send` (a text, pasted and submitted, optionally waited on) and
// `terminal.keys` (named keys, each followed by a short pause).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "base/error.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::run {

// The whole of `terminal.send`: the timeout (checked first, with or without `wait`), the target,
// the tag, the typing, the sender's bookkeeping, the optional wait for the turn it started, the
// persistence wait.
asio::awaitable<Result<api::SendResult>> terminal_send(std::shared_ptr<runtime::Runtime> rt, api::SendParams p);

// The whole of `terminal.keys`: every key encoded before the first is typed, 30 ms after each.
asio::awaitable<Result<api::KeysResult>> send_keys(std::shared_ptr<runtime::Runtime> rt, api::KeysParams p);

}  // namespace zc::run
