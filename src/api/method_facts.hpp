// What the code around the handlers must know of a method: where a request may be carried, how its
// connection treats it and how long it may last. Each row of the method table (api/methods.hpp)
// states its own; nothing else compares method names to learn them.
#pragma once

#include <cstdint>

#include "json/json.hpp"

namespace zc::api {

// Where a request may be carried to another core: nowhere, by the machine its `on` names, or by
// the machine part of its `terminal` ("box/t3").
enum class RouteBy : uint8_t { None, On, Terminal };

// What a call does, where that matters beyond its handler: how long it may take on another core
// and, for one that waits for a program, how it is taken up again when its connection is lost.
enum class CallKind : uint8_t {
  Plain,    // answers within the usual time
  Command,  // a one-off command, bounded by its own `timeout` (60 s unless given, at most 600 s)
  Wait,     // waits for a program: always a long call; resumed as the same wait
  Run,      // starts a program; a long call with `wait`, found again by its run label
  Send,     // types into a program; a long call with `wait`, never typed again
};

struct MethodFacts {
  RouteBy route = RouteBy::None;
  // Crosses a link against its direction: this core sends it to a core that dialled in, and takes
  // it from the core of a machine this core dialled.
  bool back = false;
  bool stops = false;            // a success stops the core once answered
  bool opens_framed = false;     // a success whose `framed` is true turns the connection framed
  // Opens a stream, which only a framed connection carries; to another machine it goes as a relayed
  // viewer, not as a plain call.
  bool needs_framed = false;
  bool cancellable = false;      // ends with its caller, or at "$/cancelRequest" on a framed connection
  // Types into a program or starts one: "$/cancelRequest" on a framed connection drops it as long
  // as it has not begun to (a caller that gave up must not see it done later); then it completes.
  bool withdrawable = false;
  bool keeps_addresses = false;  // an answer from another core comes back as it was, addresses and all
  CallKind kind = CallKind::Plain;
};

// Whether a call waits for a program (a wait; a run or a send with `wait` true), so it may outlive
// the connection that carries it and is given the time the program takes.
inline bool is_long_call(const MethodFacts& m, const json::Value& params) {
  if (m.kind == CallKind::Wait) return true;
  if (m.kind != CallKind::Run && m.kind != CallKind::Send) return false;
  const json::Value* v = params.is_object() ? params.find("wait") : nullptr;
  return v && v->is_bool() && v->as_bool();
}

}  // namespace zc::api
