/*
 * Keeps messages for a machine in order until they can go out. send_to_machine tries the runtime's
 * send hook first and, when there is none or it returns false, hands the message to push_outbox,
 * which trims the list from the front.
 */
#include "runtime/outbox.hpp"

#include <cstddef>

#include "runtime/runtime.hpp"
#include "platform/stdio.hpp"

namespace zc::runtime {

void push_outbox(std::vector<json::Value>& outbox, json::Value message, std::string_view owner, const LogFn& log) {
  outbox.push_back(std::move(message));
  size_t bytes = 0;
  for (const json::Value& m : outbox) bytes += json::write(m).size();
  size_t drop = 0;
  // The newest message is not exempt: one that alone passes the byte limit empties the whole list,
  // itself included. With 1,001 small messages, one is dropped.
  while (drop < outbox.size() && (outbox.size() - drop > kOutboxMaxMessages || bytes > kOutboxMaxBytes)) {
    bytes -= json::write(outbox[drop]).size();
    ++drop;
  }
  if (drop == 0) return;
  outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(drop));
  const std::string line = "core: outbox for " + std::string(owner) + " full: dropped a message";
  for (size_t i = 0; i < drop; ++i) log ? log(line) : platform::log_line(line);
}

void send_to_machine(Runtime& rt, RuntimeState& s, const std::string& machine_id, json::Value message) {
  if (rt.send_to_machine && rt.send_to_machine(s, machine_id, message)) return;
  std::string owner = machine_id;
  for (const api::Machine& m : s.machines)
    if (m.id == machine_id) owner = m.name;
  push_outbox(s.machine_outbox[machine_id], std::move(message), owner);
}

}  // namespace zc::runtime
