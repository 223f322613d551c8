// Notes to parent agents: the watcher that hears of children's news and of programs' ends, one
// delivery task per parent on this machine that types the notes in, and the end of the children
// that die with their parent.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace zc::tools::notes {

// The children of `parent` (an address text) that need a note now, in ascending id: notified,
// with news neither seen nor noted, finished or blocked or in error, and not being waited on by
// that parent (the wait's answer carries the news then). State locked.
std::vector<uint32_t> children_with_news(const runtime::RuntimeState& s, std::string_view parent);

// The receiver of the notes channel, handed out once; none afterwards.
std::optional<runtime::QueueReceiver<runtime::NoteMessage>> take_receiver(runtime::Runtime& rt);

// The watcher: runs until the channel closes.
asio::awaitable<void> watch_children(std::shared_ptr<runtime::Runtime> rt,
                                     runtime::QueueReceiver<runtime::NoteMessage> rx);

// Ends the listed terminals (already in the kill set, so each end reads killed).
asio::awaitable<void> end_child_task(std::shared_ptr<runtime::Runtime> rt, std::vector<uint32_t> ids);

// The parent's delivery task: types what is pending whenever the parent is ready, until nothing
// is left, the parent is gone or notes are off; then leaves `notes_delivering`.
asio::awaitable<void> deliver_local_task(std::shared_ptr<runtime::Runtime> rt, uint32_t parent);

// One typing attempt: whether anything was typed, or the refusal (nothing typed, received texts
// back in front, nothing marked noted). The last lines of plain programs are read from their
// snapshots before it, without the lock; a child that became due after that waits for the next
// attempt.
asio::awaitable<Result<bool>> type_into_terminal(std::shared_ptr<runtime::Runtime> rt, uint32_t parent);

// The snapshot texts of the listed children (plain programs that ended), read on the blocking pool
// once their screen files are written; none for one whose screen cannot be had.
asio::awaitable<std::map<uint32_t, std::optional<std::string>>> read_tails(std::shared_ptr<runtime::Runtime> rt,
                                                                          std::vector<uint32_t> ids);

// What a parent on another machine is told now, built under the lock: the notes of its children
// with news, composed under the names that core knows them by, sent to the peer `peer_id` as one
// `notes` notification. Those children count as noted (the registry is persisted). None when no
// peer is named by the parent's prefix or nothing is due; `left` says a due child's last lines
// are missing from `screens`, so it waits for another pass.
struct RemoteNotes {
  std::string peer_id;
  json::Value message;
};
std::optional<RemoteNotes> compose_remote_notes(runtime::Runtime& rt, runtime::RuntimeState& s, std::string_view parent,
                                                const std::map<uint32_t, std::optional<std::string>>& screens,
                                                bool& left);

// The person-quiet period of notes: `notes_quiet` seconds when set (negative or NaN is 0, too
// large saturates), else `fallback`; never beyond what a deadline can hold.
std::chrono::milliseconds quiet_from(std::optional<double> notes_quiet, std::chrono::milliseconds fallback);

}  // namespace zc::tools::notes
