// The params objects of the requests whose command-line record is the API's own parameter record.
// Each key is either always written (null for an absent value) or left out when absent, record by
// record; seconds travel as floating-point numbers, and one that is not finite as null.
#pragma once

#include <optional>

#include "api/types.hpp"
#include "cli/command.hpp"
#include "json/json.hpp"

namespace zc::cli {

json::Value to_value(const api::SendParams& p);
json::Value to_value(const api::WaitParams& p);
json::Value to_value(const api::KeysParams& p);
json::Value to_value(const api::InterruptParams& p);
json::Value to_value(const api::ReadParams& p);
json::Value to_value(const api::PutParams& p);
// Unlike the records above, absent values are left out (`env` is always written).
json::Value to_value(const api::ExecParams& p);
json::Value to_value(const api::SubscribeParams& p);

// A number of seconds as it travels: null when absent or not finite.
json::Value seconds_value(std::optional<double> seconds);

}  // namespace zc::cli
