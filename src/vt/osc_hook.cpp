/*
 * Holds one handler in a function-local static, built on first use, which the setter replaces and
 * the getter returns by reference.
 */
#include "vt/osc_hook.hpp"

namespace zc::vt {
namespace {
Osc7501Handler& slot() {
  static Osc7501Handler handler;
  return handler;
}
}  // namespace

void set_default_osc7501_handler(Osc7501Handler handler) { slot() = std::move(handler); }
const Osc7501Handler& default_osc7501_handler() { return slot(); }

}  // namespace zc::vt
