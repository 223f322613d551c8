// The emulator's own snapshot operations are thin wrappers over the codec.
#include "vt/emulator.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"

namespace zc::vt {

std::optional<Emulator> Emulator::from_snapshot(std::string_view bytes, std::uint64_t history_bytes) {
  return ::zc::vt::snapshot::restore(bytes, history_bytes);
}

std::optional<std::string> Emulator::snapshot() const { return ::zc::vt::snapshot::save(*this); }

}  // namespace zc::vt
