// A call that waits for a program can outlive the connection that carries it: the line to another
// machine drops, or this machine's core restarts. Such a call is resumed, never made again: a
// waited run is found again by a label it was started with, and then every one of them waits on
// its terminal again, so a program is started, and a text typed, once. What is asked on resuming
// and how the answers make the first call's answer is the same whichever connection was lost;
// only the way the requests travel differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zc::api::resume {

// The label that finds a waited run's terminal again; its value is a fresh random token per run.
inline constexpr std::string_view kRunLabel = "zc.run";

// The run label the params already carry when its value is a token (32 lower-case hexadecimal
// characters): a run forwarded on keeps the token its first caller finds it by.
std::optional<std::string> run_token(const json::Value& params);

// Puts the run label into the params' `labels` (made when absent or null). Params that are neither
// an object nor null, or whose `labels` is another kind of value, are left for the core to refuse.
void add_run_label(json::Value& params, std::string_view token);

// The `terminal.list` params that find the run carrying `token`, ended or not.
json::Value find_run_params(std::string_view token);
// The address of the first terminal of a `terminal.list` answer, or none.
std::optional<std::string> first_address(const json::Value& listed);

// The `terminal.wait` params that wait again on `terminal` for what is left of the call's time,
// as `caller` (null: none).
json::Value wait_params(std::string_view terminal, double remaining, const json::Value& caller);

// The seconds a waited call asked for: its `timeout` when a number, else `fallback` (the core's
// default).
double asked_seconds(const json::Value& params, double fallback);

// The params of a waited send's typing alone: the same send without `wait`. Typed first and waited
// on after, a send has the typing's answer in hand when the wait is cut.
json::Value typing_params(json::Value params);
// Whether a send's answer says the program did not start on the text (`started` false): then the
// send's wait is that at once, with no wait made.
bool not_started(const json::Value& sent);
// The wait of a send whose program did not start on it: the terminal as `view` shows it.
json::Value not_started_wait(const json::Value& view);
// A waited send's answer: `status`, `turn` and `started` of the typing's answer `sent`, and the
// wait. Without that answer (it never came), the status and turn the wait ended with, and
// `started` null.
json::Value send_answer(json::Value waited, const json::Value* sent);
// A waited run's answer rebuilt from its terminal's view, the wait and the output read after it.
json::Value run_answer(json::Value view, json::Value waited, std::string output);

}  // namespace zc::api::resume
