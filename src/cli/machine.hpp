// zc machine: the list of other machines this session's core reaches, each subcommand a thin
// client of one machine method.
#pragma once

#include <cstdint>
#include <string>

#include "api/types.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/update/offer.hpp"
#include "json/json.hpp"

namespace zc::cli {

// The handler of every `zc machine` subcommand.
Answer machine_command(Context& ctx, CliCommand& command);

// zc machine add: the reach checked, one `machine.add`; for a machine without zc (or one too old)
// the install `console` allows, and then exactly one more `machine.add`.
Answer machine_add(const Context& ctx, const api::MachineAddParams& p, update::OfferConsole& console,
                   const update::Installer& installer);

// zc machine update: the machine looked up by its exact name, and this version installed there.
Answer machine_update(const Context& ctx, const std::string& name, const update::Installer& installer);

// One row of `zc machine ls` for a `MachineView`, its state's age measured against `now_ms`.
std::string machine_row(const json::Value& machine, uint64_t now_ms);

// The text of `zc machine ls` for a `machine.list` result.
std::string machine_list_text(const json::Value& list, uint64_t now_ms);

// The params of `machine.add`: target and via only when given, temporary always, name and
// session null when not given. `install` stays on this side.
json::Value machine_add_params(const api::MachineAddParams& p);

}  // namespace zc::cli
