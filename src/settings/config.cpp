/*
 * Turns the settings file into a `Config` and remembers the result until the file's stat moves. A
 * load goes through the `Cache`, which stats the path and either answers from its entry or has the
 * file read, checked as UTF-8, parsed as TOML and run through one setter for each recognised key.
 * The first fault ends the load and becomes its result. The helpers at the end build on the shared
 * cache and supply defaults where a value or the whole load is missing.
 */
#include "base/utf8.hpp"
#include "settings/config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <vector>

#include "platform/files.hpp"

namespace zc::settings::config {
namespace {

RpcError config_error(const std::string& path, const std::string& what) {
  return RpcError::app("config", path + ": " + what, kConfigHint);
}

std::string at(const toml::source_region& src) {
  return " at line " + std::to_string(src.begin.line) + " column " +
         std::to_string(src.begin.column);
}

std::string type_word(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
  }
}

std::string type_fault(std::string_view key, const toml::node& n, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: found " + type_word(n) + ", expected " +
         std::string(expected) + at(n.source());
}

// A value of the wrong type is a fault of the whole load; the setter returns its description.
using Setter = std::function<std::optional<std::string>(Config&, std::string_view, const toml::node&)>;

Setter text(std::optional<std::string> Config::*field) {
  return [field](Config& c, std::string_view key, const toml::node& n) -> std::optional<std::string> {
    if (auto s = n.as_string()) {
      c.*field = s->get();
      return std::nullopt;
    }
    return type_fault(key, n, "a string");
  };
}

// Integers are widened, so `wait_timeout = 5` is stored as 5.0. No range is checked here: negative
// numbers, nan and inf pass through, and whoever uses the setting has to cope with them.
Setter number(std::optional<double> Config::*field) {
  return [field](Config& c, std::string_view key, const toml::node& n) -> std::optional<std::string> {
    if (auto f = n.as_floating_point()) {
      c.*field = f->get();
      return std::nullopt;
    }
    if (auto i = n.as_integer()) {
      c.*field = static_cast<double>(i->get());
      return std::nullopt;
    }
    return type_fault(key, n, "a number");
  };
}

std::optional<std::string> set_notes(Config& c, std::string_view key, const toml::node& n) {
  if (auto b = n.as_boolean()) {
    c.notes = b->get();
    return std::nullopt;
  }
  return type_fault(key, n, "a boolean");
}

std::optional<std::string> set_shell(Config& c, std::string_view key, const toml::node& n) {
  auto arr = n.as_array();
  if (!arr) return type_fault(key, n, "an array of strings");
  // Collected aside, so a bad element leaves `shell` unset. An empty array is accepted and gives a
  // set but empty list, which differs from an absent key.
  std::vector<std::string> out;
  for (const toml::node& e : *arr) {
    auto s = e.as_string();
    if (!s) return type_fault(key, e, "a string in the array");
    out.push_back(s->get());
  }
  c.shell = std::move(out);
  return std::nullopt;
}

// The table is built on the first call and shared afterwards. `i` is not checked and must be below
// `kKnownKeys`.
const std::pair<std::string_view, Setter>& known(size_t i) {
  static const std::pair<std::string_view, Setter> keys[] = {
      {"shell", set_shell},
      {"detach_key", text(&Config::detach_key)},
      {"wait_timeout", number(&Config::wait_timeout)},
      {"notes", set_notes},
      {"notes_quiet", number(&Config::notes_quiet)},
      {"headless", text(&Config::headless)},
      {"history_mb", number(&Config::history_mb)},
      {"socket", text(&Config::socket)},
      {"machine_timeout", number(&Config::machine_timeout)},
  };
  return keys[i];
}
// Must equal the number of rows in the table above: a smaller value would make the last keys count
// as unknown, a larger one would read past the end.
constexpr size_t kKnownKeys = 9;

// Cells asked for by a "COLSxROWS" text, saturating; none when the text is no such size (the
// user of the setting refuses those).
std::optional<uint64_t> headless_cells(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos || x == 0 || x + 1 >= s.size()) return std::nullopt;
  uint64_t parts[2] = {0, 0};
  std::string_view texts[2] = {s.substr(0, x), s.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    for (char ch : texts[i]) {
      if (ch < '0' || ch > '9') return std::nullopt;
      // Clamping each side to 2^31 at every digit keeps the next step from overflowing, and the
      // product is at most 2^62, which still fits. "80x24" gives 1920.
      parts[i] = std::min<uint64_t>(parts[i] * 10 + static_cast<uint64_t>(ch - '0'), UINT64_C(1) << 31);
    }
  }
  return parts[0] * parts[1];
}

}  // namespace

