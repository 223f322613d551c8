#include "cli/input/params.hpp"

#include <cmath>

#include "cli/input/fields.hpp"

namespace zc::cli {

namespace {

// The record as its declaration writes it, with its seconds re-written: the declaration keeps a
// non-finite number as a float, which no reader would take back.
template <class R>
json::Value with_seconds(const R& p, const std::optional<double>& timeout) {
  json::Value v = json::record_value(p);
  if (json::Value* t = v.find(key_of<&R::timeout>())) *t = seconds_value(timeout);
  return v;
}

}  // namespace

json::Value seconds_value(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return nullptr;
  return *seconds;
}

json::Value to_value(const api::SendParams& p) {
  return with_seconds(p, p.timeout);
}
json::Value to_value(const api::WaitParams& p) {
  return with_seconds(p, p.timeout);
}
json::Value to_value(const api::KeysParams& p) {
  return json::record_value(p);
}
json::Value to_value(const api::InterruptParams& p) {
  return with_seconds(p, p.timeout);
}
json::Value to_value(const api::ReadParams& p) {
  return json::record_value(p);
}
json::Value to_value(const api::PutParams& p) {
  return json::record_value(p);
}
json::Value to_value(const api::ExecParams& p) {
  return with_seconds(p, p.timeout);
}
json::Value to_value(const api::SubscribeParams& p) {
  return json::record_value(p);
}

}  // namespace zc::cli
