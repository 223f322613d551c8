#include "runtime/live.hpp"

namespace zc::runtime {

std::optional<vt::Emulator> Live::end_program() {
  unsent_answers.clear();
  relay.reset();
  // A finished program is never scrolled again, and a kept terminal's next shell is another view.
  stitch_cache.reset();
  output_at.reset();
  return std::exchange(emulator, std::nullopt);
}

Lives::Lives() = default;
Lives::~Lives() = default;

Live* Lives::find(uint32_t id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second.get();
}

const Live* Lives::find(uint32_t id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second.get();
}

Live& Lives::operator[](uint32_t id) {
  std::unique_ptr<Live>& live = map_[id];
  if (!live) live = std::make_unique<Live>();
  return *live;
}

void Lives::erase(uint32_t id) { map_.erase(id); }

void Lives::clear() { map_.clear(); }

}  // namespace zc::runtime
