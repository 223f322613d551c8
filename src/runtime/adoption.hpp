// Adoption's own additions to the fixed operations of lifecycle.hpp: the saved screens, decoded
// before the state lock is taken, so a holder with many terminals does not hold up everything else
// while their snapshots are read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "holder/proto.hpp"
#include "runtime/lifecycle.hpp"
#include "vt/emulator.hpp"

namespace zc::runtime {

// A saved screen a held terminal comes back from exactly: the part of the holder's tail it already
// holds is skipped. `fresh`: it stands exactly where the last core handed the program over, so what
// follows in the tail reached no core (its queries are still to be answered, its reports still to
// be announced one by one).
struct HeldScreen {
  vt::Emulator emu;
  size_t skip = 0;
  bool fresh = false;
};

struct AdoptionScreens {
  bool read = false;  // false: the reconciliation reads the snapshot files itself
  uint64_t history_bytes = 0;
  std::map<uint32_t, HeldScreen> screens;  // the snapshots that fit and decoded, by terminal id
};

// The saved screen of every terminal the Welcome lists that fits what its holder kept, decoded (on
// several threads when there are many). A holder that gives its tails' places takes a screen file
// marked for the same program at a place its tail reaches back to, whatever ended the last link;
// one that does not takes any screen file after a handover, and none after anything else. The
// others are rebuilt from the tails. Takes no lock.
AdoptionScreens read_adoption_screens(const Runtime& rt, const holder::proto::Welcome& welcome,
                                      const std::map<uint32_t, std::string>& tails);

// reconcile_holder_welcome with the screens read beforehand.
Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, holder::proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails, AdoptionScreens screens);

}  // namespace zc::runtime
