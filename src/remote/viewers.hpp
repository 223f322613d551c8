// Local viewers of terminals on other machines: the first attach, the frames of the local client
// relayed to the other core, the end of a client connection, and the re-attachment over a new line.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "remote/link.hpp"
#include "runtime/runtime.hpp"
#include "wire/frame.hpp"

namespace zc::remote::viewers {

// terminal.attach of a terminal on `machine` for the client on `connection` (params as routed: the
// terminal's address there). The answer's `channel` is the local one.
asio::awaitable<Result<json::Value>> attach(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                            std::shared_ptr<wire::ConnectionOutput> connection, json::Value params);

// A frame of the local client on a non-zero channel: true when it belongs to a relayed viewer (then
// it went to the other core).
bool relay_client_frame(runtime::Runtime& rt, wire::ConnectionOutput& connection, const wire::Frame& frame);

// The client connection ended: its relayed viewers go, each remote stream closed, and its channel
// table is emptied (nothing writes it any more), so an attach still on its way keeps nothing.
void connection_ended(runtime::Runtime& rt, wire::ConnectionOutput& connection);

// Re-attaches, over `link`, the viewers of `machine` that were attached over an earlier line.
asio::awaitable<void> resume_viewers(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                     std::shared_ptr<CoreLink> link);

// Ends every relayed viewer of `machine_id` (the machine is removed) with a CLOSE whose reason is
// "machine removed". The runtime lock is held by the caller.
void end_machine_viewers(runtime::RuntimeState& s, const std::string& machine_id);

}  // namespace zc::remote::viewers
