#include "cli/tools/piped.hpp"

#include "cli/input/local_file.hpp"
#include "platform/console.hpp"
#include "platform/piped_input.hpp"

namespace zc::cli {

Result<std::string> read_piped(int fd) {
  // A person who typed the command would otherwise sit before a silent prompt.
  if (platform::is_terminal(fd)) return fail(RpcError::app("usage", "nothing piped in", "pipe it in: zc ... < file"));
  auto bytes = platform::read_at_most(fd, kMaxPayloadBytes + 1);
  if (!bytes) return fail(RpcError::internal(bytes.error().message()));
  if (bytes->size() > kMaxPayloadBytes)
    return fail(RpcError::invalid_params("at most " + std::to_string(kMaxPayloadBytes >> 20) + " MB piped in"));
  return std::move(*bytes);
}

Result<std::string> read_stdin_limited() { return read_piped(platform::kStdin); }

}  // namespace zc::cli
