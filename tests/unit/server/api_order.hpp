// The order of the API's methods, as its description lists them: the tests of the method table and
// of the catalogue both hold the table to it.
#pragma once

#include <string_view>
#include <vector>

namespace zc::test {

inline const std::vector<std::string_view> kApiOrder{
    "hello", "server.status", "server.stop", "server.restart", "terminal.run", "templates.list",
    "terminal.list", "terminal.get", "terminal.kill", "terminal.rm", "terminal.keep", "terminal.label",
    "terminal.read", "terminal.attach", "terminal.send", "terminal.wait", "terminal.keys",
    "terminal.interrupt", "terminal.put", "machine.exec", "file.read", "file.write", "file.edit",
    "doc.get", "doc.set", "events.subscribe", "machine.add", "machine.list", "machine.connect",
    "machine.rename", "machine.rm", "rpc.discover"};

}  // namespace zc::test
