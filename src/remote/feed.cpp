// The other core's event stream kept in the mirror and passed on to this core's own subscribers
// under this core's addresses.
#include "remote/feed.hpp"

#include <utility>
#include <vector>

#include "remote/mirror.hpp"
#include "runtime/events.hpp"
#include "wire/frame.hpp"

namespace zc::remote {

namespace {

// A missing holder, a missing member and a value that is not an array all give an empty list,
// which the callers merge like any other.
std::vector<json::Value> terminal_list(const json::Value* holder) {
  const json::Value* list = holder ? holder->find("terminals") : nullptr;
  if (!list || !list->is_array()) return {};
  return list->as_array();
}

// A missing or non-string member reads as "", so an event without a type matches none of the known
// ones.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// What an event of each type changes in the mirrored record; other types change nothing.
void change_record(std::string_view type, const json::Value& data, json::Value& record) {
  if (type == "turn") {
    copy_event_fields({"turn"}, data, record);
  } else if (type == "keep") {
    copy_event_fields({"keep"}, data, record);
  } else if (type == "size") {
    copy_event_fields({"cols", "rows"}, data, record);
  } else if (type == "title") {
    copy_event_fields({"title"}, data, record);
  } else if (type == "status") {
    copy_event_fields({"status", "records", "reported"}, data, record);
  } else if (type == "labels") {
    copy_event_fields({"labels"}, data, record);
  } else if (type == "finished" || type == "lost") {
    // A lost program leaves its terminal live: a new shell takes its place with `restarted`.
    if (type == "finished") {
      record.set("state", "finished");
    } else {
      record.set("state", "live");
      record.set("pid", json::Value());
    }
    copy_event_fields({"reason", "exit_code", "signal", "finished_ms"}, data, record);
    // Holds for both types: the program has ended, and a `foreground` left in the record would
    // still describe it.
    if (record.is_object()) record.as_object().erase("foreground");
  } else if (type == "foreground") {
    record.set("foreground", data);
  }
}

// A `missed` or a subscription answer replaced the mirror wholesale: local subscribers that could
// be showing any of it start over from a fresh snapshot.
void merge_and_resync(runtime::Runtime& rt, const std::string& machine_id, std::vector<json::Value> list) {
  // The merge comes first so that the snapshots sent by the resync already show the new list.
  merge_session_list(rt, machine_id, std::move(list));
  auto s = rt.lock();
  resync_subscribers(rt, *s);
}

}  // namespace

void subscription_answer(runtime::Runtime& rt, const api::Machine& machine, CoreLink& link,
                         const json::Value& reply) {
  const json::Value* result = reply.find("result");
  std::optional<uint32_t> channel;
  // An error reply has no `result` and so leaves `channel` empty; event_frame then ignores frames
  // until an answer names one.
  if (const json::Value* c = result ? result->find("channel") : nullptr)
    if (auto n = c->get_u64()) channel = static_cast<uint32_t>(*n);
  {
    // Held for the store alone, so this mutex is released before the runtime lock is taken further
    // down.
    std::lock_guard lk(link.subscription_mu);
    link.subscription.channel = channel;
  }
  std::vector<json::Value> list = terminal_list(result);
  // Without a channel the list, empty for an error reply, is still merged, but local subscribers
  // get no resync.
  if (channel)
    merge_and_resync(rt, machine.id, std::move(list));
  else
    merge_session_list(rt, machine.id, std::move(list));
}

bool event_frame(runtime::Runtime& rt, const api::Machine& machine, CoreLink& link,
                 std::string_view payload) {
  std::string lines;
  uint32_t channel = 0;
  bool too_long = false;
  {
    std::lock_guard lk(link.subscription_mu);
    if (!link.subscription.channel) return true;
    channel = *link.subscription.channel;
    std::string& buffer = link.subscription.buffer;
    buffer.append(payload);
    // Frames need not end at line ends. With "ab" buffered, the payload "c\nde" makes `lines`
    // "abc\n" and leaves "de" waiting for the next frame.
    size_t last = buffer.rfind('\n');
    if (last != std::string::npos) {
      lines = buffer.substr(0, last + 1);
      buffer.erase(0, last + 1);
    }
    // Measures just the unfinished tail; complete lines are measured one by one in the loop.
    too_long = buffer.size() > kMaxEventLine;
  }

  bool ok = true;
  for (size_t start = 0; start < lines.size();) {
    // `lines` is either empty or ends in "\n", so this search always finds one.
    size_t end = lines.find('\n', start);
    std::string_view line(lines.data() + start, end - start);
    start = end + 1;
    if (line.size() > kMaxEventLine) {
      // Lines ahead of the long one have been applied by now; those after it are dropped, as the
      // session is to end.
      ok = false;
      break;
    }
    if (line.empty()) continue;
    auto message = json::parse(line);
    if (!message) continue;
    const json::Value* method = message->find("method");
    if (!method || !method->is_string()) continue;
    const json::Value* params = message->find("params");
    if (method->as_string() == "missed") {
      merge_and_resync(rt, machine.id, terminal_list(params));
    } else if (method->as_string() == "event") {
      apply_event(rt, machine.id, params ? *params : json::Value());
    }
  }

  // Credit covers the whole payload, including a tail still buffered and lines that were skipped:
  // a 300-byte frame with a 40-byte tail returns 300. Sending it after the lines are applied keeps
  // the sender from running ahead of this core.
  link.send_frame(channel, wire::FrameKind::CREDIT, wire::u32_payload(static_cast<uint32_t>(payload.size())));
  return ok && !too_long;
}

void apply_event(runtime::Runtime& rt, const std::string& machine_id, const json::Value& params) {
  // Held to the end, so that changing the mirror and publishing the event are one step to others
  // who take this lock.
  auto s = rt.lock();
  std::optional<AddressContext> found = session_context(rt, *s, machine_id);
  if (!found) return;
  const AddressContext& ctx = *found;
  json::Value event = params;
  // Must come before `terminal` is read: the mirror is keyed by addresses in this core's terms.
  walk_addresses(event, [&](std::string_view text) { return rewrite_address(text, ctx); });
  const std::string type = text_member(event, "type");
  const std::string terminal = text_member(event, "terminal");
  const json::Value* d = event.find("data");
  json::Value data = d ? *d : json::Value();

  if (type == "doc") {
    // A document another machine's core relayed is that machine's to tell about, not this one's.
    if (!event.find("machine")) runtime::events::build_event(rt, *s, std::move(data), ctx.machine);
    return;
  }

  auto& mirror = s->remote_terminals[machine_id];
  if (type == "created" || type == "restarted") {
    json::Value& record = mirror[terminal];
    // Replaces the whole record, or makes one for a terminal not seen before. It has to be stored
    // before `data` is moved into the publish call.
    record = data;
    const json::Value current = record;
    runtime::events::publish_terminal_event(rt, *s, type, terminal, std::move(data), current, nullptr);
    return;
  }
  if (type == "removed") {
    auto it = mirror.find(terminal);
    // An unknown terminal, or a second `removed` for the same one, is dropped without telling
    // subscribers.
    if (it == mirror.end()) return;
    // Moved out before the erase destroys it. Nothing follows a removed record, so the old one is
    // published as both the current and the previous state.
    const json::Value old = std::move(it->second);
    mirror.erase(it);
    runtime::events::publish_terminal_event(rt, *s, type, terminal, std::move(data), old, &old);
    return;
  }
  auto it = mirror.find(terminal);
  if (it == mirror.end()) return;
  // A copy, taken before change_record alters the record in place; publishing needs the state
  // before and after. For a type that changes nothing the two are equal, and the event still goes
  // out.
  const json::Value previous = it->second;
  change_record(type, data, it->second);
  const json::Value current = it->second;
  runtime::events::publish_terminal_event(rt, *s, type, terminal, std::move(data), current, &previous);
}

bool resync_subscriber(runtime::RuntimeState& s, runtime::events::Subscriber& sub) {
  // A filter that cannot admit a terminal it knows nothing of cannot be missing one either; a core
  // mirroring this one never sees mirrored terminals at all.
  if (sub.filter.local_only || !runtime::events::filter_matches(sub.filter, json::Value::object()))
    return true;
  const std::string line =
      runtime::events::notification_line("missed", runtime::events::snapshot(s, sub.filter));
  if (auto* fc = std::get_if<runtime::events::FramedChannel>(&sub.sink)) {
    std::unique_lock lk(fc->output->mu);
    // The line is queued on the channel only if it could not be appended to the stream. The result
    // of the queueing is ignored, so the subscriber is kept either way.
    if (!wire::append_stream_bytes(fc->output->state, fc->channel, line))
      (void)wire::queue_channel_output(fc->output->state, fc->channel, line);
    fc->output->wake(lk);
    return true;
  }
  if (auto* lq = std::get_if<runtime::events::LineQueue>(&sub.sink)) {
    switch (lq->lines.send(line)) {
      case runtime::Sent::Sent:
        return true;
      case runtime::Sent::Full:
        // The line did not fit, so the flag records the loss and the subscriber stays.
        lq->missed->store(true);
        return true;
      case runtime::Sent::Gone:
        return false;
    }
  }
  return true;
}

void resync_subscribers(runtime::Runtime&, runtime::RuntimeState& s) {
  auto& subs = s.events.subscribers;
  // The index moves on only past a subscriber that is kept. If the second of three is gone,
  // erasing it shifts the third to index 1, which is looked at next.
  for (size_t i = 0; i < subs.size();) {
    if (resync_subscriber(s, subs[i]))
      ++i;
    else
      subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace zc::remote