namespace {

Result<Config> read_config(const std::string& path) {
  auto bytes = platform::read_file(path, UINT64_C(64) << 20);
  if (!bytes) {
    if (bytes.error().err == ENOENT) return Config{};
    return fail(config_error(path, platform::os_error_text(bytes.error())));
  }
  if (!base::is_valid_utf8(*bytes)) return fail(config_error(path, "stream did not contain valid UTF-8"));

  toml::table doc;
  try {
    doc = toml::parse(*bytes, path);
  } catch (const toml::parse_error& e) {
    return fail(config_error(path, std::string(e.description()) + at(e.source())));
  }

  // Faults are reported for the first offending key in the order the file gives them.
  std::vector<std::pair<const toml::node*, size_t>> found;
  for (auto&& [key, node] : doc) {
    for (size_t i = 0; i < kKnownKeys; ++i)
      if (key.str() == known(i).first) found.emplace_back(&node, i);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Config c;
  for (const auto& [node, i] : found) {
    if (auto fault = known(i).second(c, known(i).first, *node))
      return fail(config_error(path, *fault));
  }
  // Runs after all the setters, so a type fault elsewhere is reported before an oversized
  // `headless`. Exactly `kMaxCells`, such as "2048x2048", is accepted, and text that is no size
  // passes unchanged.
  if (c.headless) {
    if (auto cells = headless_cells(*c.headless); cells && *cells > kMaxCells) {
      const toml::node* n = doc.get("headless");
      return fail(config_error(path, "headless size " + *c.headless + " is too large: at most " +
                                         std::to_string(kMaxCells) + " cells" + at(n->source())));
    }
  }
  return c;
}

}  // namespace

Cache::Cache(std::function<int64_t()> wall_clock_ns) : clock_(std::move(wall_clock_ns)) {}

Result<Config> Cache::load(const std::string& path) {
  // Taken before the read: a change made while it reads moves the stat again and is read next time.
  auto version = platform::file_version(path);
  if (!version) {
    // Missing, or not to be looked at: reading says which, and nothing is kept.
    std::lock_guard lock(mu_);
    entries_.erase(path);
    ++reads_;
    return read_config(path);
  }
  // With the clock at 10 s, a change at 7.9 s is settled and one at 8 s is not. A change time
  // ahead of the clock is unsettled too.
  const bool settled = version->changed_ns < clock_() - kFreshNs;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end() && settled && it->second.version == *version)
      return it->second.config;
    ++reads_;
  }
  // Read without the mutex, so other paths are not held up; two threads that miss together may
  // both read the file, and both reads count.
  Result<Config> config = read_config(path);
  std::lock_guard lock(mu_);
  // Failed loads are kept as well, so a broken file is not parsed again until it changes.
  if (settled) entries_.insert_or_assign(path, Entry{*version, config});
  else entries_.erase(path);
  return config;
}

uint64_t Cache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

Result<Config> load(const std::string& path) {
  // One cache for the whole process, so callers of the free functions share its entries.
  static Cache cache;
  return cache.load(path);
}

bool notes_enabled(const std::string& path) {
  auto c = load(path);
  if (!c || !c->notes) return true;
  return *c->notes;
}

uint64_t history_bytes_of(const Config& c) {
  if (!c.history_mb) return UINT64_C(5) << 20;
  double v = *c.history_mb;
  // Needed before the clamp: `std::max(nan, 0.0)` returns nan, and converting that to an integer
  // is undefined.
  if (std::isnan(v)) return 0;
  v = std::max(v, 0.0) * 1024.0 * 1024.0;
  // The bound is 2^64; a double that large, infinity included, cannot be converted to `uint64_t`.
  // Below it, 1.5 gives 1572864.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

uint64_t history_bytes(const std::string& path) {
  auto c = load(path);
  // The same default as for an unset `history_mb` in `history_bytes_of`; the two must change
  // together.
  if (!c) return UINT64_C(5) << 20;
  return history_bytes_of(*c);
}

}  // namespace zc::settings::config
