// What the release downloads need of the file system: the system's temporary folder, a file's
// SHA-256 read in pieces, and whether an unpacked entry is a plain file.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace zc::platform {

// TMPDIR when it is set to an absolute path, else "/tmp".
std::string temp_dir();

// The SHA-256 of the whole file as 64 lower-case hexadecimal digits, read a piece at a time so
// an archive of any size costs the same memory.
SysResult<std::string> file_sha256_hex(const std::string& path);

// Whether the path names a regular file itself: a symbolic link (to anything), a folder or a
// missing entry is not one.
bool is_plain_file(const std::string& path);

}  // namespace zc::platform
