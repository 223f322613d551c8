#include "holder/tail.hpp"

#include <algorithm>
#include <cstring>

namespace zc::holder {

void OutputTail::append(std::string_view bytes) {
  total_ += bytes.size();
  if (limit_ == 0 || bytes.empty()) return;
  if (bytes.size() >= limit_) {
    // Only the newest limit_ bytes can survive.
    bytes = bytes.substr(bytes.size() - limit_);
    if (buf_.size() < limit_) buf_.resize(limit_);
    std::memcpy(buf_.data(), bytes.data(), limit_);
    start_ = 0;
    size_ = limit_;
    return;
  }
  if (buf_.size() < limit_ && start_ == 0 && size_ + bytes.size() <= limit_) {
    // Not yet wrapped: grow the storage by what is needed (doubling, capped at the limit).
    if (buf_.size() < size_ + bytes.size()) {
      size_t want = std::max(size_ + bytes.size(), std::min(limit_, std::max<size_t>(buf_.size() * 2, 4096)));
      buf_.resize(std::min(want, limit_));
    }
    std::memcpy(buf_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return;
  }
  if (buf_.size() < limit_) {
    // About to wrap: lay the bytes out from the start of full-size storage.
    std::vector<char> full(limit_);
    copy_into(full.data(), 0, size_);
    buf_.swap(full);
    start_ = 0;
  }
  // Write at the ring's end, wrapping; then drop the oldest bytes beyond the limit.
  size_t end = (start_ + size_) % limit_;
  size_t first = std::min(bytes.size(), limit_ - end);
  std::memcpy(buf_.data() + end, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_t total = size_ + bytes.size();
  if (total > limit_) {
    start_ = (start_ + (total - limit_)) % limit_;
    size_ = limit_;
  } else {
    size_ = total;
  }
}

void OutputTail::copy_into(char* dst, size_t skip, size_t count) const {
  if (count == 0) return;
  // Ring positions: the storage has never wrapped while it is smaller than the limit.
  const size_t from = (start_ + skip) % buf_.size();
  size_t first = std::min(count, buf_.size() - from);
  std::memcpy(dst, buf_.data() + from, first);
  std::memcpy(dst + first, buf_.data(), count - first);
}

void OutputTail::copy_to(std::string& out) const { copy_from(start_offset(), out); }

void OutputTail::copy_from(uint64_t offset, std::string& out) const {
  const size_t count = size_from(offset);
  size_t at = out.size();
  out.resize(at + count);
  copy_into(out.data() + at, size_ - count, count);
}

}  // namespace zc::holder
