/*
 * Decides whether a text typed into a terminal gets a sender tag, and builds that tag. tag_message
 * looks up both ends in the registry under the state lock, then hands the sender's label and the
 * text to plain_tag or reach_tag, which clean them while building. Untagged text goes back exactly
 * as it came.
 */
#include "run/tags.hpp"

#include "base/address.hpp"
#include "settings/config.hpp"
#include "runtime/runtime.hpp"

namespace zc::run {

std::string clean_from(std::string_view from) {
  std::string out = clean_tagged_text(from);
  // The label sits inside a double-quoted attribute, so a left-over quote or angle bracket could
  // end it early.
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
  if (!settings::config::notes_enabled(rt.paths.config_file)) return text;
  auto s = rt.lock();
  const auto& terminals = s->registry.terminals;
  auto t = terminals.find(target);
  const bool target_reported = t != terminals.end() && t->second.reported;
  if (!caller) return text;
  // A caller with a slash is not looked up here and gets the plain tag even when `reach` is set.
  if (caller->find('/') != std::string::npos) return target_reported ? plain_tag(*caller, text) : text;
  auto cid = base::parse_address(*caller);
  if (!cid || *cid == target) return text;
  auto c = terminals.find(*cid);
  if (c == terminals.end() || !c->second.reported || !target_reported) return text;
  const runtime::Terminal& from = c->second;
  std::string who = from.address;
  // The template name serves only when there is no name; the reach command takes the bare address
  // without either.
  if (from.name)
    who += " " + *from.name;
  else if (from.template_name)
    who += " " + *from.template_name;
  return reach ? reach_tag(who, from.address, text) : plain_tag(who, text);
}

}  // namespace zc::run
