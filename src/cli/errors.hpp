// Errors as the client shows them, and the exit code of each error kind.
#pragma once

#include "base/error.hpp"

namespace zc::cli {

// Prints `e` on standard error (one compact JSON line in JSON mode, else "error: …" and
// "hint: …") and returns the exit code of its kind.
int print_error_and_exit_code(const RpcError& e, bool json);

// The exit code of an error kind.
int exit_code_of(const RpcError& e);

}  // namespace zc::cli
