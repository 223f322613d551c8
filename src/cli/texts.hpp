// Texts built into the executable and printed byte for byte.
#pragma once

#include <string_view>

namespace zc::cli::texts {

std::string_view usage();     // zc -h, zc help, zc --help
std::string_view manual();    // zc --skill: the guide for coding agents
std::string_view licenses();  // zc --licenses: what the build includes, and their licences

}  // namespace zc::cli::texts
