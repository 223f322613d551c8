// The texts of the input and wait commands, made from their results as received.
#pragma once

#include <string>

#include "json/json.hpp"

namespace zc::cli {

namespace output {
// The outcome of one wait, several lines for a children wait; no final line feed.
std::string print_wait(const json::Value& wait);
}  // namespace output

// "sent at turn 3 (idle); it started working", and the wait's outcome with --wait.
std::string send_text(const json::Value& result);
// "sent esc: stopped".
std::string interrupt_text(const json::Value& result);
// The screen text and the note on what it leaves out.
std::string read_text(const json::Value& result);
// Where the file landed.
std::string put_text(const json::Value& result);

}  // namespace zc::cli
