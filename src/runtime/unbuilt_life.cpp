/*
 * Ends the process with the operation's name on stderr whenever a program's end is to be recorded
 * or a terminal killed.
 */
#include "runtime/lifecycle.hpp"
#include "runtime/unbuilt.hpp"
namespace zc::runtime {
void end_program(Runtime&, RuntimeState&, uint32_t, const holder::proto::Exit&) { unbuilt(__func__); }
void record_program_end(Runtime&, RuntimeState&, uint32_t, const holder::proto::Exit&, EndReason) { unbuilt(__func__); }
asio::awaitable<void> kill_terminal(std::shared_ptr<Runtime>, std::vector<uint32_t>) { unbuilt(__func__); co_return; }
}  // namespace zc::runtime
