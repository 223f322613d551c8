#include "remote/viewers.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/forward.hpp"
#include "wire/output.hpp"

namespace zc::remote::viewers {

namespace {

constexpr std::string_view kAttach = "terminal.attach";
constexpr std::string_view kResizeLost = "resize notifications lost";

bool is_true(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// The stream channel an attach answer names, when it names one as an unsigned integer.
std::optional<uint32_t> answered_channel(const json::Value& result) {
  const json::Value* c = result.is_object() ? result.find("channel") : nullptr;
  if (!c) return std::nullopt;
  if (auto u = c->get_u64()) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

// Whether an answer keeps the automatic-input promise made to the viewer's client.
bool automatic_input_kept(const CoreLink& link, const json::Value& result) {
  return link.has_feature("automatic_input") && is_true(result, "automatic_input");
}

// The viewer's local channel ends once what it still has queued is out; a channel the table no
// longer holds gets its CLOSE at once. `note` is the CLOSE's payload: empty while the terminal may
// still run, the end data when it is gone.
void end_local_channel(wire::ConnectionOutput& out, uint32_t channel, std::string_view note = {}) {
  std::unique_lock lk(out.mu);
  wire::close_channel(out.state, channel, note);
  out.wake(lk);
}

// A re-attachment refused because the terminal is no longer there to watch: it finished while the
// line was down, or was removed after that.
bool terminal_gone(const RpcError& e) { return e.kind == "finished" || e.kind == "not_found"; }

// The end data a local viewer gets when its terminal ends (exit code, end time, reason, signal),
// as the other core's record of the terminal tells it; each null when it cannot be had (the record
// is gone too), so the client still says the terminal finished.
asio::awaitable<std::string> end_note(std::shared_ptr<runtime::Runtime> rt, std::string machine,
                                      std::shared_ptr<CoreLink> link, json::Value attach_params) {
  json::Value params = json::Value::object();
  if (const json::Value* t = attach_params.is_object() ? attach_params.find("terminal") : nullptr)
    params.set("terminal", *t);
  const auto deadline = call_deadline(rt->paths.config_file, facts_of(*rt, "terminal.get"), params);
  std::string method = "terminal.get";
  auto record = co_await request(link, std::move(machine), std::move(method), params, deadline);
  json::Value note = json::Value::object();
  for (const char* key : {"exit_code", "finished_ms", "reason", "signal"}) {
    const json::Value* v = record && record->is_object() ? record->find(key) : nullptr;
    note.set(key, v ? *v : json::Value());
  }
  co_return json::write(note);
}

// What the viewers of a removed machine are told: their terminal is gone from here.
std::string machine_removed_note() {
  json::Value note = json::Value::object();
  note.set("reason", "machine removed");
  return json::write(note);
}

// A remote stream nobody here reads any more: unmapped, and closed on the other core.
void drop_remote_stream(CoreLink& link, uint32_t remote_channel) {
  {
    std::lock_guard lk(link.streams_mu);
    link.streams.erase(remote_channel);
  }
  link.send_frame(remote_channel, wire::FrameKind::CLOSE, {});
}

// Whether `link` is the line the machine is connected over now. State locked.
bool is_current_link(runtime::RuntimeState& s, const std::string& machine_id, const CoreLink* link) {
  auto& links = state(s).links;
  auto it = links.find(machine_id);
  if (it == links.end()) return false;
  const auto* connected = std::get_if<Connected>(&it->second);
  return connected && connected->link.get() == link;
}

void set_size(json::Value& params, std::string_view payload) {
  auto size = wire::read_size_payload(payload);
  if (!size || !params.is_object()) return;
  params.set("cols", size->first);
  params.set("rows", size->second);
}

struct Resumable {
  ViewerKey key;
  RemoteViewer viewer;
};

}  // namespace

asio::awaitable<Result<json::Value>> attach(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                            std::shared_ptr<wire::ConnectionOutput> connection,
                                            json::Value params) {
  auto checked = co_await check_link(rt, machine);
  if (!checked) co_return fail(std::move(checked.error()));
  std::shared_ptr<CoreLink> link = std::move(*checked);
  strip_resize_notifications(*link, params);

  // Held until the reply naming it is queued: no stream byte may reach the client before it.
  const uint32_t local = connection->take_channel();
  {
    std::unique_lock lk(connection->mu);
    wire::open_channel(connection->state, local, true);
    connection->wake(lk);
  }

  const auto deadline = call_deadline(rt->paths.config_file, facts_of(*rt, kAttach), params);
  RelayTarget target{connection, local};
  std::string method(kAttach);
  auto answer =
      co_await request(link, machine.name, method, params, deadline, PendingEntry::Kind::Attach, target);
  if (!answer) {
    std::unique_lock lk(connection->mu);
    wire::close_channel_now(connection->state, local);
    connection->wake(lk);
    co_return fail(std::move(answer.error()));
  }

  json::Value result = std::move(*answer);
  if (!result.is_object()) result = json::Value::object();
  const uint32_t remote_channel = answered_channel(result).value_or(0);
  const bool resize = is_true(params, "observe") && is_true(params, "resize_notifications") &&
                      is_true(result, "resize_notifications");
  result.set("resize_notifications", resize);
  if (params.is_object()) params.set("resize_notifications", resize);
  const bool automatic = automatic_input_kept(*link, result);
  result.set("automatic_input", automatic);
  bool client_gone = false;
  {
    auto s = rt->lock();
    {
      std::lock_guard lk(connection->mu);
      client_gone = !connection->state.channels.contains(local);
    }
    if (!client_gone)
      state(*s).viewers.insert_or_assign(
          ViewerKey{connection.get(), local},
          RemoteViewer{machine.id, std::move(params), link, connection, remote_channel, automatic});
  }
  // Its client left while the answer was on its way: the stream there has nobody to go to.
  if (client_gone) drop_remote_stream(*link, remote_channel);
  result.set("channel", local);
  std::vector<std::string> no_aliases;
  co_return rewrite_value(*rt, machine.name, no_aliases, std::move(result));
}

bool relay_client_frame(runtime::Runtime& rt, wire::ConnectionOutput& connection,
                        const wire::Frame& frame) {
  const auto kind = static_cast<wire::FrameKind>(frame.kind);
  std::shared_ptr<CoreLink> link;
  uint32_t remote_channel = 0;
  bool line_gone = false;
  {
    auto s = rt.lock();
    auto& viewers = state(*s).viewers;
    auto it = viewers.find(ViewerKey{&connection, frame.channel});
    if (it == viewers.end()) return false;
    RemoteViewer& v = it->second;
    if (kind == wire::FrameKind::RESIZE) {
      set_size(v.params, frame.payload);
    } else if (kind == wire::FrameKind::FACTS) {
      if (auto display = json::parse(frame.payload); display && v.params.is_object())
        v.params.set("display", std::move(*display));
    }
    link = v.link;
    remote_channel = v.remote_channel;
    // A client that closes its viewer while the line is down would otherwise wait for an answer
    // from a core that can no longer give one, and the next line would attach it again.
    if (kind == wire::FrameKind::CLOSE && !is_current_link(*s, v.machine_id, link.get())) {
      line_gone = true;
      viewers.erase(it);
    }
  }
  if (kind == wire::FrameKind::CREDIT) {
    if (auto credit = wire::read_credit_payload(frame.payload)) {
      std::unique_lock lk(connection.mu);
      wire::add_credit(connection.state, frame.channel, *credit);
      connection.wake(lk);
    }
  }
  link->send_frame(remote_channel, kind, frame.payload);
  if (line_gone) {
    {
      std::lock_guard lk(link->streams_mu);
      link->streams.erase(remote_channel);
    }
    std::unique_lock lk(connection.mu);
    wire::close_channel_now(connection.state, frame.channel);
    connection.wake(lk);
  }
  return true;
}

void connection_ended(runtime::Runtime& rt, wire::ConnectionOutput& connection) {
  std::vector<RemoteViewer> gone;
  {
    auto s = rt.lock();
    {
      std::lock_guard lk(connection.mu);
      connection.state.channels.clear();
    }
    auto& viewers = state(*s).viewers;
    for (auto it = viewers.lower_bound(ViewerKey{&connection, 0});
         it != viewers.end() && it->first.first == &connection;) {
      gone.push_back(std::move(it->second));
      it = viewers.erase(it);
    }
  }
  // The `streams` lock comes before the runtime lock, so the links are unmapped after it.
  for (RemoteViewer& v : gone) {
    {
      std::lock_guard lk(v.link->streams_mu);
      auto it = v.link->streams.find(v.remote_channel);
      if (it != v.link->streams.end() && it->second.connection.get() == &connection)
        v.link->streams.erase(it);
    }
    v.link->send_frame(v.remote_channel, wire::FrameKind::CLOSE, {});
  }
}

asio::awaitable<void> resume_viewers(std::shared_ptr<runtime::Runtime> rt, api::Machine machine,
                                     std::shared_ptr<CoreLink> link) {
  std::vector<Resumable> earlier;
  {
    auto s = rt->lock();
    for (const auto& [key, v] : state(*s).viewers)
      if (v.machine_id == machine.id && v.link != link) earlier.push_back({key, v});
  }
  for (Resumable& r : earlier) {
    json::Value params = r.viewer.params;
    if (!params.is_object()) params = json::Value::object();
    params.set("history", 0);
    params.set("resumed", true);
    strip_resize_notifications(*link, params);
    const bool needs_resize = is_true(params, "resize_notifications");
    const auto deadline = call_deadline(rt->paths.config_file, facts_of(*rt, kAttach), params);
    const auto kind = needs_resize ? PendingEntry::Kind::AttachNeedsResize : PendingEntry::Kind::Attach;
    RelayTarget target{r.viewer.connection, r.key.second};
    std::string method(kAttach);
    auto answer = co_await request(link, machine.name, method, params, deadline, kind, target);
    const bool resize_lost = !answer && answer.error().message == kResizeLost;
    const std::optional<uint32_t> fresh = answer ? answered_channel(*answer) : std::nullopt;
    // Its terminal ended while the line was down: the viewer hears how, as it would have over a
    // line that stayed up, never that the terminal keeps running.
    std::string note;
    if (!answer && terminal_gone(answer.error())) note = co_await end_note(rt, machine.name, link, params);

    enum class Then : uint8_t { Gone, Carry, EndStream, End } then = Then::End;
    std::optional<std::string> size_since;
    {
      auto s = rt->lock();
      auto& viewers = state(*s).viewers;
      auto it = viewers.find(r.key);
      if (it == viewers.end()) {
        then = Then::Gone;
      } else if (fresh && (!it->second.automatic_input || automatic_input_kept(*link, *answer))) {
        RemoteViewer& v = it->second;
        // A RESIZE the client sent while this attach was on its way went to the old line.
        const json::Value* cols = v.params.find("cols");
        const json::Value* rows = v.params.find("rows");
        if (cols && rows &&
            (!params.find("cols") || *cols != *params.find("cols") || !params.find("rows") ||
             *rows != *params.find("rows"))) {
          if (auto c = cols->get_u64(), w = rows->get_u64(); c && w && *c <= 0xFFFF && *w <= 0xFFFF)
            size_since = wire::size_payload(static_cast<uint16_t>(*c), static_cast<uint16_t>(*w));
        }
        v.link = link;
        v.remote_channel = *fresh;
        then = Then::Carry;
      } else {
        viewers.erase(it);
        then = (fresh && !resize_lost) ? Then::EndStream : Then::End;
      }
    }
    switch (then) {
      case Then::Carry:
        if (size_since) link->send_frame(*fresh, wire::FrameKind::RESIZE, *size_since);
        break;
      case Then::Gone:
        // Its client left meanwhile; the stream just attached has nobody to go to.
        if (fresh) drop_remote_stream(*link, *fresh);
        break;
      case Then::EndStream:
        drop_remote_stream(*link, *fresh);
        end_local_channel(*r.viewer.connection, r.key.second);
        break;
      case Then::End:
        end_local_channel(*r.viewer.connection, r.key.second, note);
        break;
    }
  }
}

void end_machine_viewers(runtime::RuntimeState& s, const std::string& machine_id) {
  auto& viewers = state(s).viewers;
  for (auto it = viewers.begin(); it != viewers.end();) {
    if (it->second.machine_id != machine_id) {
      ++it;
      continue;
    }
    RemoteViewer& v = it->second;
    v.link->send_frame(v.remote_channel, wire::FrameKind::CLOSE, {});
    end_local_channel(*v.connection, it->first.second, machine_removed_note());
    it = viewers.erase(it);
  }
}

}  // namespace zc::remote::viewers
