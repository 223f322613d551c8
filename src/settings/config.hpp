// The settings of config.toml. Every setting is optional; each user applies its own default. The
// file is read anew at every load, so an edit takes effect at the next use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zc::settings::config {

// The largest terminal, in cells, that a `headless` size may ask for.
inline constexpr uint64_t kMaxCells = 4194304;
inline constexpr const char* kConfigHint = "fix ~/.config/zorvan-core/config.toml";

struct Config {
  std::optional<std::vector<std::string>> shell;
  std::optional<std::string> detach_key;
  std::optional<double> wait_timeout;  // seconds
  std::optional<bool> notes;
  std::optional<double> notes_quiet;  // seconds
  std::optional<std::string> headless;  // "COLSxROWS"
  std::optional<double> history_mb;  // MiB
  std::optional<std::string> socket;
  std::optional<double> machine_timeout;  // seconds

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads the file: missing → every setting unset; unreadable, not UTF-8, bad TOML, a known key of
// the wrong type or a `headless` size above kMaxCells → kind `config`, message "<path>: <fault>",
// hint kConfigHint. Unknown keys are ignored.
Result<Config> load(const std::string& path);

// `notes`, true when unset or when the file fails to load.
bool notes_enabled(const std::string& path);
// The scrollback limit in bytes: max(history_mb, 0) MiB, truncated and saturated (nan → 0);
// 5 MiB when unset or when the file fails to load.
uint64_t history_bytes(const std::string& path);
uint64_t history_bytes_of(const Config& c);

}  // namespace zc::settings::config
