// The refusals of typing into a terminal, shared by every kind of automated input. Each means
// nothing was typed.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zc::runtime {
struct Terminal;
}

namespace zc::run {

// Live, its program gone, and a new shell awaited.
bool is_lost(const runtime::Terminal& t);

// Its program was lost and a new shell is awaited.
RpcError lost_refusal(std::string_view address);
// Its output has not settled within the gate's 5 s.
RpcError settle_refusal(std::string_view address);
// Gone, or not live.
RpcError finished_refusal(std::string_view address);
// Its status word is "blocked" (`kind`, else "waiting"), and no force.
RpcError blocked_refusal(std::string_view address, std::string_view kind);
// A person has typed part of a line and not yet ended it.
RpcError person_typing_refusal(std::string_view address);
bool is_person_typing_refusal(const RpcError& e);
// The terminal's program left so much input unread that an automated input found no room for
// itself before its deadline (nothing of it was typed, and nothing will be).
RpcError not_reading_refusal(std::string_view address);
// The core is stopping: nothing new starts.
RpcError stopping_error();
// A restart is asked for: nothing new is typed.
RpcError restarting_refusal();
// Its status word (`word`, or "silent") is not the one asked for.
RpcError status_mismatch(std::string_view address, std::string_view word, std::string_view expected);

}  // namespace zc::run
