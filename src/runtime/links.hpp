// What the holder links use besides the operations of lifecycle.hpp: the threads of one link, the
// loop that turns a holder's frames into changes of the state, the retry of holders the core lost
// touch with, and the executable that background processes run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/socket.hpp"
#include "runtime/runtime.hpp"

namespace zc::runtime {

// The executable that background processes run; empty (the default) means the running one. Tests
// that run a runtime in-process name the built `zc` here.
void set_executable_path(std::string path);
std::string executable_path();

// The holder pipe name for one start: the base path without ".sock", ".", 8 random hexadecimal
// characters, ".sock".
std::string new_holder_pipe_name(const std::string& holder_socket);

// Writes every byte to the pipe: an internal error with the platform's text of a failed write, or
// "failed to write whole buffer" for a write that takes nothing.
Result<void> write_whole(const platform::Socket& pipe, std::string_view bytes);

// Frames sent while the link's writer waits with nothing queued go straight into the pipe from
// the sender's thread, as much as it takes at once: a keystroke is not handed to another thread
// first. The rest, and everything a full or failing pipe refuses, is the writer's.
void write_through_pipe(QueueReceiver<std::string>& frames, platform::Socket pipe);
// The thread body that writes the frames queued on a link, whole and in order, until the link is
// dropped or a write fails.
void holder_writer_thread(QueueReceiver<std::string> frames, platform::Socket pipe);
// The thread body that bounds one exchange on a pipe (a handshake, a direct stop): unless the
// guard goes (or sends) within `limit`, the pipe is shut down so the exchange's blocked read ends.
void pipe_watchdog(OneshotReceiver<std::monostate> guard, platform::Socket pipe, Clock::duration limit);
// Starts a plain detached thread; false when the system has none to give.
template <class F, class... A>
bool start_thread(F&& f, A&&... a) {
  try {
    std::thread(std::forward<F>(f), std::forward<A>(a)...).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

enum class FrameLoopEnd : uint8_t { PipeEnded, ReadFailed, Stopped };
// Reads and applies the holder's frames until the link ends.
FrameLoopEnd dispatch_holder_frames(Runtime& rt, const platform::Socket& pipe, const std::string& instance);
// The reader thread of one link: the frame loop, then what the end of the link means.
void holder_reader_thread(std::string instance, std::string pipe_name, std::shared_ptr<Runtime> rt,
                          platform::Socket pipe);
// Ends every live terminal of a holder that is gone with `holder_lost`, answers the waiting
// launches when the link was the current one, saves and wakes `changed`. State locked.
void lose_holder(Runtime& rt, RuntimeState& s, const std::string& instance, bool was_current);

// Runs `work` on the blocking pool and waits for it without blocking the caller's executor; a
// failure of the task itself (an exception, a lost task) becomes an internal error with its text.
asio::awaitable<Result<void>> on_blocking_pool(Runtime& rt, std::function<Result<void>()> work);

// One pass over `unlinked_holders`, blocking: a holder that answers a guarded handshake is linked
// again, one whose socket is gone is lost, any other stays for the next pass.
void retry_unlinked_holders(const std::shared_ptr<Runtime>& rt);
// Forever: a pass every `Hooks::unlinked_retry` (30 s), on the blocking pool.
asio::awaitable<void> unlinked_holders_task(std::shared_ptr<Runtime> rt);

}  // namespace zc::runtime
