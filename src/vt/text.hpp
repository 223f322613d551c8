// Rows to text and to escape sequences.
#pragma once

#include "base/utf8.hpp"

#include <cstdint>
#include <string>

#include "vt/model.hpp"

namespace zc::vt {

class ScreenStore;

// The row's characters; blank cells are spaces. `trim` drops trailing blanks.
void append_row_text(std::string& out, const Row& row, int cols, bool trim);

// Writes rows as SGR-styled text, remembering the pen and hyperlink it has set.
class VtWriter {
 public:
  explicit VtWriter(const ScreenStore& store, std::string& out) : store_(store), out_(out) {}
  // The row's cells up to its last non-blank one (all of them when `full`).
  // Returns whether the text reached the row's last column.
  bool row(const Row& row, int cols, bool full);
  void style(std::uint16_t id);
  void link(std::uint16_t id);
  void reset();
  static void append_sgr(std::string& out, const Style& st);

 private:
  const ScreenStore& store_;
  std::string& out_;
  std::uint16_t style_ = 0;
  std::uint16_t link_ = 0;
};

}  // namespace zc::vt
