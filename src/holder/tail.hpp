// The retained end of a program's output: at most `limit` bytes, oldest first. A ring: appending
// moves its start and never the stored bytes, and clearing keeps the storage. Every byte has an
// offset, its place in all the output ever appended, so a reader can tell which bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zc::holder {

inline constexpr size_t kTailLimit = 1024 * 1024;

class OutputTail {
 public:
  explicit OutputTail(size_t limit = kTailLimit) : limit_(limit) {}

  void append(std::string_view bytes);
  // Forgets the bytes; the storage stays allocated.
  void clear() noexcept {
    start_ = 0;
    size_ = 0;
  }
  size_t size() const noexcept { return size_; }
  // The offset of the next byte to come, and of the oldest byte retained.
  uint64_t end_offset() const noexcept { return total_; }
  uint64_t start_offset() const noexcept { return total_ - size_; }
  // How many retained bytes lie at `offset` or later.
  size_t size_from(uint64_t offset) const noexcept {
    return offset <= start_offset() ? size_ : offset >= total_ ? 0 : static_cast<size_t>(total_ - offset);
  }
  size_t limit() const noexcept { return limit_; }
  // The retained bytes in one run, oldest first, appended to `out`.
  void copy_to(std::string& out) const;
  // The same for the retained bytes at `offset` or later.
  void copy_from(uint64_t offset, std::string& out) const;
  std::string contiguous() const {
    std::string s;
    copy_to(s);
    return s;
  }

 private:
  void copy_into(char* dst, size_t skip, size_t count) const;

  size_t limit_;
  // Grows up to limit_ while the ring has never wrapped; from then on it is exactly limit_ bytes.
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t size_ = 0;
  uint64_t total_ = 0;
};

}  // namespace zc::holder
