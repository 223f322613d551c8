// Stand-ins for the manual and the licence notices until their texts land beside this file.
#include "cli/texts.hpp"

namespace zc::cli::texts {

std::string_view manual() { return "# zc manual (zorvan-core)\n"; }
std::string_view licenses() { return "zc (zorvan-core) 0.1.18\n"; }

}  // namespace zc::cli::texts
