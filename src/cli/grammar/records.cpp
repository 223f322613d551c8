// The declarations of the records only the command line has, and the reading of a command's
// record from its given arguments.
#include <algorithm>
#include <vector>

#include "cli/grammar/fill.hpp"
#include "json/codec.hpp"

namespace zc::cli {

using P = json::Presence;
using E = json::Emit;

// The fields and the record are static because a reference to the record is returned and it refers
// to the field array.
const json::Record& declaration(json::Of<RunArgs>) {
  static constexpr json::Field fields[]{
      json::field<&RunArgs::bg>("bg", P::Default, E::True, "Come back once it started.")};
  static constexpr auto d = json::record<RunArgs>("RunArgs", fields);
  return d;
}

const json::Record& declaration(json::Of<ExecArgs>) {
  static constexpr json::Field fields[]{
      json::field<&ExecArgs::stdin>("stdin", P::Default, E::True, "Feed what is piped in to its stdin.")};
  static constexpr auto d = json::record<ExecArgs>("ExecArgs", fields);
  return d;
}

// The keys are `old` and `new`, the ids of the arguments in the command table, while the members
// are named differently. The two lists belong together by position: the first new text replaces
// the first old one.
const json::Record& declaration(json::Of<FileEditArgs>) {
  static constexpr json::Field fields[]{
      json::field<&FileEditArgs::old_texts>("old", P::Default, E::Always, "The texts to find, in order."),
      json::field<&FileEditArgs::new_texts>("new", P::Default, E::Always, "What replaces each, in order.")};
  static constexpr auto d = json::record<FileEditArgs>("FileEditArgs", fields);
  return d;
}

// `from` and `version` can be absent, which is distinct from an empty text; `force` is a plain
// switch.
const json::Record& declaration(json::Of<UpdateArgs>) {
  static constexpr json::Field fields[]{
      json::field<&UpdateArgs::from>("from", P::Optional, E::Some, "A binary to use."),
      json::field<&UpdateArgs::version>("version", P::Optional, E::Some, "At least this release."),
      json::field<&UpdateArgs::force>("force", P::Default, E::True, "Allow an older version.")};
  static constexpr auto d = json::record<UpdateArgs>("UpdateArgs", fields);
  return d;
}

const json::Record& declaration(json::Of<ConnectArgs>) {
  static constexpr json::Field fields[]{
      json::field<&ConnectArgs::session>("session", P::Optional, E::Some, "The session to reach.")};
  static constexpr auto d = json::record<ConnectArgs>("ConnectArgs", fields);
  return d;
}

const json::Record& declaration(json::Of<HoldArgs>) {
  static constexpr json::Field fields[]{
      json::field<&HoldArgs::socket>("socket", P::Required, E::Always, "The holder's socket.")};
  static constexpr auto d = json::record<HoldArgs>("HoldArgs", fields);
  return d;
}

}  // namespace zc::cli

namespace zc::cli::grammar {

// Adds `install` to what `machine add` reads into `api::MachineAddParams`. The command table hands
// this function to `fill` as its second template argument.
const json::Record& machine_add_own() {
  static constexpr json::Field fields[]{json::field<&api::MachineAddParams::install>(
      "install", json::Presence::Default, json::Emit::True, "Copy this zc there without asking.")};
  static constexpr json::Record d{"MachineAddParams", fields};
  return d;
}

// Reads `given` into `record` with every field's presence relaxed, so a key left out is no error
// at this point. The field keys are appended to `read`, which lets several records be read from
// the same arguments before `unread` checks the total.
std::optional<std::string> read_given(const json::Record& d, void* record, const json::Value& given,
                                      ReadKeys& read) {
  std::vector<json::Field> fields(d.fields.begin(), d.fields.end());
  for (auto& f : fields) {
    f.presence = json::Presence::Default;
    read.push_back(f.key);
  }
  json::Record lenient = d;
  // The copied record now refers to the local vector, so it must not be kept beyond this call; `d`
  // itself stays unchanged.
  lenient.fields = fields;
  return json::read_value(lenient, record, given);
}

// Names the first given key that no record read. With `from` and `version` in `read`, a given
// `force` yields the message about `force`. A value that is not an object yields none.
std::optional<std::string> unread(const json::Value& given, const ReadKeys& read) {
  if (const json::Object* o = given.get_object())
    for (const auto& [key, value] : *o)
      if (std::ranges::find(read, key) == read.end()) return "no field of the command takes `" + key + "`";
  return std::nullopt;
}

}  // namespace zc::cli::grammar
