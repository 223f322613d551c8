// Control sequences with more arguments than libvterm keeps: fitted before libvterm sees them,
// with the same effect as the sequence meant, and the emulator survives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "emu_testutil.hpp"
#include "vt/emulator.hpp"
#include "vt/vterm_args.hpp"

namespace zc::vt {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(VtermArgs, FitsOnlyWhatLibvtermCannotKeep) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"text", "plain text", "plain text"},
      {"sixteen arguments", "\x1b[1" + repeat(";1", 15) + "H", "\x1b[1" + repeat(";1", 15) + "H"},
      {"seventeen arguments", "\x1b[2;3" + repeat(";1", 15) + "H", "\x1b[2;3" + repeat(";1", 14) + "H"},
      {"colons count", "\x1b[?25" + repeat(":0", 20) + "h", "\x1b[?25" + repeat(":0", 15) + "h"},
      {"intermediate kept", "\x1b[1" + repeat(";2", 16) + " q", "\x1b[1" + repeat(";2", 15) + " q"},
      {"text around", "a\x1b[5" + repeat(";5", 20) + "Gb\x1b[1;1H", "a\x1b[5" + repeat(";5", 15) + "Gb\x1b[1;1H"},
      {"incomplete", "\x1b[1" + repeat(";1", 20), "\x1b[1" + repeat(";1", 20)},
      {"sgr split at whole attributes", "\x1b[1;3;4;5;7;9;38;2;1;2;3;48;2;4;5;6;58:2::7:8:9m",
       "\x1b[1;3;4;5;7;9;38;2;1;2;3;48;2;4;5;6m\x1b[58:2::7:8:9m"},
      {"sgr colour never torn", "\x1b[1" + repeat(";1", 13) + ";38;5;200;1m", "\x1b[1" + repeat(";1", 13) + "m\x1b[38;5;200;1m"},
      {"sgr attribute with too many parts", "\x1b[4" + repeat(":1", 20) + "m", "\x1b[4" + repeat(":1", 15) + "m"},
      {"sgr empty arguments", "\x1b[" + repeat(";", 17) + "1m", "\x1b[" + repeat(";", 15) + "m\x1b[;1m"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fitted = fit_csi_arguments(c.in);
    EXPECT_EQ(fitted.value_or(c.in), c.out) << c.name;
    EXPECT_EQ(fitted.has_value(), c.in != c.out) << c.name;
  }
}

// Each pair shows the same terminal: the long sequence as the program wrote it, and what it
// means written in short pieces.
TEST(VtermArgs, ALongSequenceActsAsItsShortPieces) {
  struct Case {
    const char* name;
    std::string long_form, short_form;
  } cases[] = {
      {"sgr", "\x1b[1;3;4;5;7;9;38;2;1;2;3;48;2;4;5;6;58:2::7:8:9mstyled",
       "\x1b[1;3;4;5;7;9m\x1b[38;2;1;2;3m\x1b[48;2;4;5;6m\x1b[58:2::7:8:9mstyled"},
      {"cursor position", "\x1b[3;4" + repeat(";9", 30) + "Hx", "\x1b[3;4Hx"},
      {"scroll region", "\x1b[2;4" + repeat(";1", 20) + "r\x1b[4;1H\nx", "\x1b[2;4r\x1b[4;1H\nx"},
  };
  for (const Case& c : cases) {
    auto a = Emulator::create(20, 6);
    auto b = Emulator::create(20, 6);
    a.write(c.long_form);
    b.write(c.short_form);
    EXPECT_EQ(testutil::picture(a), testutil::picture(b)) << c.name;
  }
}

// A tab clear with eighteen arguments once corrupted libvterm's terminal, which crashed when freed.
TEST(VtermArgs, TheEmulatorOutlivesOverlongSequences) {
  for (const char final : {'g', 'm', 'H', 'J', 'h'}) {
    {
      auto e = Emulator::create(2, 2, 8192);
      e.write("\x1b[58:2::48;2;1;2;58:2::48;2;1;2;58:2::" + std::string(1, final));
      e.write("ok");
      EXPECT_EQ(e.screen_lines().size(), 2u) << final;
    }
    auto e = Emulator::create(10, 3);
    e.write("\x1b[" + repeat(";", 4000) + std::string(1, final) + "after");
    EXPECT_NE(e.plain_text().find("after"), std::string::npos) << final;
  }
}

}  // namespace
}  // namespace zc::vt
