// Adoption's own additions to the fixed operations of lifecycle.hpp: the saved screens of a
// handover, decoded before the state lock is taken, so a holder with many terminals does not hold
// up everything else while their snapshots are read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "holder/proto.hpp"
#include "runtime/lifecycle.hpp"
#include "vt/emulator.hpp"

namespace zc::runtime {

struct AdoptionScreens {
  bool read = false;  // false: the reconciliation reads the snapshot files itself
  uint64_t history_bytes = 0;
  std::map<uint32_t, vt::Emulator> screens;  // the snapshots that decoded, by terminal id
};

// After a handover, the snapshot of every terminal the Welcome lists, decoded (on several threads
// when there are many); after anything else, nothing: those screens are rebuilt from the tails.
// Takes no lock.
AdoptionScreens read_adoption_screens(const Runtime& rt, const holder::proto::Welcome& welcome);

// reconcile_holder_welcome with the screens read beforehand.
Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, holder::proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails, AdoptionScreens screens);

}  // namespace zc::runtime
