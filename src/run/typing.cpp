#include "run/typing.hpp"

#include <chrono>

#include "holder/proto.hpp"

namespace zc::run {

namespace {
constexpr auto kForegroundAnswer = std::chrono::seconds(1);
}  // namespace

asio::awaitable<int32_t> holder_request(std::shared_ptr<runtime::Runtime> rt, uint32_t id) {
  auto [tx, rx] = runtime::oneshot<int32_t>();
  {
    runtime::StateGuard s = rt->lock();
    auto& waiting = s->holder_replies[id];
    waiting.emplace_back(std::move(tx));
    auto it = s->registry.terminals.find(id);
    runtime::HolderLink* link =
        it != s->registry.terminals.end() && it->second.holder ? runtime::find_link(*s, *it->second.holder) : nullptr;
    if (!link) {
      // Nobody will answer: take our sender back out rather than leave it for the reader.
      waiting.pop_back();
      if (waiting.empty()) s->holder_replies.erase(id);
      co_return -1;
    }
    link->frames.send(holder::proto::encode_frame(holder::proto::HolderFrameKind::ForegroundQuery, id));
  }
  auto [got, pgid] = co_await rx.receive(runtime::Clock::now() + kForegroundAnswer);
  co_return got == runtime::Got::Value ? *pgid : -1;
}

}  // namespace zc::run
