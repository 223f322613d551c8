// The attach session's second thread: the terminal's stream from the core to the person's
// terminal, credited frame by frame, until the stream's CLOSE or the connection's end.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "wire/blocking.hpp"

namespace zc::cli::attach {

// The CLOSE payload that ended the stream, for the main thread to take after the join.
struct CloseSlot {
  std::mutex mu;
  std::optional<json::Value> value;
};

struct OutputShared {
  wire::FrameWriter& writer;
  CloseSlot& close;
  std::atomic<bool>& ended;
  // Where the stream's bytes go (the person's terminal).
  std::function<void(std::string_view)> show;
  // They go to an interactive console, which gets focus reporting back after a program's switch.
  bool console = true;
};

// Runs until the stream ends: first the frames that came before the attach reply, then what the
// reader brings. Sets `ended` on its way out, whatever the reason.
void output_thread(std::vector<wire::Frame> pending, wire::FrameReader reader, uint32_t channel, OutputShared shared);

}  // namespace zc::cli::attach
