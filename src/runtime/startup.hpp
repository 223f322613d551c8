// What a starting core needs besides reading its files: the sockets of holders that may still run
// terminals of an earlier core, the live terminals none of them reported, and the clearing of the
// exec markers an earlier core left behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/terminal.hpp"

namespace zc::runtime {

// The sockets to try, ascending: the holder socket itself, and every instance socket beside it
// (the holder socket without ".sock", ".", 8 lowercase hex digits, ".sock"). A folder that cannot
// be listed gives none.
std::vector<std::string> holder_pipe_candidates(const std::string& holder_socket);
// Whether `path` names the holder socket or one of its instances; texts compare after a lossy
// UTF-8 conversion.
bool is_holder_pipe_candidate(std::string_view path, std::string_view holder_socket);

// The live terminals whose id is not in `held`, ascending.
std::vector<uint32_t> unheld_live_terminals(const std::map<uint32_t, Terminal>& terminals,
                                            const std::set<uint32_t>& held);

// The process-wide count of running one-off commands; the sweep below holds one place of it while
// it runs.
std::atomic<uint32_t>& running_execs();

// Starts a thread that ends whatever the exec markers of state_dir/execs still name and deletes
// the markers; returns at once. An empty or missing folder starts nothing.
void sweep_execs_dir(const std::string& state_dir);

}  // namespace zc::runtime
