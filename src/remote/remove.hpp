// What goes with a machine when it is removed from the list: its mirror, its line and the viewers
// relayed over it. The terminals on the machine itself are left running, and a peer entry of its
// core stays.
#pragma once

#include <string>

#include "runtime/runtime.hpp"

namespace zc::remote {

// Publishes "removed" for each mirrored terminal, ends the line and its supervisor, and closes
// every relayed viewer of the machine. The runtime lock is held by the caller.
void remove_machine(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id);

}  // namespace zc::remote
