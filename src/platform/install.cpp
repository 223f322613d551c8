#include "platform/install.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace zc::platform {

std::optional<std::string> install_method_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"/Cellar/", "homebrew"}, {"/nix/store/", "nix"}, {"/mise/installs/", "mise"}};
  for (auto [mark, word] : kMarks)
    if (path.find(mark) != std::string_view::npos) return std::string(word);
  return std::nullopt;
}

std::optional<std::string> installed_by() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto canon = std::filesystem::canonical(*exe, ec);
  std::string path = ec ? *exe : canon.string();
  return install_method_of(base::utf8_lossy(path));
}

}  // namespace zc::platform
