// Handing a file to the program in a terminal: the bytes land in the terminal's own folder under
// the state folder, under a cleaned name that never overwrites an older file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "base/error.hpp"
#include "platform/error.hpp"

namespace zc::runtime {
struct Runtime;
}

namespace zc::tools::files {

// Base64 text of this many characters or more is refused before it is decoded.
inline constexpr uint64_t kPutTextLimit = 11'184'816;
inline constexpr uint64_t kPutLimit = uint64_t{8} << 20;

// The last component of `name` (after "/" or "\"), every character but ASCII letters, digits, "-",
// "." and "_" made one "_", leading dots dropped; "file" when nothing is left.
std::string clean_put_name(std::string_view name);
// The name tried after `attempt` - 1 others were taken: the name itself, then "{stem}-{n}{ext}"
// from 2 on, the extension being the text from the last ".".
std::string put_candidate(std::string_view cleaned, uint64_t attempt);

// Writes the bytes to a new file in files/t<id> of the state folder, made with its missing parents;
// the path written, or the system's failure.
platform::SysResult<std::string> write_put_file(const std::string& state_dir, uint32_t id, std::string_view name,
                                                std::string_view bytes);

// The whole of `terminal.put`: the data's checks, the live target, the write.
Result<api::PutResult> put(runtime::Runtime& rt, const api::PutParams& p);

}  // namespace zc::tools::files
