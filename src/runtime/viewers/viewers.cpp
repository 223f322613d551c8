// Viewer registration and the frames a viewer's client sends on its channel.
#include "runtime/viewers/viewers.hpp"

#include <algorithm>
#include <variant>

#include "base/address.hpp"
#include "settings/config.hpp"
#include "holder/proto.hpp"
#include "runtime/live.hpp"
#include "runtime/runtime.hpp"
#include "wire/output.hpp"
#include "runtime/viewers/input.hpp"
#include "runtime/viewers/paint.hpp"
#include "runtime/viewers/size.hpp"

namespace zc::viewers {

namespace {

namespace proto = holder::proto;
using runtime::Viewer;

// Ties a connection's channel to one viewer of a terminal and applies what arrives on that
// channel: input, sizes, focus and display facts. Registration adds the viewer to its terminal's
// list, has the size picked, then queues the first paint. The later handlers take the runtime
// lock, look the viewer up by connection and channel, and ignore a frame whose viewer is gone.
// Detaching removes viewers and event subscriptions, then has sizes picked again for the terminals
// that lost one.
struct Found {
  uint32_t id = 0;
  Viewer* viewer = nullptr;
};

// The viewer on this connection's channel, searched in every terminal's list.
std::optional<Found> find_viewer(runtime::RuntimeState& s, const wire::ConnectionOutput* connection,
                                 uint32_t channel) {
  for (auto& [id, live] : s.lives)
    for (const auto& v : live->viewers)
      if (v->connection.get() == connection && v->channel == channel) return Found{id, v.get()};
  return std::nullopt;
}

// A person's own frame: the viewer counts as active and may take the size.
void claim(runtime::Runtime& rt, runtime::RuntimeState& s, const Found& f) {
  f.viewer->last_active = runtime::Clock::now();
  pick_size(rt, s, f.id);
}

}  // namespace

Result<uint32_t> register_viewer(runtime::Runtime& rt, runtime::RuntimeState& s,
                                 const std::shared_ptr<wire::ConnectionOutput>& connection, uint32_t id,
                                 const ViewerParams& params) {
  const std::string address = base::format_address(id);
  auto tit = s.registry.terminals.find(id);
  // A live record with a reason but no pid is refused as retryable, ahead of the emulator check
  // that would report it as finished.
  if (tit != s.registry.terminals.end() && tit->second.live() && !tit->second.pid && tit->second.reason)
    return fail(RpcError::app("unavailable", address + " is lost, waiting for its new shell",
                              "retry after the restarted event"));
  vt::Emulator* emu = runtime::emulator_of(s, id);
  if (!emu || tit == s.registry.terminals.end())
    return fail(RpcError::app("finished", address + " has finished", "read what it left: zc read " + address));

  // Taken only after the refusals above, so a failed registration uses up no channel.
  const uint32_t channel = connection->take_channel();
  auto v = std::make_shared<Viewer>();
  v->display = params.display;
  // A resumed viewer starts with no activity time, so reattaching alone does not count as a person
  // acting.
  if (!params.resumed) v->last_active = runtime::Clock::now();
  v->connection = connection;
  v->channel = channel;
  v->cols = params.cols;
  v->rows = params.rows;
  v->observe = params.observe;
  v->notify_resize = params.observe && params.resize_notifications;
  v->continuation_unknown = !emu->continuation_known();
  s.lives[id].viewers.push_back(v);

  // Picked once the new viewer is listed, so its size can count, and before the paint is made.
  pick_size(rt, s, id);
  std::string paint = first_paint_within(s, id, params.history, wire::MAX_PENDING);
  // The first paint already shows the size just picked.
  v->repaint_pending = false;

  const runtime::Terminal& t = s.registry.terminals.at(id);
  // The output mutex is taken inside the state lock and only once the paint is built. The channel
  // opens first, then the size is queued ahead of the paint.
  std::unique_lock lk(connection->mu);
  wire::open_channel(connection->state, channel, true);
  if (v->notify_resize) wire::queue_resize(connection->state, channel, t.cols, t.rows);
  queue_paint(connection->state, channel, std::move(paint));
  connection->wake(lk);
  return channel;
}

void take_input(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                std::string_view bytes, bool automatic) {
  auto s = rt.lock();
  auto f = find_viewer(*s, connection, channel);
  if (!f || f->viewer->observe) return;
  // The size first, so a change that typing causes reaches the program before the keys do.
  if (!automatic) claim(rt, *s, *f);
  take_terminal_input(*s, f->id, bytes, automatic);
}

void resize_viewer(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                   uint16_t cols, uint16_t rows) {
  // Widened before multiplying: 65535 * 65535 is 4294836225, which overflows the int that two
  // uint16_t values promote to.
  if (uint64_t{cols} * rows > settings::config::kMaxCells) return;
  auto s = rt.lock();
  auto f = find_viewer(*s, connection, channel);
  if (!f) return;
  f->viewer->cols = cols;
  f->viewer->rows = rows;
  // An observer's size is stored, but it neither counts as activity nor triggers a new pick.
  if (!f->viewer->observe) claim(rt, *s, *f);
}

void focus_viewer(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                  bool focused) {
  auto s = rt.lock();
  auto f = find_viewer(*s, connection, channel);
  if (!f || f->viewer->observe) return;
  // Gaining focus claims the size even if the program never asked for focus reports; losing it
  // leaves the size alone.
  if (focused) claim(rt, *s, *f);
  vt::Emulator* emu = runtime::emulator_of(*s, f->id);
  // Mode 1004 is the program's request for focus reports; without it these bytes would arrive as
  // stray input.
  if (!emu || !emu->mode(1004)) return;
  (void)runtime::queue_input(*s, f->id, focused ? "\x1b[I" : "\x1b[O");
}

void set_display(runtime::Runtime& rt, const wire::ConnectionOutput* connection, uint32_t channel,
                 const api::Display& display) {
  auto s = rt.lock();
  auto f = find_viewer(*s, connection, channel);
  if (!f) return;
  api::Display& d = f->viewer->display;
  // Only the facts present are merged, so a frame carrying just bg keeps the earlier fg, cursor
  // and cell.
  if (display.fg) d.fg = display.fg;
  if (display.bg) d.bg = display.bg;
  if (display.cursor) d.cursor = display.cursor;
  if (display.cell) d.cell = display.cell;
  const auto& list = s->lives.find(f->id)->viewers;
  const std::optional<size_t> owner = size_owner(list);
  // The terminal takes its display from the viewer that owns the size; another viewer's facts are
  // just kept with it.
  if (owner && list[*owner].get() == f->viewer) apply_display(*s, f->id, &d);
}

void detach_viewers(runtime::Runtime& rt, const wire::ConnectionOutput* connection,
                    std::optional<uint32_t> channel) {
  auto s = rt.lock();
  // With no channel given, every channel of this connection matches.
  auto ours = [&](const wire::ConnectionOutput* c, uint32_t ch) {
    return c == connection && (!channel || *channel == ch);
  };
  std::erase_if(s->events.subscribers, [&](const runtime::events::Subscriber& sub) {
    // Subscribers with another kind of sink yield null here and stay.
    const auto* framed = std::get_if<runtime::events::FramedChannel>(&sub.sink);
    return framed && ours(framed->output.get(), framed->channel);
  });
  std::vector<uint32_t> lost;
  for (auto& [id, live] : s->lives) {
    const size_t before = live->viewers.size();
    std::erase_if(live->viewers,
                  [&](const std::shared_ptr<Viewer>& v) { return ours(v->connection.get(), v->channel); });
    if (live->viewers.size() != before) lost.push_back(id);
  }
  // Runs after the walk over the terminals, once for each that lost viewers, however many went.
  for (uint32_t id : lost) pick_size(rt, *s, id);
}

}  // namespace zc::viewers
