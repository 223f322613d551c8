// Line-at-a-time talk with a core over a blocking socket, for tests that speak raw JSON-RPC.
#pragma once

#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace zc::test {

// The next line (without its "\n"); what was read so far at end of input or on an error.
inline std::string read_socket_line(const platform::Socket& s) {
  std::string got;
  char c;
  while (true) {
    auto n = platform::pipe_read(s, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    got += c;
  }
  return got;
}

// Writes the line and its "\n", then reads one line back.
inline std::string ask_line(const platform::Socket& s, std::string_view line) {
  if (!platform::pipe_write_all(s, std::string(line) + "\n")) return "";
  return read_socket_line(s);
}

}  // namespace zc::test
