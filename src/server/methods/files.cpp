#include "server/methods/rows.hpp"

namespace zc::server::methods {

std::span<const api::Method> file_rows() { return {}; }

}  // namespace zc::server::methods
