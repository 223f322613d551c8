/*
 * Passes a launch's display facts to an emulator, parsing the colours from hex text.
 */
#include "runtime/display.hpp"

#include "runtime/viewer_facts.hpp"
#include "vt/emulator.hpp"

namespace zc::runtime {

void apply_colors(const api::Display& display, vt::Emulator& emulator) {
  std::optional<vt::CellPixels> cell;
  // Without a cell size, cell stays empty and the colours still go through.
  if (display.cell) cell = vt::CellPixels{(*display.cell)[0], (*display.cell)[1]};
  emulator.set_colors(parse_hex_color(display.fg), parse_hex_color(display.bg), parse_hex_color(display.cursor),
                      cell);
}

}  // namespace zc::runtime
