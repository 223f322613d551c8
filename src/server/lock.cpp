/*
 * Takes the lock first and writes the socket path second, so a core that loses the race leaves the
 * holder's path intact. The shorter overload supplies the platform's lock call.
 */
#include "server/lock.hpp"

#include "platform/lock_file.hpp"

namespace zc::server {

Result<std::optional<platform::Fd>> take_core_lock(const std::string& lock_path, std::string_view socket_path,
                                                   const LockCall& lock) {
  auto file = platform::open_lock_file(lock_path);
  if (!file) return fail(RpcError::internal(file.error().message()));
  if (int err = lock(file->get()); err != 0) {
    // An empty optional is a success value, which lets callers tell a running core from a real
    // error.
    if (platform::lock_is_held_elsewhere(err)) return std::optional<platform::Fd>();
    return fail(RpcError::internal(platform::os_error_text(err)));
  }
  if (auto written = platform::replace_content(file->get(), socket_path); !written)
    return fail(RpcError::internal(written.error().message()));
  return std::optional<platform::Fd>(std::move(*file));
}

Result<std::optional<platform::Fd>> take_core_lock(const std::string& lock_path,
                                                   std::string_view socket_path) {
  return take_core_lock(lock_path, socket_path, platform::lock_first_byte);
}

}  // namespace zc::server
