// Output bytes in random chunkings into the emulator: the screen stays consistent, the history
// stays within its limit, and the chunking never changes what the emulator shows or answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vt/emulator.hpp"
#include "vt/screen_store.hpp"

namespace {

// Borrows the buffer of the current call, so it is good only until LLVMFuzzerTestOneInput returns;
// each run sets it before its first check.
std::string_view g_input;  // the input being run, written out when a check fails

// Saves the raw input, header bytes included, rather than the stream built from it, so the saved
// file can be run again as it is. With ZC_FUZZ_CRASH unset or its file not opening, it still
// aborts.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_vt: %s\n", what);
  if (const char* path = std::getenv("ZC_FUZZ_CRASH")) {
    if (FILE* f = std::fopen(path, "wb")) {
      std::fwrite(g_input.data(), 1, g_input.size(), f);
      std::fclose(f);
    }
  }
  std::abort();
}

// Fragments that make random input reach deep parser states.
constexpr std::string_view kTokens[] = {
    "\x1b", "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x1b\\", "\x07", "\r\n", "\n", "\r", "\x08", "\t",
    "\x0e", "\x0f", "\x18", "\x1a", ";", ":", "?", ">", "=", "<", "$", "!", " ", "\"", "0", "1", "2", "5", "7",
    "8", "9", "38;5;", "48;2;1;2;", "58:2::", "m", "h", "l", "H", "J", "K", "L", "M", "@", "P", "X", "S", "T",
    "r", "s", "u", "t", "c", "q", "p", "n", "g", "?1049h", "?1049l", "?47h", "?1047l", "?2026h", "?7l", "?6h",
    "?69h", "2;5r", "7501;state=idle", "2;title", "8;id=x;http://h", "4;1;?", "10;?", "52;c;?", "133;A",
    "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "e\xcc\x81", "\xe4", "\xb8", "\xc3", "abc", "wrapping text ", "\x1b" "c",
    "\x1b" "7", "\x1b" "8", "\x1b(0", "\x1b(B", "\x1b" "D", "\x1b" "M", "\x1b" "E", "\x1bH", "3J", "22;0t", "23;0t",
    ">1u", "<u", "=5;1u", "?u", ">4;2m", "?1002h", "?1006h", "?2048h", "!p", "18t", "14t", "6n", "?996n",
};

// What one run leaves behind, taken after its last write, so that two runs over the same stream
// can be compared field by field.
struct Outcome {
  std::vector<std::string> lines;
  std::string out;
  std::string continuation;
  zc::vt::Cursor cursor;
  std::string text;
};

// With `resize_at` below the stream's size, the terminal takes the size `cols2` x `rows2` there.
Outcome feed(const std::string& stream, int cols, int rows, std::uint64_t limit, std::uint64_t seed, bool chunked,
             std::size_t resize_at, int cols2, int rows2) {
  auto emu = zc::vt::Emulator::create(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), limit);
  std::size_t at = 0;
  while (at < stream.size()) {
    // Needs `at` to land exactly on `resize_at`, which the next line ensures by ending a write
    // there. With 10 bytes and `resize_at` 5, the unchunked run writes 5, resizes, then writes 5.
    if (at == resize_at) emu.resize(static_cast<std::uint16_t>(cols2), static_cast<std::uint16_t>(rows2));
    std::size_t n = (at < resize_at ? resize_at : stream.size()) - at;
    if (chunked) {
      // A generator stepped from the seed, so the same input always splits the same way. The high
      // bits pick a chunk of 1 to 7 bytes, as the low bits of such a generator repeat quickly.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      n = std::min<std::size_t>(n, 1 + (seed >> 33) % 7);
    }
    // When `resize_at` is one past the end, `n` can be one more than what is left; substr cuts it
    // and the loop still ends.
    emu.write(std::string_view(stream).substr(at, n));
    at += n;
    const auto c = emu.cursor();
    check(c.row >= 0 && c.row < emu.rows() && c.col >= 0 && c.col < emu.cols(), "cursor outside the screen");
    check(emu.screen().history_bytes() <= limit, "history over its limit");
    check(emu.continuation().size() <= 65536 + 8, "continuation over its limit");
    check(static_cast<int>(emu.screen_lines().size()) == emu.rows(), "screen lines != rows");
  }
  Outcome o;
  o.lines = emu.screen_lines();
  o.out = emu.effects().replies;
  o.continuation = emu.continuation();
  o.cursor = emu.cursor();
  o.text = emu.plain_text();
  // Repaint of any state must be accepted by a fresh emulator of the same size.
  auto viewer = zc::vt::Emulator::create(static_cast<std::uint16_t>(emu.cols()), static_cast<std::uint16_t>(emu.rows()), limit);
  // The viewer has the size after any resize, and only its number of lines is compared, not their
  // content.
  viewer.write(emu.repaint_bytes(50));
  check(viewer.screen_lines().size() == o.lines.size(), "repaint changed the size");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three bytes of settings come first; exactly three give an empty stream, which still runs.
  if (size < 3) return 0;
  g_input = std::string_view(reinterpret_cast<const char*>(data), size);
  const int cols = 1 + data[0] % 40;
  const int rows = 1 + data[1] % 12;
  const bool tokens = data[2] & 1;
  // Bits 1 and 2 both clear mean no history; otherwise bits 3 and 4 pick 2048, 4096, 8192 or
  // 16384. For 0x0B the limit is 4096, with tokens on.
  const std::uint64_t limit = (data[2] >> 1) % 4 == 0 ? 0 : 2048u << ((data[2] >> 3) % 4);
  std::string stream;
  for (size_t i = 3; i < size; ++i) {
    if (tokens) stream += kTokens[data[i] % (sizeof kTokens / sizeof *kTokens)];
    else stream.push_back(static_cast<char>(data[i]));
  }
  const bool resize = (data[0] & 0x80) != 0;
  // One past the end is never reached inside the loop, so it stands for no resize.
  const std::size_t resize_at = resize ? stream.size() / 2 : stream.size() + 1;
  const int cols2 = 1 + data[1] % 37, rows2 = 1 + data[0] % 9;
  const Outcome whole = feed(stream, cols, rows, limit, 0, false, resize_at, cols2, rows2);
  // Same stream and same resize point as the first run, so a difference can only come from the
  // chunking.
  const Outcome split = feed(stream, cols, rows, limit, size * 31 + data[0], true, resize_at, cols2, rows2);
  check(whole.lines == split.lines, "chunking changed the screen");
  check(whole.out == split.out, "chunking changed the replies");
  check(whole.continuation == split.continuation, "chunking changed the continuation");
  check(whole.cursor.row == split.cursor.row && whole.cursor.col == split.cursor.col, "chunking moved the cursor");
  check(whole.text == split.text, "chunking changed the text");
  return 0;
}
