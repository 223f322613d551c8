// A reply that came over a link, handed to the request waiting for it.
#include <optional>
#include <utility>

#include "api/response.hpp"
#include "remote/forward.hpp"

namespace zc::remote {

// Takes the waiting entry out of `pending` by the reply's id, so a second reply with that id, or
// one nobody waits for, is dropped. For an attach it maps the remote channel to the local viewer
// before waking the waiter.
void complete_reply(CoreLink& link, json::Value reply) {
  const json::Value* id_value = reply.find("id");
  if (!id_value || !id_value->is_integer()) return;
  std::optional<uint64_t> id = id_value->get_u64();
  if (!id) return;

  PendingEntry entry;
  {
    std::lock_guard lk(link.pending_mu);
    auto it = link.pending.find(*id);
    if (it == link.pending.end()) return;
    entry = std::move(it->second);
    link.pending.erase(it);
  }

  if (entry.kind != PendingEntry::Kind::Plain) {
    const json::Value* result = reply.find("result");
    const json::Value* channel = result ? result->find("channel") : nullptr;
    std::optional<uint64_t> remote = channel && channel->is_integer() ? channel->get_u64() : std::nullopt;
    if (remote && *remote <= UINT32_MAX) {
      const json::Value* resize = result->find("resize_notifications");
      bool confirmed = resize && resize->is_bool() && resize->as_bool();
      // A resumed viewer that needs resize records gets an error instead of a stream without them;
      // `resume_viewers` compares the message text exactly, so both must change together.
      if (entry.kind == PendingEntry::Kind::AttachNeedsResize && !confirmed) {
        link.send_frame(static_cast<uint32_t>(*remote), wire::FrameKind::CLOSE, {});
        // Copied because `id_value` points into `reply`, which the assignment overwrites.
        json::Value same_id = *id_value;
        reply = api::response(same_id, fail(RpcError::app("unavailable", "resize notifications lost", "attach again")));
      } else {
        // Mapped before the session reads its next frame, since `relay_stream` drops output for an
        // unmapped channel.
        std::lock_guard lk(link.streams_mu);
        link.streams[static_cast<uint32_t>(*remote)] = entry.target;
      }
    }
  }
  (void)entry.reply.send(std::move(reply));
}

}  // namespace zc::remote
