/*
 * Turns the text given for another machine into a checked target and a free name, looks names up
 * again, and writes the machine and peer tables as JSON. A target is normalised first, because
 * name_from_target expects that form; it derives a name from the host and runs check_name_free
 * until one passes. A core that dials in goes through register_peer, which names it with peer_name
 * and hands its waiting messages to the caller. No state is kept here: the lists, the peers map
 * and this core's identity arrive as arguments, and only register_peer changes one of them.
 */
#include "remote/machines.hpp"

#include <algorithm>
#include <utility>

#include "base/address.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "json/codec.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"

namespace zc::machines {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits at the last "@", so a user part that itself holds "@" stays out of the host.
std::string_view after_last_at(std::string_view s) {
  size_t at = s.rfind('@');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// Takes a decoded code point, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 characters.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ssh reads a leading "-" as an option, and a blank or control character would split or bend the
// argument on the far side, where ssh hands it to a shell.
bool ssh_target_ok(std::string_view t) {
  // The empty test comes first because front() on an empty view is undefined.
  if (t.empty() || t.front() == '-') return false;
  for (size_t i = 0; i < t.size();) {
    base::Utf8Step st = base::utf8_step(t, i);
    if (st.status != base::Utf8Step::valid) return false;
    if (base::is_white_space(st.cp) || is_control(st.cp)) return false;
    i += st.len;
  }
  return true;
}

// The via command is spliced into sh's script as it is; one line keeps it one command list.
bool via_command_ok(std::string_view t) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end at
  // "\n" and a NUL would pass.
  return !t.empty() && t.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The first `n` characters of `s` (whole UTF-8 sequences; a broken byte counts as one).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // A step of at least one byte keeps the loop moving over a broken sequence, and the size test
  // ends it when fewer than n characters exist.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, base::utf8_step(s, i).len);
  return s.substr(0, i);
}

std::string_view strip_trailing_dashes(std::string_view s) {
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The host part of a normalised ssh target, as a name: see name_from_target.
std::string derive_name(std::string_view target) {
  std::string_view t = target;
  if (t.starts_with("ssh://")) t.remove_prefix(6);
  t = after_last_at(t);
  t = t.substr(0, t.find(':'));
  std::string host(t);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool ipv4_like = true;
  std::string_view rest = host;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // all_of is true for an empty piece, so emptiness needs its own test; an empty host or "10..7"
    // therefore does not count as an address.
    if (piece.empty() || !std::ranges::all_of(piece, is_digit)) ipv4_like = false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::string name = ipv4_like ? host : host.substr(0, host.find('.'));
  // The cut can land right after a dash, so dashes left at the new end are dropped as well.
  if (name.size() > 32) name = std::string(strip_trailing_dashes(first_chars(name, 32)));
  return name;
}

}  // namespace

std::string normalize_target(std::string_view target) {
  // A target already in URL form is returned untouched, so normalising twice changes nothing.
  if (target.starts_with("ssh://")) return std::string(target);
  std::string_view host = after_last_at(target);
  size_t colon = host.find(':');
  // A colon in first place has no host before it, so "::1" is kept as it is.
  if (colon == std::string_view::npos || colon == 0) return std::string(target);
  std::string_view port = host.substr(colon + 1);
  // The text after the first colon must be all digits to count as a port. "fe80::1" leaves ":1"
  // and "host:" leaves nothing, so both are returned unchanged.
  if (port.empty() || !std::ranges::all_of(port, is_digit)) return std::string(target);
  return "ssh://" + std::string(target);
}

Result<void> check_target(std::string_view target, bool via) {
  if (via) {
    if (via_command_ok(target)) return {};
    return fail(RpcError::invalid_params("bad command " + base::debug_quote(target) + ": one line, run by sh here"));
  }
  if (ssh_target_ok(target)) return {};
  return fail(RpcError::invalid_params("bad ssh target " + base::debug_quote(target)));
}

Result<void> check_name_free(const api::CoreInfo& me, const std::vector<api::Machine>& list, std::string_view name) {
  if (auto ok = base::check_name(name); !ok) return ok;
  // The comparison is exact, so names that differ only in case are different names here.
  bool taken = name == me.name || name == me.id ||
               std::ranges::any_of(list, [&](const api::Machine& m) { return m.name == name; });
  if (!taken) return {};
  return fail(RpcError::app("name_taken", base::debug_quote(name) + " is already a machine here",
                            "pick another with --name"));
}

Result<std::string> name_from_target(const std::optional<std::string>& given, bool via, std::string_view target,
                                     const api::CoreInfo& me, const std::vector<api::Machine>& list) {
  // A given name is taken as it is or refused; it never gets a number added.
  if (given) {
    if (auto ok = check_name_free(me, list, *given); !ok) return fail(std::move(ok.error()));
    return *given;
  }
  const auto cannot = [&] {
    return fail(RpcError{kInvalidParamsCode, "invalid_params", "can't make a name from " + std::string(target),
                         "give one with --name"});
  };
  if (via) return cannot();
  const std::string derived = derive_name(target);
  // Testing the form first turns an unusable host into the request for --name. It also means that
  // a refusal from check_name_free below can only be a clash.
  if (!base::check_name(derived)) return cannot();
  if (check_name_free(me, list, derived)) return derived;
  // Every candidate holds "-", so none is shaped like an address and each fails only by being
  // taken: the finite list ends the search.
  for (size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // Room for the suffix is taken out of the 32 bytes: "-2" leaves 30 for the base and "-10"
    // leaves 29. The min keeps the unsigned subtraction from wrapping.
    std::string_view base = std::string_view(derived).substr(0, 32 - std::min<size_t>(32, suffix.size()));
    // Dashes at the cut go before the suffix is added, so a base cut to "build-" gives "build-2"
    // and not "build--2".
    std::string candidate = std::string(strip_trailing_dashes(base)) + suffix;
    if (check_name_free(me, list, candidate)) return candidate;
  }
}

RpcError unknown_machine_error(const std::vector<api::Machine>& list, std::string_view name) {
  std::string hint;
  if (list.empty()) {
    hint = "no machines yet: zc machine add <ssh-target>";
  } else {
    hint = "machines: ";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) hint += ", ";
      hint += list[i].name;
    }
  }
  return RpcError::app("machine_unknown", "unknown machine " + base::debug_quote(name), std::move(hint));
}

