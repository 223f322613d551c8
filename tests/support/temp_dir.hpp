// A private temporary folder for one test, removed with everything in it afterwards, and the few
// file helpers tests share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "support/test_roots.hpp"

namespace zc::test {

// The folder must exist already: a stream that fails to open throws nothing and writes nothing.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as "", the same as an empty one; TempDir::exists tells the two apart.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it chose over the six X's, so it needs a writable string.
    std::string tmpl = "/tmp/zc-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    note_test_root(path_);
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (and the folders above it) with the given content.
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    write_file(*this / rel, content);
  }
  std::string read(const std::string& rel) const { return read_file(*this / rel); }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat looks at a link itself, so a dangling symlink counts as existing.
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  unsigned mode(const std::string& rel) const {
    struct stat st;
    // No real mode equals this, since those are masked to at most 07777.
    if (::lstat((*this / rel).c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
  }
  // Names directly inside the folder, sorted.
  std::string listing(const std::string& rel = "") const {
    // directory_iterator promises no order; the set sorts, so files b and a list as "a b".
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(rel.empty() ? path_ : *this / rel))
      names.insert(e.path().filename().string());
    std::string out;
    for (auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

 private:
  std::string path_;
};

}  // namespace zc::test
