// The settings of config.toml. Every setting is optional; each user applies its own default. An
// edit takes effect at the next use: a load reads the file again whenever its stat has moved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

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
// The answer is the same as reading the file now; see Cache for when it is not read.
Result<Config> load(const std::string& path);

// What the last read of each file gave, kept while the file's stat (device, inode, size,
// modification and change times) stays the same. Requests read the settings all the time, and a
// stat is far cheaper than reading and parsing. A stamp whose change time lies within kFresh of
// the clock is never trusted: a second write in the same clock tick of the file system keeps the
// times and may keep the size. Safe from any thread.
class Cache {
 public:
  static constexpr int64_t kFreshNs = INT64_C(2000000000);
  explicit Cache(std::function<int64_t()> wall_clock_ns = platform::wall_clock_ns);
  Result<Config> load(const std::string& path);
  // How many times a file was read and parsed.
  uint64_t reads() const;

 private:
  struct Entry {
    platform::FileVersion version;
    Result<Config> config;
  };
  std::function<int64_t()> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t reads_ = 0;
};

// `notes`, true when unset or when the file fails to load.
bool notes_enabled(const std::string& path);
// The scrollback limit in bytes: max(history_mb, 0) MiB, truncated and saturated (nan → 0);
// 5 MiB when unset or when the file fails to load.
uint64_t history_bytes(const std::string& path);
uint64_t history_bytes_of(const Config& c);

}  // namespace zc::settings::config
