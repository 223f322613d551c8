// Identities of this machine and user, and random identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zc::platform {

// 32 lower-case hexadecimal characters from 16 random bytes; a new value on every call. A failure of
// the system's random source is fatal (the process aborts with "getrandom failed").
std::string random_hex();

// Fills `out` from the system's random source (getrandom); fatal on failure, like random_hex.
void random_bytes(std::span<uint8_t> out);

// The machine identity: the first of the files that holds a non-empty text after trimming white
// space, converted to UTF-8 lossily; none when every file is missing, unreadable or empty.
std::optional<std::string> machine_id();
std::optional<std::string> machine_id_from(std::span<const std::string> files);
inline const char* const kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// uname's node name (lossy UTF-8), or "linux" when it is empty or unavailable.
std::string host_name();

// The user this process runs as (effective uid) and the facts of its passwd entry; texts are empty
// when there is no entry.
struct User {
  uint32_t uid = 0;
  std::string name;
  std::string home;
  std::string shell;
};
User current_user();

// SHA-256 of the bytes: 32 raw bytes, or 64 lower-case hexadecimal characters.
std::vector<uint8_t> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Bytes as lower-case hexadecimal, high digit first.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace zc::platform
