#include "run/tags.hpp"

#include "base/address.hpp"
#include "base/config.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

namespace {

bool is_zc(std::string_view rest) {
  return rest.size() >= 2 && (rest[0] == 'z' || rest[0] == 'Z') && (rest[1] == 'c' || rest[1] == 'C');
}

}  // namespace

std::string clean_tagged_text(std::string_view text) {
  // Controls go first, so none can split a tag the escape below would otherwise have caught
  // ("<\x07/zc>" must not come out as a closing tag).
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF stays
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    plain.push_back(static_cast<char>(c));
  }
  std::string out;
  out.reserve(plain.size());
  const std::string_view p = plain;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '<') {
      const std::string_view rest = p.substr(i + 1);
      if (is_zc(rest)) {
        out += "<\\";
        continue;
      }
      if (!rest.empty() && rest[0] == '/' && is_zc(rest.substr(1))) {
        out += "<\\/";
        ++i;
        continue;
      }
    }
    out.push_back(p[i]);
  }
  return out;
}

std::string clean_from(std::string_view from) {
  std::string out = clean_tagged_text(from);
  std::erase_if(out, [](char c) { return c == '"' || c == '<' || c == '>'; });
  return out;
}

std::string plain_tag(std::string_view from, std::string_view text) {
  return "<zc from=\"" + clean_from(from) + "\">" + clean_tagged_text(text) + "</zc>";
}

std::string reach_tag(std::string_view from, std::string_view sender, std::string_view text) {
  return "<zc from=\"" + clean_from(from) + "\" reach=\"zc send " + clean_from(sender) +
         " when done or stuck\">" + clean_tagged_text(text) + "</zc>";
}

std::string tag_message(runtime::Runtime& rt, const std::optional<std::string>& caller, uint32_t target,
                        std::string text, bool reach) {
  if (!base::config::notes_enabled(rt.paths.config_file)) return text;
  auto s = rt.lock();
  const auto& terminals = s->registry.terminals;
  auto t = terminals.find(target);
  const bool target_reported = t != terminals.end() && t->second.reported;
  if (!caller) return text;
  if (caller->find('/') != std::string::npos) return target_reported ? plain_tag(*caller, text) : text;
  auto cid = base::parse_address(*caller);
  if (!cid || *cid == target) return text;
  auto c = terminals.find(*cid);
  if (c == terminals.end() || !c->second.reported || !target_reported) return text;
  const runtime::Terminal& from = c->second;
  std::string who = from.address;
  if (from.name)
    who += " " + *from.name;
  else if (from.template_name)
    who += " " + *from.template_name;
  return reach ? reach_tag(who, from.address, text) : plain_tag(who, text);
}

}  // namespace zc::run
