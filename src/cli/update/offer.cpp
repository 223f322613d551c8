/*
 * Decides whether a failed attempt to add a machine turns into an install there, puts the question
 * to the person when that is needed, and runs the install through a function the caller passes in.
 * The error kind is tested first, then whether a question can be asked, then the answer; with
 * `install` set the question is skipped altogether. Console and installer are both parameters, so
 * the decision itself touches neither descriptors nor the network.
 */
#include "cli/update/offer.hpp"

#include <cctype>

#include "cli/update/install.hpp"
#include "cli/update/version.hpp"
#include "platform/console.hpp"
#include "platform/stdio.hpp"

namespace zc::cli::update {

OfferConsole process_console() {
  OfferConsole c;
  c.terminals = platform::is_terminal(0) && platform::is_terminal(2);
  c.write_err = [](std::string_view text) { (void)platform::write_fd_all(2, text); };
  // Reads one byte at a time so that input after the line break stays unread in the descriptor.
  // Text cut short by the end of input still counts as a line; an end with no text gives none,
  // which the caller tells apart from an empty line.
  c.read_line = []() -> Result<std::optional<std::string>> {
    std::string line;
    char ch = 0;
    for (;;) {
      auto n = platform::read_fd_some(0, &ch, 1);
      if (!n) return fail(RpcError::internal(n.error().message()));
      if (*n == 0) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      if (ch == '\n') return std::optional<std::string>(std::move(line));
      line.push_back(ch);
    }
  };
  return c;
}

Result<std::optional<std::string>> offer_install(const RpcError& add_error, const machines::Transport& reach,
                                                 const std::optional<std::string>& session, bool install,
                                                 OfferConsole& console, const Installer& installer) {
  const bool missing = add_error.kind == "zc_missing";
  if (!missing && add_error.kind != "incompatible") return std::optional<std::string>();
  if (!install && !console.terminals) return std::optional<std::string>();
  if (!install) {
    std::string version = current_version_text();
    if (version.starts_with("zc ")) version.erase(0, 3);
    console.write_err(reach.target + " " + (missing ? "has no zc" : "has an zc too old to talk to") +
                      ". Copy this zc (" + version + ") there? [Y/n] ");
    auto answer = console.read_line();
    if (!answer) return fail(std::move(answer.error()));
    // The end of input is a no: the answer copies a program onto another machine.
    if (!*answer) return std::optional<std::string>();
    std::string word = trimmed_output(**answer);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a word starting with "n" declines. A bare line break gives an empty word and goes
    // ahead, as the capital Y in the prompt says.
    if (word.starts_with("n")) return std::optional<std::string>();
  }
  auto installed = installer(reach, session);
  if (!installed) return fail(std::move(installed.error()));
  console.write_err(reach.target + " now has " + *installed + "\n");
  return std::optional<std::string>(std::move(*installed));
}

}  // namespace zc::cli::update
