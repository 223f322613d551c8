/*
 * Builds the errors that callers hand back when a terminal cannot be typed into or started, each
 * from a kind, a message naming the cause and a hint on what to do next. Several causes share a
 * kind, so code that must tell them apart needs more than the kind, as is_person_typing_refusal
 * shows.
 */
#include "run/refusals.hpp"

#include <string>

#include "runtime/terminal.hpp"

namespace zc::run {

namespace {
// Before C++26 a std::string_view cannot be joined to a string with +, so each view is copied
// first.
std::string s(std::string_view v) {
  return std::string(v);
}
}  // namespace

bool is_lost(const runtime::Terminal& t) {
  // Also true of a kept terminal whose holder never answered its Spawn: settle_launch leaves it
  // live, without a pid and with the reason SpawnPending.
  return t.live() && !t.pid && t.reason;
}

RpcError lost_refusal(std::string_view address) {
  return RpcError::app("unavailable", s(address) + " is lost, waiting for its new shell",
                       "retry after the restarted event");
}

RpcError settle_refusal(std::string_view address) {
  return RpcError::app("unavailable", s(address) + " is still starting: its output has not settled",
                       "nothing was typed; check zc read " + s(address) + ", then retry");
}

RpcError finished_refusal(std::string_view address) {
  return RpcError::app("finished", s(address) + " has finished", "zc read " + s(address));
}

RpcError blocked_refusal(std::string_view address, std::string_view kind) {
  return RpcError::app(
      "blocked", s(address) + " is blocked (" + s(kind) + ")",
      "typing would answer its dialog; read its screen first (zc read " + s(address) + "), or --force");
}

RpcError status_mismatch(std::string_view address, std::string_view word, std::string_view expected) {
  return RpcError::app("status_mismatch", s(address) + " is " + s(word) + ", not " + s(expected),
                       "nothing was typed");
}

RpcError person_typing_refusal(std::string_view address) {
  return RpcError::app("busy", "a person is typing in " + s(address),
                       "it goes in once they press Enter or clear the line");
}

RpcError not_reading_refusal(std::string_view address) {
  return RpcError::app("busy", s(address) + " is not reading its input",
                       "nothing was typed; see what it does with zc read " + s(address));
}

bool is_person_typing_refusal(const RpcError& e) {
  // Tied to the wording in person_typing_refusal: change both together. The kind alone will not
  // do, as not_reading_refusal is "busy" too.
  return e.kind == "busy" && std::string_view(e.message).starts_with("a person is typing in ");
}

RpcError stopping_error() {
  return RpcError::app("unavailable", "the core is stopping", "run it again once it has stopped");
}

RpcError restarting_refusal() {
  return RpcError::app("unavailable", "the core is stopping or restarting",
                       "nothing went in; try again once the next core answers");
}

}  // namespace zc::run
