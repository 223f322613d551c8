/*
 * Turns environment variables, the user's identity and the settings file into a session's name,
 * socket paths and folders. The rules work on an Inputs value, so they give the same result for
 * explicit inputs as for the process's own. The name is settled first because the state folder and
 * the default sockets are built from it, then the config path, because the settings file may
 * choose the socket. session() and resolve() keep their first answer, errors included. No folder
 * is made until create_dirs() is called.
 */
#include "base/utf8.hpp"
#include "settings/paths.hpp"

#include <mutex>
#include <vector>

#include "settings/config.hpp"
#include "platform/environment.hpp"
#include "platform/identity.hpp"
#include "base/address.hpp"

namespace zc::settings::paths {
namespace {

// Code points of well-formed UTF-8 with the byte offset where each begins.
std::vector<std::pair<char32_t, size_t>> decode(std::string_view s) {
  // The input must already be valid UTF-8: the lead byte alone decides the length, and the
  // continuation bytes are read without a bounds check. session_name() validates before it calls
  // this.
  std::vector<std::pair<char32_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits. For C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29
    // gives 0xE9.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(cp, i);
    i += len;
  }
  return out;
}

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '/': case '\\': case ':': case '*': case '?': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> get(const Inputs& in, std::string_view key) {
  auto it = in.env.find(key);
  if (it == in.env.end()) return std::nullopt;
  // The view points into the map held by `in`, so it must not outlive those inputs.
  return std::string_view(it->second);
}

// A base folder from the environment counts only when it is set, non-empty and absolute.
std::optional<std::string> absolute_var(const Inputs& in, std::string_view key) {
  auto v = get(in, key);
  if (v && !v->empty() && v->front() == '/') return std::string(*v);
  return std::nullopt;
}

std::string join(std::string_view a, std::string_view b) {
  // An absolute second part replaces the first one instead of being appended. Otherwise one slash
  // is added only where it is lacking: "/" and ".config" give "/.config", not "//.config".
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// HOME wins over the passwd entry. With neither absolute the result is "/", so callers can rely on
// an absolute folder.
std::string home_dir(const Inputs& in) {
  if (auto h = absolute_var(in, "HOME")) return *h;
  if (!in.passwd_home.empty() && in.passwd_home.front() == '/') return in.passwd_home;
  return "/";
}

}  // namespace

Inputs current_inputs() {
  Inputs in;
  for (auto& [name, value] : platform::environment_entries()) {
    // An entry without a name can't be looked up by any key used here, so it is left out.
    if (name.empty()) continue;
    // The first definition of a name is the one getenv sees.
    in.env.emplace(std::move(name), std::move(value));
  }
  platform::User u = platform::current_user();
  in.uid = u.uid;
  in.passwd_home = u.home;
  return in;
}

Result<std::string> session_name(const Inputs& in) {
  auto raw = get(in, "ZC_SESSION");
  if (!raw || !base::is_valid_utf8(*raw)) return std::string("default");
  auto cps = decode(*raw);
  // Trimming moves two indexes over whole characters, so a multi-byte space is dropped in one
  // piece. White space inside the name stays.
  size_t first = 0, last = cps.size();
  while (first < last && base::is_white_space(cps[first].first)) ++first;
  while (last > first && base::is_white_space(cps[last - 1].first)) --last;
  if (first == last) return std::string("default");
  size_t begin = cps[first].second;
  // Character indexes become byte offsets here. For " work " the kept range is characters 1 to 5,
  // begin is 1 and end is 5, which leaves "work". When nothing was trimmed at the back there is no
  // next character, so the end is the string's size.
  size_t end = last < cps.size() ? cps[last].second : raw->size();
  std::string name(raw->substr(begin, end - begin));
  // These two are made of permitted characters but would name the folder itself or its parent, so
  // they are refused as whole names.
  bool bad = name == "." || name == "..";
  for (size_t i = first; !bad && i < last; ++i) bad = is_forbidden(cps[i].first);
  if (bad)
    return fail(RpcError::app("usage", "ZC_SESSION " + base::debug_quote(name) + " can't be a folder name",
                              "use letters, digits, - _ ."));
  return name;
}

Result<Paths> resolve_from(const Inputs& in) {
  auto session = session_name(in);
  if (!session) return fail(session.error());
  std::string home = home_dir(in);

  Paths p;
  std::string state_base = absolute_var(in, "XDG_STATE_HOME").value_or(join(home, ".local/state"));
  // The session can't begin with "/", since session_name() refuses that character. Otherwise
  // join() would drop the base folder.
  p.state_dir = join(join(state_base, "zorvan-core"), *session);
  std::string config_base = absolute_var(in, "XDG_CONFIG_HOME").value_or(join(home, ".config"));
  p.config_file = join(join(config_base, "zorvan-core"), "config.toml");

  std::optional<std::string> custom;
  // ZC_SOCKET comes before the `socket` setting, and when it is set and not empty the settings
  // file isn't loaded at all.
  if (auto s = get(in, "ZC_SOCKET"); s && !s->empty()) {
    custom = std::string(*s);
  } else if (auto c = config::load(p.config_file); c && c->socket && !c->socket->empty()) {
    // A broken settings file never stops resolution; the default applies then.
    custom = *c->socket;
  }
  if (custom) {
    p.socket = *custom;
    // private_socket_dir stays empty in this branch, which tells create_dirs() to make plain
    // parent folders instead of a private one.
    p.holder_socket = platform::replace_extension(p.socket, "holder.sock");
  } else {
    if (auto run = absolute_var(in, "XDG_RUNTIME_DIR")) {
      p.private_socket_dir = join(*run, "zorvan-core");
    } else {
      // The uid keeps the folders of different users apart under the shared /tmp.
      p.private_socket_dir = "/tmp/zorvan-core-" + std::to_string(in.uid);
    }
    p.socket = join(p.private_socket_dir, *session + ".sock");
    p.holder_socket = join(p.private_socket_dir, *session + ".holder.sock");
  }

  // The holder's base name must leave room for the suffix of its instances. With /run/user/1000
  // and session "default", the socket takes 39 bytes and the holder 46 + 9, so 55 is compared with
  // the limit.
  size_t needed = std::max(p.socket.size(), p.holder_socket.size() + kHolderSuffixLen);
  if (needed > kMaxSocketPath)
    return fail(RpcError::app("usage",
                              "the socket path for session " + base::debug_quote(*session) +
                                  " is too long here (" + std::to_string(needed) +
                                  " bytes; this system allows " + std::to_string(kMaxSocketPath) +
                                  ")",
                              "use a shorter ZC_SESSION (or socket in the config)"));
  return p;
}

Result<void> Paths::create_dirs() const {
  const auto make = [](const std::string& dir) -> Result<void> {
    if (dir.empty()) return {};
    if (auto r = platform::create_dir_all(dir); !r)
      return fail(RpcError::app(
          "io", "can't create folder " + base::debug_quote(dir) + ": " + platform::os_error_text(r.error()),
          "check the folder's permissions"));
    return {};
  };
  // The socket folder is checked first, so a refused one leaves nothing made on disk.
  if (!private_socket_dir.empty()) {
    if (auto r = platform::ensure_private_dir(private_socket_dir); !r) {
      // Only the not_private case gets the advice about choosing another folder; other errors pass
      // on their own message.
      if (r.error().code != platform::SysErrc::not_private) return fail(RpcError::app("unavailable", r.error().message()));
      return fail(RpcError::app(
          "unavailable", "socket folder " + base::debug_quote(private_socket_dir) + " is not private: " + r.error().message(),
          "remove it, or point XDG_RUNTIME_DIR (or ZC_SOCKET) at a folder only you can use"));
    }
    // Both default sockets lie directly in the private folder, so only the state folder is left to
    // make.
    return make(state_dir);
  }
  if (auto r = make(state_dir); !r) return r;
  if (auto r = make(platform::parent_dir(socket)); !r) return r;
  return make(platform::parent_dir(holder_socket));
}

const Result<std::string>& session() {
  // The static is initialised once, even with concurrent first calls. Later changes to the
  // environment don't show, and a failure isn't retried.
  static const Result<std::string> s = session_name(current_inputs());
  return s;
}

const Result<Paths>& resolve() {
  static const Result<Paths> p = resolve_from(current_inputs());
  return p;
}

std::string default_core_name_from(std::string_view host) {
  // Unicode lower case matters to the name only where it yields ASCII: every other non-ASCII
  // character becomes one "-" whatever its case. Two capitals do: KELVIN SIGN (to "k") and
  // CAPITAL I WITH DOT ABOVE (to "i" and a combining dot, two characters).
  std::string lower;
  lower.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (host.substr(i, 3) == "\xE2\x84\xAA") {
      lower += 'k';
      // The loop's own ++i covers the remaining byte of the three-byte sequence.
      i += 2;
    } else if (host.substr(i, 2) == "\xC4\xB0") {
      lower += "i\xCC\x87";
      ++i;
    } else {
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // The cut comes after the lower-casing, and a host without a dot is kept whole because substr
  // accepts npos as the length. "Box.lan" reaches sanitize_name as "box".
  return base::sanitize_name(lower.substr(0, lower.find('.')));
}

std::string default_core_name() { return default_core_name_from(platform::host_name()); }

}  // namespace zc::settings::paths
