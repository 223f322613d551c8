/*
 * Stands in for starting, reaching and stopping holders: whichever operation runs first prints its
 * name to stderr and aborts the process.
 */
#include "runtime/lifecycle.hpp"
#include "runtime/unbuilt.hpp"
namespace zc::runtime {
asio::awaitable<Result<void>> start_holder(std::shared_ptr<Runtime>) { unbuilt(__func__); co_return Result<void>(); }
// The error side of the result is never used: a caller that handles a failed start gets no chance
// to, since the process ends inside the call.
std::expected<void, std::string> start_holder_process(const std::shared_ptr<Runtime>&) { unbuilt(__func__); }
std::expected<void, std::string> spawn_detached(const base::paths::Paths&, const std::vector<std::string>&, const std::string&) { unbuilt(__func__); }
std::expected<platform::Socket, std::string> connect_holder_pipe(const std::string&, const std::string&) { unbuilt(__func__); }
bool terminal_exists(std::optional<uint32_t>, Runtime&) { unbuilt(__func__); }
std::expected<std::vector<uint32_t>, std::string> holder_handshake(std::shared_ptr<Runtime>, platform::Socket, bool, std::string, std::optional<OneshotSender<std::monostate>>) { unbuilt(__func__); }
bool is_stopping(Runtime&) { unbuilt(__func__); }
void stop_holders(const std::shared_ptr<Runtime>&, bool) { unbuilt(__func__); }
}  // namespace zc::runtime
