// Adoption's own additions to the fixed operations of lifecycle.hpp: the saved screens, decoded
// before the state lock is taken, so a holder with many terminals does not hold up everything else
// while their snapshots are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "holder/proto.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/saved_screen.hpp"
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

// A saved screen read before its holder is greeted: decoded, with the mark of where in its
// program's output it stands.
struct MarkedScreen {
  ScreenMark mark;
  vt::Emulator emu;
};
struct EarlyScreens {
  uint64_t history_bytes = 0;
  std::map<uint32_t, MarkedScreen> screens;
};

// The marked saved screens of the registry's live terminals that have no emulator yet, decoded (on
// several threads when there are many). Takes the state lock only to list the terminals. No file
// is started once `budget` has passed: the holder waits for the greeting meanwhile, and one left
// without a core for long starts another; what is left is read after the Welcome, as before.
inline constexpr auto kEarlyReadBudget = std::chrono::seconds(1);
EarlyScreens read_marked_screens(Runtime& rt, Clock::duration budget = kEarlyReadBudget);
// Where those screens stand, for the greeting: the holder running the very program sends its tail
// from there, so what a screen already holds does not cross the pipe again.
std::vector<holder::proto::TailStart> tail_starts(const EarlyScreens& early);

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
// Screens in `early` are taken as read (their marks decide as the files' would) rather than read
// again.
AdoptionScreens read_adoption_screens(const Runtime& rt, const holder::proto::Welcome& welcome,
                                      const std::map<uint32_t, std::string>& tails, EarlyScreens early = {});

// reconcile_holder_welcome with the screens read beforehand.
Adoption reconcile_holder_welcome(Runtime& rt, RuntimeState& s, holder::proto::Welcome welcome,
                                  std::map<uint32_t, std::string> tails, AdoptionScreens screens);

}  // namespace zc::runtime
