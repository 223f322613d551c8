/*
 * Builds the wait request for other machines and folds their replies into one result. Each outcome
 * passes through take until one settles the wait; otherwise finish hands over what running_
 * gathered. It moves running_ out without resetting it, so it is called once, after the last take.
 */
#include "run/wait_merge.hpp"

#include <utility>

#include "json/record.hpp"

namespace zc::run {

json::Value forwarded_children_params(std::string_view core_id, std::string_view parent_address, api::Children mode,
                                      std::chrono::nanoseconds timeout, const std::optional<std::string>& caller) {
  // Whole seconds and the remainder are converted separately, then added: 1500 ms gives whole = 1,
  // nanos = 500,000,000 and seconds = 1.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto nanos = (timeout - whole).count();
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1'000'000'000.0;
  json::Value v = json::Value::object();
  v.set("terminal", std::string(core_id) + "/" + std::string(parent_address));
  v.set("children", std::string(json::enum_word(mode)));
  v.set("timeout", seconds);
  v.set("caller", caller ? json::Value(std::string(core_id) + "/" + *caller) : json::Value(nullptr));
  return v;
}

WaitMerge::WaitMerge(api::Children mode, std::string parent_address)
    : mode_(mode), parent_(std::move(parent_address)) {}

api::WaitResult WaitMerge::local(api::WaitResult r) const {
  r.terminal = parent_;
  return r;
}

std::optional<api::WaitResult> WaitMerge::take(Result<api::WaitResult> outcome) {
  // Another machine that fails (unreachable, slow, refusing, unreadable) costs its share only.
  if (!outcome) return std::nullopt;
  api::WaitResult& r = *outcome;
  if (r.reason == api::WaitReason::Message) return local(std::move(r));
  // An ended answer without children is folded in instead, so a machine that has none cannot end
  // the wait for the others.
  if (mode_ == api::Children::Any && r.ended && !r.children.empty()) return local(std::move(r));
  if (!running_) {
    running_ = std::move(r);
    return std::nullopt;
  }
  for (api::WaitResult& c : r.children) running_->children.push_back(std::move(c));
  // One unended answer makes the merged one unended, and later ended ones leave that alone; among
  // several, the last one's reason stands.
  if (!r.ended) {
    running_->reason = r.reason;
    running_->ended = false;
  }
  return std::nullopt;
}

Result<api::WaitResult> WaitMerge::finish() {
  if (!running_) return fail(RpcError::app("unavailable", "no answer from any machine"));
  return local(std::move(*running_));
}

}  // namespace zc::run
