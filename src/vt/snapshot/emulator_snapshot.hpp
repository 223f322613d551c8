// Saving a live emulator as a snapshot and building a new emulator from one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vt/emulator.hpp"
#include "vt/snapshot/snapshot.hpp"

namespace zc::vt::snapshot {

// The emulator's whole state as plain data: settings, both screens, history, continuation.
Snapshot capture(const Emulator& e);

// capture + encode; absent when the encoder refuses the state.
std::optional<std::string> save(const Emulator& e);

// A new emulator with the snapshot's screens, history, cursor, pen, modes, colours, title and
// the sequence in progress; configured like a new one with `history_limit`. Absent when the
// bytes are rejected.
std::optional<Emulator> restore(std::string_view bytes, std::uint64_t history_limit = kDefaultHistoryBytes);
std::optional<Emulator> restore(const Snapshot& s, std::uint64_t history_limit = kDefaultHistoryBytes);

// The bytes of the sequence the emulator's parser is in the middle of, in canonical form; empty
// when none.
std::string continuation(const Emulator& e);

}  // namespace zc::vt::snapshot
