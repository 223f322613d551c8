#include "platform/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "platform/dir.hpp"
#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/process.hpp"

namespace zc::platform {

namespace {

std::mutex g_exe_mu;
std::optional<std::string> g_exe;

constexpr auto kLockRetryEvery = std::chrono::milliseconds(100);
constexpr auto kLockPatience = std::chrono::seconds(5);

// The names a swap replaces beside each other: the program's two names.
constexpr std::string_view kProgramNames[] = {"zorvan-core", "zc"};

InstallFailure failure(std::string text) {
  return InstallFailure{false, std::move(text)};
}
InstallFailure failure(int err) {
  return failure(os_error_text(err));
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the folder's update lock, waiting out another install for a while. The lock holds until
// the descriptor is closed.
std::expected<Fd, InstallFailure> take_lock(const std::string& folder) {
  const std::string path = folder + "/.update.lock";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(failure(errno));
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() - first >= kLockPatience)
      return std::unexpected(failure(err));
    std::this_thread::sleep_for(kLockRetryEvery);
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

void remove_leftovers(const std::string& folder, std::span<const std::string> names) {
  auto entries = list_dir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries)
    if (!e.folder && is_install_leftover(e.name, names)) (void)::unlink((folder + "/" + e.name).c_str());
}

// Copies the new build to the staged name: created exclusively (never through a link), 0755
// whatever the umask, every byte written and synced before anything runs it.
std::optional<InstallFailure> stage_copy(const std::string& from, const std::string& staged) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failure(errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(EINVAL);
  Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return failure(errno);
  auto fail_here = [&](int err) {
    (void)::unlink(staged.c_str());
    return failure(err);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_here(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_here(errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) return fail_here(errno);
  if (::close(out.release()) != 0) return fail_here(errno);
  return std::nullopt;
}

void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

// One name the install replaces: its staged new file and, once it is swapped, the link that keeps
// its previous file.
struct Entry {
  std::string target;
  std::string staged;
  std::optional<std::string> old;
  bool swapped = false;
};

// Takes the swapped entries back, last first, and deletes what was staged; the error names every
// previous file that could not go back.
InstallFailure roll_back(std::vector<Entry>& entries, const std::string& tag, InstallFailure cause) {
  std::vector<std::string> not_back;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->swapped) continue;
    if (!it->old) {
      (void)::rename(it->target.c_str(), (it->target + ".failed-" + tag).c_str());
      continue;
    }
    if (::rename(it->old->c_str(), it->target.c_str()) == 0) continue;
    const std::string keep = it->target + ".keep-" + tag;
    (void)::rename(it->old->c_str(), keep.c_str());
    not_back.push_back(it->target + " (the previous one is " + keep + ")");
  }
  for (const Entry& e : entries)
    if (!e.swapped) (void)::unlink(e.staged.c_str());
  if (not_back.empty()) return cause;
  std::string text = cause.text + "; and could not put back ";
  for (size_t i = 0; i < not_back.size(); ++i) text += (i ? ", " : "") + not_back[i];
  return failure(std::move(text));
}

}  // namespace

void remember_executable(std::string path) {
  std::lock_guard lk(g_exe_mu);
  g_exe = std::move(path);
}

std::optional<std::string> remembered_executable() {
  std::lock_guard lk(g_exe_mu);
  return g_exe;
}

std::optional<std::string> install_method_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"/Cellar/", "homebrew"}, {"/nix/store/", "nix"}, {"/mise/installs/", "mise"}};
  for (auto [mark, word] : kMarks)
    if (path.find(mark) != std::string_view::npos) return std::string(word);
  return std::nullopt;
}

std::optional<std::string> installed_by() {
  std::optional<std::string> exe = remembered_executable();
  if (!exe) {
    auto current = current_exe();
    if (!current) return std::nullopt;
    exe = *current;
  }
  std::string path = canonical_path(*exe).value_or(*exe);
  return install_method_of(base::utf8_lossy(path));
}

bool is_install_leftover(std::string_view entry, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (entry.size() <= name.size() || !equal_ascii_case(entry.substr(0, name.size()), name)) continue;
    std::string_view rest = entry.substr(name.size());
    bool kind = false;
    for (std::string_view k : {".old-", ".new-", ".failed-"}) {
      if (rest.size() > k.size() && equal_ascii_case(rest.substr(0, k.size()), k)) {
        rest.remove_prefix(k.size());
        kind = true;
        break;
      }
    }
    if (!kind) continue;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-') continue;
    std::string_view hex = rest.substr(digits + 1);
    if (hex.size() == 32 && std::ranges::all_of(hex, is_hex)) return true;
  }
  return false;
}

std::expected<void, InstallFailure> install_files(const std::string& new_exe,
                                                  const std::string& installed_exe,
                                                  const std::string& expected_version,
                                                  const VersionOf& version_of) {
  const std::string folder = parent_dir(installed_exe);
  if (folder.empty()) return std::unexpected(failure("no folder"));
  auto lock = take_lock(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const std::string own = base_name(installed_exe);
  std::vector<std::string> names{own};
  for (std::string_view n : kProgramNames)
    if (n != own) names.emplace_back(n);
  remove_leftovers(folder, names);

  const std::string tag = std::to_string(current_pid()) + "-" + random_hex();
  std::vector<Entry> entries{{installed_exe, installed_exe + ".new-" + tag, std::nullopt}};
  if (auto f = stage_copy(new_exe, entries[0].staged)) return std::unexpected(std::move(*f));
  auto discard_staged = [&] {
    for (const Entry& e : entries) (void)::unlink(e.staged.c_str());
  };

  auto reported = version_of(entries[0].staged);
  if (!reported || *reported != expected_version) {
    discard_staged();
    return std::unexpected(InstallFailure{true, "the staged copy reports another version"});
  }

  // The other name of the program follows the swap when it is the same file as the target; a
  // symbolic link follows the target's name by itself and a separate copy is not ours to replace.
  struct stat target_st;
  const bool target_exists = ::stat(installed_exe.c_str(), &target_st) == 0;
  for (size_t i = 1; i < names.size() && target_exists; ++i) {
    const std::string sibling = folder + "/" + names[i];
    struct stat st;
    if (::lstat(sibling.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev != target_st.st_dev || st.st_ino != target_st.st_ino) continue;
    Entry e{sibling, sibling + ".new-" + tag, std::nullopt};
    if (::link(entries[0].staged.c_str(), e.staged.c_str()) != 0) {
      const int err = errno;
      discard_staged();
      return std::unexpected(failure(err));
    }
    entries.push_back(std::move(e));
  }

  for (Entry& e : entries) {
    struct stat st;
    if (::lstat(e.target.c_str(), &st) == 0) {
      const std::string old = e.target + ".old-" + tag;
      if (::link(e.target.c_str(), old.c_str()) != 0)
        return std::unexpected(roll_back(entries, tag, failure(errno)));
      e.old = old;
    }
    if (::rename(e.staged.c_str(), e.target.c_str()) != 0) {
      const int err = errno;
      if (e.old) (void)::unlink(e.old->c_str());
      return std::unexpected(roll_back(entries, tag, failure(err)));
    }
    e.swapped = true;
  }
  sync_folder(folder);
  for (const Entry& e : entries)
    if (e.old) (void)::unlink(e.old->c_str());
  return {};
}

}  // namespace zc::platform
