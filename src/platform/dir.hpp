// Listing a folder.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace zc::platform {

struct DirEntry {
  std::string name;     // the bytes of the name, as the file system keeps them
  bool folder = false;  // a real folder (a link to one is not)
};

// The entries of a folder in the order the file system lists them, without "." and "..". An
// entry whose type cannot be read counts as no folder.
SysResult<std::vector<DirEntry>> list_dir(const std::string& path);

}  // namespace zc::platform
