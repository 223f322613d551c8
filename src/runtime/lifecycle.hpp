// The registry's operations that several parts of the runtime call on each other: holder links,
// the output path, adoption, program end, kill, spawn settlement and kept recovery. Each group's
// own file says how it works; this header only fixes how they are called.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "holder/proto.hpp"
#include "platform/socket.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

using Env = holder::proto::Env;

// ---- holder start, links, reader, stop (links.cpp, reader.cpp, stop.cpp) ---------------------

// Starts (if none is current) and links a holder, on the blocking pool.
asio::awaitable<Result<void>> start_holder(std::shared_ptr<Runtime> rt);
// Blocking: returns once a current holder is linked, else an internal error saying why.
Result<void> start_holder_process(const std::shared_ptr<Runtime>& rt);
// Starts this executable with `args` in the background, detached, its standard error appended to
// `log_name` in the state folder; never waits for it.
Result<void> spawn_detached(const settings::paths::Paths& paths, const std::vector<std::string>& args,
                            const std::string& log_name);
// Connects to a socket that a process just started is about to serve ("{what} did not start
// within 5 s").
Result<platform::Socket> connect_holder_pipe(const std::string& path, const std::string& what);
bool terminal_exists(std::optional<uint32_t> id, Runtime& rt);
// The whole handshake on the calling thread: the ids the adoption took over, in Welcome order.
// `guard`, when given, is dropped when the handshake ends (its watchdog then stands down). A
// failure is an internal error saying what went wrong.
Result<std::vector<uint32_t>> holder_handshake(std::shared_ptr<Runtime> rt, platform::Socket pipe, bool fresh,
                                               std::string pipe_name,
                                               std::optional<OneshotSender<std::monostate>> guard);
// `stopping`, else `restarting`.
bool is_stopping(Runtime& rt);
// Blocking: hands every holder over (shutdown false) or shuts them down (true). Never fails.
void stop_holders(const std::shared_ptr<Runtime>& rt, bool shutdown);

// ---- output and adoption (output.cpp, adoption.cpp, handover.cpp) ---------------------------

// One Output frame of a terminal. State locked.
void handle_output(Runtime& rt, RuntimeState& s, uint32_t id, std::string_view payload);

struct Nudge {
  uint32_t id = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
};
struct Adoption {
  std::vector<uint32_t> adopted;  // in Welcome order
  std::vector<Nudge> nudges;
};
// Takes over the terminals a freshly linked holder reports. State locked; the link is in `holders`.
Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, holder::proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails);
// Thread body: makes each inexactly adopted program repaint by a brief size change.
void nudge_sizes(std::vector<Nudge> nudges, std::shared_ptr<Runtime> rt);
void send_size_to_holder(Runtime& rt, uint32_t id, uint16_t cols, uint16_t rows);
// The restart path, one blocking call for the server: holders handed over, a screen snapshot per
// terminal, the registry saved and waited for, every remaining link dropped.
void hand_over(const std::shared_ptr<Runtime>& rt);

// ---- program end and kill (end.cpp, kill.cpp) ------------------------------------------------

// A holder's Exit: picks the reason, tells the holder to close, records the end. State locked.
void end_program(Runtime& rt, RuntimeState& s, uint32_t id, const holder::proto::Exit& exit);
// Records an end with its reason (events, news, notes, screen file, emulator dropped, `rm`).
// The caller saves afterwards. State locked.
void record_program_end(Runtime& rt, RuntimeState& s, uint32_t id, const holder::proto::Exit& exit,
                        EndReason reason);
// The kill ladder over `ids`; never fails.
asio::awaitable<void> kill_terminal(std::shared_ptr<Runtime> rt, std::vector<uint32_t> ids);

// ---- spawn settlement, environment, kept recovery (spawn.cpp, env.cpp, kept.cpp) -------------

// The holder's answer to a Spawn: the program's pid, or the holder's error text. State locked.
void settle_spawn(Runtime& rt, RuntimeState& s, std::string_view instance, uint32_t id,
                  std::variant<uint32_t, std::string> outcome);
Env compose_child_env(Env inherited, Env caller);
// Adds the terminal's own variables; returns the map and the new scope token.
std::pair<Env, std::string> terminal_env(const Runtime& rt, uint32_t id, const std::string& cwd, Env env);
// One pass over the kept terminals that wait for a shell.
asio::awaitable<void> recover_kept_terminals(std::shared_ptr<Runtime> rt, bool forced);

}  // namespace zc::runtime
