// A private folder for the targets that read their input from a file, as the system reads it: made
// once per process under TMPDIR and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zc::fuzz {

class Scratch {
 public:
  static const Scratch& get() {
    static const Scratch s;
    return s;
  }
  std::string path(std::string_view name) const { return (root_ / name).string(); }
  // Writes `bytes` to `name` inside the folder, making its parent folders.
  std::string write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path p = root_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // Empties the folder and makes it again.
  void reset() const {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zcfuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
  }
  std::filesystem::path root_;
};

}  // namespace zc::fuzz
