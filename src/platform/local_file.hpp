// A file a person names on the command line, to be sent whole: checked before it is opened, so a
// FIFO or a device cannot hang the client, and never read past its limit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace zc::platform {

struct LocalFile {
  enum class Status : uint8_t {
    read,         // `bytes` holds the whole file
    not_regular,  // a folder, a FIFO, a device, a socket
    too_large,    // more than the limit
  };
  Status status = Status::read;
  std::string bytes;
};

// The bytes of the regular file at `path` (links followed) when it holds at most `limit` bytes;
// at most `limit` + 1 bytes are read, so a file that grows is caught too. A file that cannot be
// examined or read is the system's error.
SysResult<LocalFile> read_local_file(const std::string& path, uint64_t limit);

}  // namespace zc::platform
