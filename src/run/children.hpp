// Waiting on a parent's children on this core: in mode "all" until none of them works, in mode
// "any" until one has news; for a parent waiting itself, also until someone messages it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/types.hpp"
#include "base/error.hpp"
#include "runtime/targets.hpp"
#include "runtime/terminal.hpp"

namespace zc::runtime {
struct Runtime;
struct RuntimeState;
}

namespace zc::run {

// This core's names and the cores it knows (configured machines, peers). State locked.
runtime::Cores cores_of(const runtime::Runtime& rt, const runtime::RuntimeState& s);

struct Child {
  uint32_t id = 0;
  runtime::Terminal record;
};

// Copies of the terminals whose `parent` is exactly `parent`, finished ones included, by id. State
// locked.
std::vector<Child> children_of(std::string_view parent, const runtime::TerminalMap& map);

// A program may still run: live with a pid, or still being started (no reason yet, or
// "spawn_pending"). A kept terminal that lost its program does not run.
bool child_running(const runtime::Terminal& t);
// Holds a wait for all: running and never reported, or with its launch task pending, or working.
bool child_working(const runtime::Terminal& t);

// Whose news counts. The parent itself hears what it has neither read nor been told in a note;
// anyone else hears what happened since its wait began (`baseline`: news per child at the start).
struct NewsRule {
  bool caller_is_parent = false;
  const std::map<uint32_t, uint64_t>* baseline = nullptr;

  bool has_news(const Child& c) const;
  // News, unless the child still runs its launch task's first turn.
  bool reportable(const Child& c) const;
};

// The children wait on this core. `several_machines`: other machines' children are waited on
// besides, so in mode "any" no live child here does not end the wait. Refusals: the parent's
// (whose children?), then an `output`.
asio::awaitable<Result<api::WaitResult>> wait_children(std::shared_ptr<runtime::Runtime> rt, api::WaitParams p,
                                                       api::Children mode, std::chrono::nanoseconds timeout,
                                                       bool several_machines);

}  // namespace zc::run
