// What an OSC 7501 string gives the emulator's owner, and the seam between the output parser and
// the handler of those strings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::vt {

// One OSC 7501 report, owned and independent of the parser's buffers.
struct StatusReport {
  std::string id;                     // empty: the root record
  std::string state;                  // "idle", "working", "done", "blocked", "error", "clear"
  std::optional<std::string> kind;    // "permission", "question", "auth"
  std::optional<std::uint8_t> progress;
  std::string app;
  std::string title;
  std::string msg;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// Where an OSC 7501 handler puts what a string produces: bytes for the program's input
// (a query's answer) and reports, both in stream order with the emulator's other output.
struct OscSink {
  std::string& out;
  std::vector<StatusReport>& reports;
};

// Called once per complete OSC 7501 string, synchronously inside Emulator::write.
// `payload` is every byte after "7501;" up to the terminator; `terminator` is "\x07" or
// "\x1b\\". Both views die when the call returns. A string "7501" without ";" never arrives.
using Osc7501Handler =
    std::function<void(std::string_view payload, std::string_view terminator, OscSink& sink)>;

}  // namespace zc::vt
