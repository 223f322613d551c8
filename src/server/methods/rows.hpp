// Each family of methods hands its rows of the method table over through functions here, one per
// run of rows that stand together in the table (server/dispatch.cpp).
#pragma once

#include <span>

#include "api/methods.hpp"

namespace zc::server::methods {

std::span<const api::Method> server_rows();     // server.cpp
std::span<const api::Method> run_rows();        // run.cpp: terminal.run, templates.list
std::span<const api::Method> terminal_rows();   // terminals.cpp
std::span<const api::Method> attach_rows();     // attach.cpp
std::span<const api::Method> send_rows();       // input.cpp
std::span<const api::Method> wait_rows();       // wait.cpp
std::span<const api::Method> keys_rows();       // input.cpp
std::span<const api::Method> interrupt_rows();  // run.cpp
std::span<const api::Method> put_rows();        // files.cpp: terminal.put
std::span<const api::Method> exec_rows();       // exec.cpp
std::span<const api::Method> file_rows();       // files.cpp: the file methods
std::span<const api::Method> doc_rows();        // docs.cpp
std::span<const api::Method> event_rows();      // events.cpp
std::span<const api::Method> machine_rows();    // machine.cpp
std::span<const api::Method> discover_rows();   // discover.cpp

}  // namespace zc::server::methods
