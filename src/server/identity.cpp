/*
 * Decides at start whether the stored identity still fits this machine. load_identity reads
 * core.json and either keeps its id and name, adds a missing machine id to them, or replaces them
 * with a random id and the default name. When the machine differs, the old machine's entries are
 * moved aside first and the new file is written last, so core.json marks the change as done.
 */
#include "server/identity.hpp"

#include <cerrno>

#include "settings/paths.hpp"
#include "json/codec.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/own_files.hpp"
#include "platform/identity.hpp"
#include "platform/lock_file.hpp"

namespace zc::server {

// core.json as stored.
struct StoredIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> machine_id;
};
const json::Record& declaration(json::Of<StoredIdentity>);

namespace {
using P = json::Presence;
using E = json::Emit;
using Stored = StoredIdentity;
}  // namespace

const json::Record& declaration(json::Of<StoredIdentity>) {
  static constexpr json::Field fields[]{
      json::field<&Stored::id>("id", P::Required, E::Always,
                               "Permanent random id, reset only when state is wiped."),
      json::field<&Stored::name>("name", P::Required, E::Always, "Display name, the hostname by default."),
      json::field<&Stored::machine_id>("machine_id", P::Optional, E::Some,
                                       "The machine identity current when the file was written.")};
  // Static, because callers get a reference to this record and it refers to the fields array
  // above.
  static constexpr auto d = json::record<Stored>("Identity", fields);
  return d;
}

namespace {

// The entries that belong to the machine the folder was used on, in the order they are put aside.
constexpr const char* kMachineEntries[] = {"terminals.json", "peers.json", "screens", "files", "execs"};

Result<void> forget_machine_state(const std::string& state_dir, uint64_t now_ms) {
  (void)platform::write_fd_all(2, kAnotherMachineLine);
  const std::string aside = state_dir + "/forgotten-" + std::to_string(now_ms);
  bool made = false;
  for (const char* entry : kMachineEntries) {
    const std::string from = state_dir + "/" + entry;
    if (!platform::entry_exists(from)) continue;
    // Only a state folder that has something to put aside gets a forgotten folder.
    if (!made) {
      if (auto dir = platform::create_dir_all(aside); !dir)
        return fail(
            RpcError::internal("forgetting the copied " + std::string(entry) + ": " + dir.error().message()));
      // Set after the first entry that needs the folder, so later entries reuse it. With now_ms
      // 5000 and only "files" and "execs" present, both end up in forgotten-5000.
      made = true;
    }
    if (auto moved = platform::rename_path(from, aside + "/" + entry); !moved) {
      // The entry vanished between the check and the rename, which leaves nothing to put aside and
      // is no failure.
      if (moved.error() == std::errc::no_such_file_or_directory) continue;
      return fail(
          RpcError::internal("forgetting the copied " + std::string(entry) + ": " + moved.error().message()));
    }
  }
  return {};
}

Result<CoreInfo> new_identity(const std::string& path, const std::optional<std::string>& machine_id) {
  CoreInfo info{platform::random_hex(), settings::paths::default_core_name()};
  if (auto w = settings::paths::write_atomic(path, identity_text(info, machine_id)); !w)
    return fail(RpcError::internal(w.error().message()));
  return info;
}

}  // namespace

std::optional<std::string> usable_machine_id(std::optional<std::string> raw) {
  if (raw && *raw == "uninitialized") return std::nullopt;
  return raw;
}

std::string identity_text(const CoreInfo& info, const std::optional<std::string>& machine_id) {
  std::string out = "{\n  \"id\": " + json::quoted(info.id) + ",\n  \"name\": " + json::quoted(info.name);
  if (machine_id) out += ",\n  \"machine_id\": " + json::quoted(*machine_id);
  out += "\n}";
  return out;
}

Result<CoreInfo> load_identity(const std::string& state_dir, const std::optional<std::string>& machine_id,
                               uint64_t now_ms) {
  const std::string path = state_dir + "/core.json";
  auto text = platform::read_own_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return new_identity(path, machine_id);
    return fail(RpcError::internal(path + ": " + text.error().message()));
  }
  auto stored = json::read_text_of<std::optional<Stored>>(*text);
  if (!stored) return fail(RpcError::internal(path + ": " + stored.error().text()));
  // Text that parses but holds no record counts as a missing file. Text that fails to parse is an
  // error instead, and the file stays as it is.
  if (!*stored) return new_identity(path, machine_id);

  Stored& s = **stored;
  CoreInfo kept{std::move(s.id), std::move(s.name)};
  // With no usable machine id there is nothing to compare, so the identity is kept and the file is
  // not rewritten.
  if (!machine_id) return kept;
  // A file without a machine id is taken to belong to this machine: the id and name stay, and
  // later starts can compare.
  if (!s.machine_id) {
    if (auto w = settings::paths::write_atomic(path, identity_text(kept, machine_id)); !w)
      return fail(RpcError::internal(w.error().message()));
    return kept;
  }
  if (*s.machine_id == *machine_id) return kept;
  // Must come before the new identity is written. If a move fails, core.json still names the old
  // machine, so the next start tries again and skips the entries already moved.
  if (auto forgotten = forget_machine_state(state_dir, now_ms); !forgotten)
    return fail(std::move(forgotten.error()));
  return new_identity(path, machine_id);
}

}  // namespace zc::server
