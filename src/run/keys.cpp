// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once the frames are
// inlined here (a false positive: both go through asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/live.hpp"
#include "vt/keys.hpp"

#include "base/address.hpp"
#include "run/refusals.hpp"
#include "run/send.hpp"
#include "run/typing.hpp"
#include "runtime/read.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

namespace {

constexpr auto kKeyPause = std::chrono::milliseconds(30);

}  // namespace

asio::awaitable<Result<api::KeysResult>> send_keys(std::shared_ptr<runtime::Runtime> rt, api::KeysParams p) {
  auto id = runtime::resolve_own_target(*rt, p.terminal);
  if (!id) co_return fail(std::move(id.error()));
  api::KeysResult out;
  auto prepare = [&](runtime::RuntimeState& s) -> Result<std::vector<InputStep>> {
    auto it = s.registry.terminals.find(*id);
    const runtime::Terminal* t = it == s.registry.terminals.end() ? nullptr : &it->second;
    if (!t || !t->live()) return fail(finished_refusal(base::format_address(*id)));
    if (is_lost(*t)) return fail(lost_refusal(t->address));
    const vt::Emulator* emu = runtime::emulator_of(s, *id);
    const vt::KeyModes modes = emu ? vt::KeyModes::of(*emu) : vt::KeyModes{};
    std::vector<InputStep> steps;
    steps.reserve(p.keys.size() * 2);
    for (const std::string& name : p.keys) {
      auto key = vt::parse_key_name(name);
      if (!key) return fail(std::move(key.error()));
      // A key with no encoding under the program's modes sends nothing but keeps its pause.
      steps.push_back(InputStep::write(vt::encode_key(*key, modes)));
      steps.push_back(InputStep::wait(kKeyPause));
    }
    if (t->status) out.status = t->status->state;
    out.turn = t->turn;
    return steps;
  };
  if (auto r = co_await deliver_steps(rt, *id, quiet_period(), prepare); !r)
    co_return fail(std::move(r.error()));
  runtime::mark_news_seen(*rt, p.caller, *id);
  if (auto w = co_await runtime::await_persisted(*rt, runtime::Saving::look); !w) co_return fail(std::move(w.error()));
  co_return out;
}

}  // namespace zc::run
