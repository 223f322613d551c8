// What the person's keys mean in the picker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zc::cli::picker {

struct Key {
  enum Kind { choose, cancel, erase, next_view, down, up, character } kind;
  std::string text;  // the character (UTF-8) of a `character` key
  friend bool operator==(const Key&, const Key&) = default;
};

// The keys in `bytes`, which hold only complete escape sequences: an ESC at the very end is the
// Esc key pressed alone. Sequences other than the arrows, controls other than the ones the picker
// knows, and invalid UTF-8 are dropped.
std::vector<Key> decode_keys(std::string_view bytes);

}  // namespace zc::cli::picker
