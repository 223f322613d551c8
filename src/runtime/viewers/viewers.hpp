// The core's viewers of live terminals: one per stream channel of a framed connection that attached
// to a terminal. What the rest of the core calls; all of it runs under the runtime state lock, and
// takes a connection's output mutex inside it, one connection at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"
#include "runtime/sync.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
}  // namespace zc::runtime

namespace zc::wire {
struct ConnectionOutput;
}  // namespace zc::wire

namespace zc::runtime {

// One viewer, kept in the terminal's list in `RuntimeState::viewers` (attach order).
struct Viewer {
  api::Display display;
  std::optional<Clock::time_point> last_active;
  std::shared_ptr<wire::ConnectionOutput> connection;
  uint32_t channel = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool observe = false;
  bool notify_resize = false;
  bool repaint_pending = false;
  bool continuation_unknown = false;
};

}  // namespace zc::runtime

namespace zc::viewers {

struct ViewerParams {
  api::Display display;
  uint64_t history = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool observe = false;
  bool resize_notifications = false;
  bool resumed = false;
};

// Registers a viewer of a live terminal and queues its first paint on a new held channel.
Result<uint32_t> register_viewer(runtime::Runtime& rt, runtime::RuntimeState& s,
                                 const std::shared_ptr<wire::ConnectionOutput>& connection, uint32_t id,
                                 const ViewerParams& params);

// Frames on a viewer's channel (the connection loop calls these; each takes the runtime lock).
void take_input(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                std::string_view bytes, bool automatic);
void resize_viewer(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                   uint16_t cols, uint16_t rows);
void focus_viewer(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                  bool focused);
void set_display(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                 const api::Display& display);
// One channel's viewers and event subscriptions, or all of the connection's when `channel` is none.
void detach_viewers(runtime::Runtime& rt, const wire::ConnectionOutput* connection,
                    std::optional<uint32_t> channel);

// Replacement paints for the viewers of `id` that owe one and can send (`connection`: only its
// viewers; null: every viewer). State locked.
void repaint(runtime::RuntimeState& s, uint32_t id, const wire::ConnectionOutput* connection);

// A program's output as its viewers get it: `bytes` (what the relay passed) to every viewer that
// takes live output, a paint to a viewer whose continuation became known, and a fresh paint to each
// viewer whose channel overflowed. State locked.
void relay_output(runtime::RuntimeState& s, uint32_t id, std::string_view bytes);

// A program's end: the replacement paints still owed, then every viewer's channel closes with
// `end_data` once what it has queued is out, and the terminal's viewer list goes. State locked.
void end_viewers(runtime::RuntimeState& s, uint32_t id, std::string_view end_data);

// The first paint of a terminal with `history` scrollback rows. The terminal has an emulator and a
// record. State locked.
std::string first_paint(runtime::RuntimeState& s, uint32_t id, uint64_t history);

}  // namespace zc::viewers
