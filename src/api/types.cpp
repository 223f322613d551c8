/*
 * Turns API results into JSON, and derives the feature words of a hello object and a machine's
 * view with its link state. Plain results go through the shared record_value, whereas RunResult is
 * assembled by hand because its terminal is a finished JSON view whose keys belong at the top
 * level. The functions keep no state between calls; they read their arguments and return new
 * values.
 */
#include "api/types.hpp"

namespace zc::api {

json::Value ListParams::to_value() const { return record_value(*this); }
json::Value HelloResult::to_value() const { return record_value(*this); }
json::Value HolderInfo::to_value() const { return record_value(*this); }
json::Value StatusResult::to_value() const { return record_value(*this); }
json::Value StopResult::to_value() const { return record_value(*this); }
json::Value RemoveResult::to_value() const { return record_value(*this); }
json::Value ReadResult::to_value() const { return record_value(*this); }
json::Value SendResult::to_value() const { return record_value(*this); }
json::Value KeysResult::to_value() const { return record_value(*this); }
json::Value InterruptResult::to_value() const { return record_value(*this); }
json::Value PutResult::to_value() const { return record_value(*this); }
json::Value ExecResult::to_value() const { return record_value(*this); }
json::Value FileReadResult::to_value() const { return record_value(*this); }
json::Value DocGetResult::to_value() const { return record_value(*this); }
json::Value DocSetResult::to_value() const { return record_value(*this); }
json::Value TemplatesResult::to_value() const { return record_value(*this); }
json::Value Machine::to_value() const { return record_value(*this); }
json::Value MachineView::to_value() const { return record_value(*this); }
json::Value MachineListResult::to_value() const { return record_value(*this); }
json::Value ListResult::to_value() const { return record_value(*this); }
json::Value SubscribeResult::to_value() const { return record_value(*this); }
json::Value AttachResult::to_value() const { return record_value(*this); }
json::Value WaitResult::to_value() const { return record_value(*this); }

std::vector<std::string> hello_features(const json::Value& hello) {
  std::vector<std::string> out;
  const json::Value* f = hello.find("features");
  if (!f || !f->is_array()) return out;
  // Items that are not strings are skipped without failing the rest: ["framed", 3, "attach"] gives
  // "framed" and "attach".
  for (const json::Value& item : f->as_array())
    if (const std::string* s = item.get_string()) out.push_back(*s);
  return out;
}

MachineView line_value(const Machine& m, const std::map<std::string, LinkState>& links) {
  // The initializers are positional and must follow the field order of MachineView; the last two
  // leave since_ms and why unset.
  MachineView v{m.name, m.target, m.via, m.temporary, m.session, m.id, m.host, m.version, "connecting", {}, {}};
  // Links are looked up by the machine's name, not its id, so the table must be keyed the same
  // way.
  auto it = links.find(m.name);
  if (it == links.end()) return v;
  const LinkState& l = it->second;
  switch (l.kind) {
    case LinkState::Kind::Connecting: v.state = "connecting"; break;
    case LinkState::Kind::Connected: v.state = "connected"; break;
    // The time is passed on only for the three states that hold the line up; for a connected link
    // since_ms stays unset, even if the link state carries a number.
    case LinkState::Kind::NeedsLogin: v.state = "needs_login"; v.since_ms = l.since_ms; break;
    case LinkState::Kind::NeedsUpdate: v.state = "needs_update"; v.since_ms = l.since_ms; break;
    case LinkState::Kind::Unreachable:
      v.state = "unreachable";
      v.since_ms = l.since_ms;
      // The reason is copied even when it is empty, so why is set for each unreachable machine.
      v.why = l.why;
      break;
  }
  return v;
}

json::Value RunResult::to_value() const {
  json::Value out = json::Value::object();
  // A view that is not an object adds no keys, and the result then holds only the run's own.
  if (const json::Object* o = terminal.value.get_object())
    for (const auto& [k, v] : *o) out.set(k, v);
  // Each of the three is left out when unset, not written as null; an output that is set but empty
  // is still written.
  if (first_message) out.set("first_message", record_value(*first_message));
  if (wait) out.set("wait", wait->to_value());
  if (output) out.set("output", *output);
  return out;
}

}  // namespace zc::api
