/*
 * Holds the latest output of each terminal, at most 65,536 bytes, as a queue of chunks. Positions
 * count all bytes ever added, so the oldest kept byte sits at `end_ - size_` and dropping old
 * bytes never renumbers newer ones. The free functions reach a terminal's store through `s.lives`,
 * and its first non-empty output creates it.
 */
#include "runtime/printed.hpp"

#include <algorithm>

#include "runtime/live.hpp"

namespace zc::runtime {

void Printed::add(std::string_view bytes) {
  if (bytes.empty()) return;
  chunks_.emplace_back(bytes);
  size_ += bytes.size();
  end_ += bytes.size();
  while (size_ > kLimit) {
    const size_t first = chunks_.front().size() - skip_;
    // The first chunk goes whole only if the rest still fills the limit.
    if (size_ - first >= kLimit) {
      chunks_.pop_front();
      skip_ = 0;
      size_ -= first;
      continue;
    }
    // Keep the first chunk's tail, from the start of a whole character.
    const std::string& c = chunks_.front();
    // With `skip_` 0 and 65,540 bytes kept, the cut starts at 4, then passes any UTF-8
    // continuation bytes, so slightly less than the limit may stay.
    size_t cut = skip_ + (size_ - kLimit);
    while (cut < c.size() && (static_cast<unsigned char>(c[cut]) & 0xC0) == 0x80) ++cut;
    size_ -= cut - skip_;
    skip_ = cut;
  }
}

void Printed::restart() {
  chunks_.clear();
  skip_ = 0;
  size_ = 0;
}

Printed::Since Printed::since(uint64_t from) const {
  Since out;
  uint64_t at = end_ - size_;
  bool first = true;
  for (const std::string& c : chunks_) {
    std::string_view kept(c);
    if (first) kept.remove_prefix(skip_);
    first = false;
    const uint64_t next = at + kept.size();
    if (next > from) {
      // A chunk spanning `from` loses its earlier part: 10 bytes at 100, asked from 103, give the
      // last 7.
      if (at < from) kept.remove_prefix(static_cast<size_t>(from - at));
      if (out.chunks.empty()) out.start = std::max(at, from);
      out.chunks.emplace_back(kept);
    }
    at = next;
  }
  if (out.chunks.empty()) out.start = end_;
  return out;
}

void keep_printed(RuntimeState& s, uint32_t id, std::string_view bytes) {
  if (bytes.empty()) return;
  std::optional<Printed>& printed = s.lives[id].printed;
  if (!printed) printed.emplace();
  printed->add(bytes);
}

void restart_printed(RuntimeState& s, uint32_t id) {
  if (Live* live = s.lives.find(id); live && live->printed) live->printed->restart();
}

void new_program_input(RuntimeState& s, uint32_t id) {
  restart_printed(s, id);
  if (Live* live = s.lives.find(id)) live->typing.line = {};
}

}  // namespace zc::runtime
