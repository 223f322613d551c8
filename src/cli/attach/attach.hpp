// `zc attach`: the person's own terminal given to one live terminal until the detach key.
#pragma once

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace zc::cli {

// The `attach` row's handler: resolves the target (the picker when none is given), then runs the
// attach session.
Answer attach_command(Context&, CliCommand&);

namespace attach {

// Attaches the console to the live terminal `target` (an address or a name, already resolved by
// the caller); `observe` and `history` as `zc attach` takes them. Returns when the session ends.
Answer attach_to(Context& ctx, const std::string& target, bool observe, uint64_t history);

}  // namespace attach

}  // namespace zc::cli
