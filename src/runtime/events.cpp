/*
 * Turns each change into a numbered event and offers it to the bus's subscribers while the caller
 * holds the state lock. The two event builders shape an object and pass it to the common
 * publishing step, which numbers it, serialises it once and compares each filter with the record
 * before and after the change. Delivery then depends on the sink: a bounded line queue, an
 * in-process queue or a framed channel. Snapshots carry the same sequence counter, so a follower
 * can tell which events its snapshot already covers.
 */
#include "runtime/events.hpp"

#include <algorithm>
#include <cstdlib>

#include "api/response.hpp"
#include "base/knob.hpp"
#include "runtime/runtime.hpp"
#include "wire/output.hpp"

namespace zc::runtime::events {

std::chrono::milliseconds heartbeat_interval() {
  auto ms = base::parse_ms_knob(std::getenv("ZC_HEARTBEAT_MS"));
  if (!ms || *ms == 0) return std::chrono::milliseconds(15'000);
  // Beyond what a timer can count is as good as never.
  constexpr uint64_t kMax = uint64_t{1} << 52;
  // Clamped before the cast, so a value beyond the signed 64-bit range cannot come out negative.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kMax)));
}


namespace {

bool text_is(const json::Value& view, std::string_view key, const std::string& want) {
  const json::Value* v = view.find(key);
  return v && v->is_string() && v->as_string() == want;
}

// Whether an event concerns another machine's terminal or is a document event relayed from one.
bool is_remote(const json::Value& event) {
  if (const json::Value* m = event.find("machine"); m && m->is_string()) return true;
  const json::Value* t = event.find("terminal");
  return t && t->is_string() && t->as_string().find('/') != std::string::npos;
}

// Plain sends the line shared by all; WithRecord adds the current record, for a subscriber whose
// filter the terminal has just come to match.
enum class Offer { Nothing, Plain, WithRecord };

// With a previous record, either side matching is enough. For a filter on label a=1, the event
// that sets the label comes with the record, the one that removes it still goes out plain, and
// later ones are withheld. Without a previous record only the current one counts.
Offer decide(const Filter& f, bool remote, const json::Value& current, const json::Value* previous) {
  if (f.local_only && remote) return Offer::Nothing;
  bool now = filter_matches(f, current);
  if (!previous) return now ? Offer::Plain : Offer::Nothing;
  bool before = filter_matches(f, *previous);
  if (now) return before ? Offer::Plain : Offer::WithRecord;
  return before ? Offer::Plain : Offer::Nothing;
}

// Behind by more than a channel holds: the backlog is cut and a fresh snapshot follows in its place.
// The subscriber stays; the next event that fits goes out as usual.
void deliver_framed(const RuntimeState& s, const Filter& f, const FramedChannel& fc, std::string_view line) {
  std::unique_lock lk(fc.output->mu);
  // The sequence number was raised before delivery began, so the snapshot's `seq` already includes
  // the event that did not fit.
  if (!append_stream_bytes(fc.output->state, fc.channel, line))
    (void)queue_channel_output(fc.output->state, fc.channel, notification_line("missed", snapshot(s, f)));
  fc.output->wake(lk);
}

}  // namespace

json::Value event_record(const Terminal& t) { return json::public_value(t); }

std::string notification_line(std::string_view method, const json::Value& params) {
  std::string line = json::write(api::notification(method, params));
  line.push_back('\n');
  return line;
}

// All criteria that are set must hold, and labels beyond the wanted ones do not matter.
// `local_only` is not looked at here; callers apply it themselves.
bool filter_matches(const Filter& f, const json::Value& view) {
  // Comes before the object check, so an empty filter also accepts the null record of a document
  // event.
  if (f.empty()) return true;
  if (!view.is_object()) return false;
  if (f.terminal && !text_is(view, "address", *f.terminal)) return false;
  if (f.children_of && !text_is(view, "parent", *f.children_of)) return false;
  if (!f.labels.empty()) {
    const json::Value* labels = view.find("labels");
    if (!labels || !labels->is_object()) return false;
    for (const auto& [k, v] : f.labels)
      if (!text_is(*labels, k, v)) return false;
  }
  return true;
}

json::Value snapshot(const RuntimeState& s, const Filter& f) {
  json::Value terminals = json::Value::array();
  for (const auto& [id, t] : s.registry.terminals) {
    json::Value view = event_record(t);
    if (filter_matches(f, view)) terminals.push(std::move(view));
  }
  if (!f.local_only) {
    for (const auto& [machine, mirrored] : s.remote_terminals)
      for (const auto& [address, view] : mirrored)
        if (filter_matches(f, view)) terminals.push(view);
  }
  json::Value out = json::Value::object();
  out.set("seq", s.events.event_seq);
  out.set("terminals", std::move(terminals));
  return out;
}

void publish(Runtime& rt, RuntimeState& s, json::Value event, const json::Value& current,
             const json::Value* previous) {
  // Raised before use: the first event is 1, and a snapshot with `seq` 0 precedes them all.
  event.set("seq", ++s.events.event_seq);
  const bool remote = is_remote(event);
  const std::string line = notification_line("event", event);
  auto& subs = s.events.subscribers;
  // The index advances only past a subscriber that stays; after an erase the next one has moved
  // into the same slot.
  for (size_t i = 0; i < subs.size();) {
    Subscriber& sub = subs[i];
    Offer offer = decide(sub.filter, remote, current, previous);
    bool keep = true;
    if (offer != Offer::Nothing) {
      std::string own;
      if (offer == Offer::WithRecord && !std::holds_alternative<InProcess>(sub.sink)) {
        json::Value copy = event;
        json::Value* data = copy.find("data");
        // Every event must carry a `data` member, even a null one, because the pointer is used
        // unchecked. Null data becomes an object here to make room for the record.
        if (!data->is_object()) *data = json::Value::object();
        data->set("record", current);
        own = notification_line("event", copy);
      }
      const std::string& text = offer == Offer::WithRecord ? own : line;
      if (auto* in = std::get_if<InProcess>(&sub.sink)) {
        keep = in->events.send(event) != Sent::Gone;
      } else if (auto* lq = std::get_if<LineQueue>(&sub.sink)) {
        switch (lq->lines.send(text)) {
          case Sent::Sent: break;
          // The line is lost but the subscriber stays; the flag tells its connection so.
          case Sent::Full: lq->missed->store(true); break;
          case Sent::Gone: keep = false; break;
        }
      } else if (auto* fc = std::get_if<FramedChannel>(&sub.sink)) {
        deliver_framed(s, sub.filter, *fc, text);
      }
    }
    if (keep)
      ++i;
    else
      subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
  }
  rt.changed.notify();
}

void publish_terminal_event(Runtime& rt, RuntimeState& s, std::string_view type, std::string_view address,
                            json::Value data, const json::Value& current, const json::Value* previous) {
  json::Value event = json::Value::object();
  event.set("type", type);
  event.set("terminal", address);
  event.set("data", std::move(data));
  publish(rt, s, std::move(event), current, previous);
}

void build_event(Runtime& rt, RuntimeState& s, json::Value data, std::optional<std::string> machine) {
  json::Value event = json::Value::object();
  event.set("type", "doc");
  event.set("data", std::move(data));
  if (machine) event.set("machine", std::move(*machine));
  // The null record matches no filter that names a terminal, parent or label, so document events
  // reach only subscribers without such criteria.
  publish(rt, s, std::move(event), json::Value(), nullptr);
}

}  // namespace zc::runtime::events
