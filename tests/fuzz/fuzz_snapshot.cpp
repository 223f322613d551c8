// Snapshot decoding on arbitrary bytes: it either fails with an error kind or gives a terminal
// that the writer accepts and that reads back to the same bytes once ids are settled. Each input
// is tried as given and again with every record's checksum made right, so mutations get past the
// checksum and reach the fields. A snapshot that decodes must also restore into an emulator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vt/screen_store.hpp"
#include "vt/snapshot/emulator_snapshot.hpp"
#include "vt/snapshot/snapshot.hpp"

using namespace zc::vt::snapshot;

namespace {

std::string_view bytes_view(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Same rows, cells, marks, and the same styles and links behind the store's ids.
bool same_history(const zc::vt::ScreenStore& a, const zc::vt::ScreenStore& b) {
  if (a.history_size() != b.history_size() || a.history_bytes() != b.history_bytes()) return false;
  for (std::size_t i = 0; i < a.history_size(); ++i) {
    const zc::vt::Row& ra = a.history_row(i);
    const zc::vt::Row& rb = b.history_row(i);
    if (ra.wrap != rb.wrap || ra.wrap_continuation != rb.wrap_continuation || ra.semantic_prompt != rb.semantic_prompt ||
        ra.graphemes != rb.graphemes || ra.cells.size() != rb.cells.size())
      return false;
    for (std::size_t x = 0; x < ra.cells.size(); ++x) {
      const zc::vt::Cell& ca = ra.cells[x];
      const zc::vt::Cell& cb = rb.cells[x];
      if (ca.bits != cb.bits || !(a.style(ca.style) == b.style(cb.style)) || (ca.link == 0) != (cb.link == 0)) return false;
      if (ca.link && !(a.hyperlink(ca.link) == b.hyperlink(cb.link))) return false;
    }
  }
  return true;
}

void check(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  auto s = d.decode();
  if (!s) return;
  if (d.source_offset() > bytes.size()) std::abort();
  auto once = encode(*s);
  if (!once) std::abort();
  auto back = Decoder(*once).decode();
  if (!back) std::abort();
  auto twice = encode(*back);
  if (!twice) std::abort();
  auto again = Decoder(*twice).decode();
  if (!again) std::abort();
  auto thrice = encode(*again);
  if (!thrice || *thrice != *twice) std::abort();
  // Whatever decodes also restores into an emulator whose own snapshot is accepted, and reading
  // the history straight into the store gives what restoring the decoded records gives.
  auto e = restore(bytes_view(bytes));
  auto f = restore(*s);
  if (e.has_value() != f.has_value()) std::abort();
  if (!e) return;
  if (!same_history(e->screen(), f->screen())) std::abort();
  if (!save(*e)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check({data, size});
  std::string fixed(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 10;
  while (pos + 10 <= fixed.size()) {
    std::uint32_t len;
    std::memcpy(&len, fixed.data() + pos + 2, 4);
    if (len > fixed.size() - pos - 10) break;
    auto* h = reinterpret_cast<const std::uint8_t*>(fixed.data() + pos);
    std::uint32_t crc = crc32c({h, 6});
    crc = crc32c({h + 10, len}, crc);
    std::memcpy(fixed.data() + pos + 6, &crc, 4);
    pos += 10 + len;
  }
  check({reinterpret_cast<const std::uint8_t*>(fixed.data()), fixed.size()});
  return 0;
}
