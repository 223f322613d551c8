// What runs in front in each live terminal, and where: the holder names the foreground process
// group, /proc tells its name, arguments and folder, and the poller keeps `foreground` (and
// `last_cwd`) current, announcing each change once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "api/types.hpp"

namespace zc::runtime {

struct Runtime;
struct RuntimeState;

// The process id the terminal's holder reports in front (the pty's foreground process group),
// or -1 when the terminal has no linked holder or no answer comes within 1 s.
asio::awaitable<int32_t> holder_request(std::shared_ptr<Runtime> rt, uint32_t id);

// The holder's answer to a foreground query of terminal `id` (-1: none could be read): every
// request waiting for it hears it, and after a status change it becomes the terminal's
// `status_group`. State locked.
void foreground_answered(Runtime& rt, RuntimeState& s, uint32_t id, int32_t pgid);

// The status of live terminal `id` changed: its holder is asked what runs in front now, and until
// it answers the terminal has no `status_group`. Any answer that arrives after this was generated
// after the output that carried the report, so it names the reporting program's group while that
// program is still in front. State locked.
void ask_status_group(Runtime& rt, RuntimeState& s, uint32_t id);

// One process read from /proc; none when it cannot be read.
std::optional<api::Foreground> probe_foreground(int32_t pid);

// ZC_FOREGROUND_MS: decimal digits with an optional leading "+"; anything else is 500. A period
// of 0 would spin and reads as 1.
uint64_t foreground_period_ms(const char* text);

// Stores a newly probed value when it differs from the stored one: `last_cwd` follows it, the
// registry goes dirty and a "foreground" event says what it is now. A terminal that is gone or no
// longer live is left alone. State locked; true when something changed.
bool store_foreground(Runtime& rt, RuntimeState& s, uint32_t id, std::optional<api::Foreground> now);

// One pass over the live terminals, in id order, the state lock taken only around each store.
asio::awaitable<void> foreground_pass(std::shared_ptr<Runtime> rt);

// The poller the server starts once: a pass every period (ZC_FOREGROUND_MS, read at its start),
// the period counted from the end of one pass to the start of the next. Never returns.
asio::awaitable<void> foreground_poll_task(std::shared_ptr<Runtime> rt);

}  // namespace zc::runtime
