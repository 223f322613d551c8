// A children wait spread over the machines where the parent started work: what each other machine
// is asked, and how the answers, taken as they come, become the one answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace zc::run {

// The children wait another machine runs for a parent here: the parent and the caller named by
// this core's id, the time-out in seconds; no `output`.
json::Value forwarded_children_params(std::string_view core_id, std::string_view parent_address, api::Children mode,
                                      std::chrono::nanoseconds timeout, const std::optional<std::string>& caller);

// The answers of a fan-out, folded one at a time in finishing order.
class WaitMerge {
 public:
  WaitMerge(api::Children mode, std::string parent_address);

  // One task's outcome: the answer of the whole wait when this one settles it (a message, or in
  // mode "any" an ended answer with children); otherwise none, the outcome folded in or, when it
  // failed, skipped.
  std::optional<api::WaitResult> take(Result<api::WaitResult> outcome);

  // Every task is done: the running answer, or a refusal when none answered.
  Result<api::WaitResult> finish();

 private:
  api::WaitResult local(api::WaitResult r) const;

  api::Children mode_;
  std::string parent_;
  std::optional<api::WaitResult> running_;
};

}  // namespace zc::run