std::string machines_text(const std::vector<api::Machine>& list) {
  // The true asks for the indented form; peers_text leaves it out and gets the compact one.
  json::Writer w(true);
  json::write_of(w, list);
  return w.take();
}

void save_machines(const std::string& state_dir, const std::vector<api::Machine>& list,
                   const runtime::WriteFn& write, const runtime::LogFn& log) {
  const std::string path = state_dir + "/machines.json";
  const std::string text = machines_text(list);
  // A writer passed in replaces write_atomic entirely, so the file is then only as atomic as that
  // writer makes it.
  auto done = write ? write(path, text) : platform::write_atomic(path, text);
  if (done) return;
  const std::string line = "core: cannot save machines: " + platform::os_error_text(done.error());
  log ? log(line) : platform::log_line(line);
}

}  // namespace zc::machines

namespace zc::remote {

Result<Found> find_machine(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                           const std::map<std::string, api::Peer>& peers, std::string_view text) {
  if (text == me.id || text == me.name) return Here{};
  // Name and id are tested together for each machine, so an earlier machine's id wins over a later
  // machine's name. The match is returned as a copy, which does not depend on the list afterwards.
  for (const api::Machine& m : list)
    if (m.name == text || m.id == text) return m;
  for (const auto& [id, peer] : peers)
    if (id == text || peer.name == text) return PeerRef{id, peer.name};
  return fail(machines::unknown_machine_error(list, text));
}

std::string peers_text(const std::map<std::string, api::Peer>& peers) {
  json::Writer w;
  json::write_of(w, peers);
  return w.take();
}

void save_peers(const std::string& state_dir, const std::map<std::string, api::Peer>& peers,
                const runtime::WriteFn& write, const runtime::LogFn& log) {
  const std::string path = state_dir + "/peers.json";
  const std::string text = peers_text(peers);
  auto done = write ? write(path, text) : platform::write_atomic(path, text);
  if (done) return;
  const std::string line = "core: cannot save peers: " + platform::os_error_text(done.error());
  log ? log(line) : platform::log_line(line);
}

std::string peer_name(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                      const std::map<std::string, api::Peer>& peers, const api::CoreInfo& core) {
  std::string made = base::sanitize_name(core.name);
  bool taken = made == me.name || std::ranges::any_of(list, [&](const api::Machine& m) { return m.name == made; });
  // The core's own earlier record is skipped; otherwise a core that reconnects would clash with
  // itself and be renamed to its id.
  for (const auto& [id, peer] : peers)
    if (!taken && id != core.id && peer.name == made) taken = true;
  return taken ? core.id : made;
}

std::vector<json::Value> register_peer(const api::CoreInfo& me, const std::vector<api::Machine>& list,
                                       std::map<std::string, api::Peer>& peers, const api::CoreInfo& core,
                                       const std::optional<std::string>& calls_you) {
  std::string name = peer_name(me, list, peers, core);
  // Adds an empty record at a first hello and finds the existing one, outbox included, at later
  // ones.
  api::Peer& peer = peers[core.id];
  peer.name = std::move(name);
  peer.calls_me = calls_you ? *calls_you : me.name;
  // Leaves the record's outbox empty, so the returned messages now exist in memory only with the
  // caller. The file on disk still lists them until the caller saves, which is why sending comes
  // first.
  return std::exchange(peer.outbox, {});
}

}  // namespace zc::remote
