// Calls carried to another machine's core over its link: the link wait and check, deadlines, one
// request with its reply, one attempt of a call, and the long calls that outlive a lost line.
//
// Coroutine parameters are taken by value; callers pass named values, not braced temporaries
// (g++ 12 frees a braced temporary of the awaiting frame wrongly when the call ends in an exception).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/method_facts.hpp"
#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "remote/link.hpp"
#include "runtime/runtime.hpp"

namespace zc::remote {

// `machine_timeout` of config.toml when set, finite and above 0, else 30 s (also when the file
// cannot be read).
std::chrono::nanoseconds machine_timeout(const std::string& config_file);

// Returns once the machine's line is no longer connecting, or at the machine timeout.
asio::awaitable<void> wait_for_link(std::shared_ptr<runtime::Runtime> rt, api::Machine machine);

// The machine's link after the wait, or the error its line state gives.
asio::awaitable<Result<std::shared_ptr<CoreLink>>> check_link(std::shared_ptr<runtime::Runtime> rt,
                                                              api::Machine machine);

// The facts of `method` as its row states them (through the runtime's `method_facts`); a plain
// call's for a name no row has.
const api::MethodFacts& facts_of(const runtime::Runtime& rt, std::string_view method);

// How long a call of a method with these facts may take on the other core.
std::chrono::nanoseconds call_deadline(const std::string& config_file, const api::MethodFacts& method,
                                       const json::Value& params);

// Sends one request over `link` and waits for its reply until `timeout`: the reply's `result`
// (null when none), or its error, "didn't answer within" (with `late_hint` as its hint when one is
// given), "lost the line to … during the call". An attach kind names the local viewer its answer's
// stream is relayed to.
asio::awaitable<Result<json::Value>> request(std::shared_ptr<CoreLink> link, std::string machine, std::string method,
                                             json::Value params, std::chrono::nanoseconds timeout,
                                             PendingEntry::Kind kind = PendingEntry::Kind::Plain,
                                             RelayTarget target = {}, std::string late_hint = {});

// Completes the pending entry of a reply that came over `link` (mapping an attach's stream first);
// a reply nobody waits for is dropped.
void complete_reply(CoreLink& link, json::Value reply);

// One attempt of a call on `machine`, its answer's addresses in this core's terms.
asio::awaitable<Result<json::Value>> call_once(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                               std::string method, json::Value params);

// The one entry of every call to a configured machine: simple calls are one attempt; a waiting
// run, send or wait survives a lost line until its own deadline.
asio::awaitable<Result<json::Value>> forward_call(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                                  std::string method, json::Value params);

// `value` with its terminal addresses in this core's terms (the session rule with `machine` and
// the extra names of this core). Takes the runtime lock.
json::Value rewrite_value(runtime::Runtime& rt, std::string_view machine, const std::vector<std::string>& extra,
                          json::Value value);

// A terminal.run answer from `machine` that names the local parent `sent` named (its `parent`, else
// its `caller`) adds the machine to that terminal's `afar` and saves the registry. Takes the
// runtime lock.
void note_afar(runtime::Runtime& rt, const api::Machine& machine, const json::Value& sent, const json::Value& answer);

// A forwarded attach's `resize_notifications` true becomes false when the link lacks the feature.
void strip_resize_notifications(const CoreLink& link, json::Value& params);

}  // namespace zc::remote
