// What a program printed lately, kept for output waits that begin after the text came. The bytes
// are kept as the viewers got them, chunk by chunk, since a wait reads each chunk on its own just
// as when it taps the output live; only what came after the latest point a wait may look back to
// (the program's start, or the last automated input typed into it) is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zc::runtime {

struct RuntimeState;

class Printed {
 public:
  // As much as an output wait's window holds before it cuts.
  static constexpr size_t kLimit = 65536;

  // Keeps a chunk, letting the oldest bytes go past the limit.
  void add(std::string_view bytes);
  // What was printed so far no longer counts; positions go on from where they are.
  void restart();

  // Bytes ever printed (since the core took the terminal on): where the next chunk starts.
  uint64_t end() const { return end_; }

  // The kept chunks that start at `from` or later (a chunk cut at its start counts from where it
  // is kept), and where the first of them starts.
  struct Since {
    uint64_t start = 0;
    std::vector<std::string> chunks;
  };
  Since since(uint64_t from) const;

 private:
  std::deque<std::string> chunks_;
  size_t skip_ = 0;  // bytes of the first chunk already let go
  size_t size_ = 0;  // bytes kept, `skip_` excluded
  uint64_t end_ = 0;
};

// Keeps one chunk of a terminal's output. State locked.
void keep_printed(RuntimeState& s, uint32_t id, std::string_view bytes);
// Automated input went into the terminal: what it printed before no longer counts. State locked.
void restart_printed(RuntimeState& s, uint32_t id);
// A new program runs in the terminal: what the last one printed no longer counts, and a line a
// person had half typed into it went with it. State locked.
void new_program_input(RuntimeState& s, uint32_t id);

}  // namespace zc::runtime
