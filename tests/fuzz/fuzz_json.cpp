// Any bytes: the parser answers a value or an error, never crashes; a value written and read back
// is the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zc::json::parse(text);
  if (!v) {
    if (v.error().message.empty() || v.error().line == 0) std::abort();
    return 0;
  }
  for (bool pretty : {false, true}) {
    auto again = zc::json::parse(pretty ? zc::json::write_pretty(*v) : zc::json::write(*v));
    if (!again || !(*again == *v)) {
      // NaN cannot appear (the reader has no literal for it), so equality must hold.
      std::abort();
    }
  }
  return 0;
}
