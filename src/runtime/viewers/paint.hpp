// Paints: what a viewer is shown before live output, and how it reaches a viewer's channel. A
// paint written to an empty terminal reproduces the terminal's screen, the program's input mode,
// its status records and the escape sequence its output is in the middle of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vt/status.hpp"

namespace zc::runtime {
struct Terminal;
struct Viewer;
}  // namespace zc::runtime

namespace zc::wire {
struct OutputState;
}  // namespace zc::wire

namespace zc::viewers {

// One status record as an OSC 7501 sequence; `id` is empty for the root record.
std::string status_record(std::string_view id, const vt::Status& status);

// CAN, the screen bytes, the win32-input switch, then the root record and the others by id.
std::string encode_status_records(const runtime::Terminal& t, std::string_view screen);

// Appends live bytes to the viewer's channel and wakes the connection's writer; false when the
// channel's cap refused them (its pending output is then gone).
bool send_to_viewer(runtime::Viewer& v, std::string_view bytes);

// Queues a paint on a channel whatever its cap says: what was pending is worth nothing once a
// paint follows, so a paint the cap refuses becomes the channel's only pending bytes.
void queue_paint(wire::OutputState& out, uint32_t channel, std::string paint);
// The same under the viewer's connection mutex, waking its writer.
void paint_viewer(runtime::Viewer& v, std::string paint);

}  // namespace zc::viewers

namespace zc::runtime {
struct RuntimeState;
}

namespace zc::viewers {

// A first paint no longer than `limit` bytes when history allows: the oldest history rows go
// first; without history it is whatever size the screen takes. State locked.
std::string first_paint_within(runtime::RuntimeState& s, uint32_t id, uint64_t history, size_t limit);

}  // namespace zc::viewers
