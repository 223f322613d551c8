// How the table's rows fill their records: a command's record is read by its declaration from the
// values given for its arguments, whose ids are the record's keys. Only the table includes this.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace zc::cli::grammar {

// The keys of the records a fill has read so far.
using ReadKeys = std::vector<std::string_view>;

// Reads the fields of `d` that `given` holds into `record`, adding its keys to `read`; the others
// keep their defaults, as the grammar has already refused a command line without its required
// arguments.
std::optional<std::string> read_given(const json::Record& d, void* record, const json::Value& given,
                                      ReadKeys& read);
// An argument no record read takes: a grammar id that is not its record's key would otherwise be
// dropped without a word.
std::optional<std::string> unread(const json::Value& given, const ReadKeys& read);

template <class V, class R>
inline constexpr bool kHolds = false;
template <class... T, class R>
inline constexpr bool kHolds<std::variant<T...>, R> = (std::is_same_v<T, R> || ...);

// A fresh record of type R in the command's payload, inside the nested command's variant when it
// is one of a nested command's records.
template <class R>
R& place(Args& args) {
  if constexpr (kHolds<Args, R>) {
    return args.emplace<R>();
  } else if constexpr (kHolds<FileCommand, R>) {
    return args.emplace<FileCommand>().emplace<R>();
  } else {
    static_assert(kHolds<MachineCommand, R>);
    return args.emplace<MachineCommand>().emplace<R>();
  }
}

// The API record a client record wraps first, then the record's own fields and its location.
template <class R>
std::optional<std::string> read_record(R& r, const json::Value& given, ReadKeys& read) {
  if constexpr (requires { r.params; })
    if (auto e = read_record(r.params, given, read)) return e;
  if constexpr (json::Declared<R>)
    if (auto e = read_given(json::record_of<R>(), &r, given, read)) return e;
  if constexpr (requires { requires std::same_as<decltype(R::at), api::FileAt>; })
    if (auto e = read_given(json::record_of<api::FileAt>(), &r.at, given, read)) return e;
  return std::nullopt;
}

// The row's fill for a record of type R. `Own`: the fields of an API record that only the command
// line sets, never in JSON.
template <class R, auto Own = nullptr>
std::optional<std::string> fill(const json::Value& given, CliCommand& out) {
  R& r = place<R>(out.args);
  ReadKeys read;
  if (auto e = read_record(r, given, read)) return e;
  if constexpr (!std::is_null_pointer_v<decltype(Own)>)
    if (auto e = read_given(Own(), &r, given, read)) return e;
  return unread(given, read);
}

// The row's fill for a nested command that is a word of a choice.
template <auto Word>
std::optional<std::string> fill_word(const json::Value& given, CliCommand& out) {
  out.args.emplace<decltype(Word)>(Word);
  return unread(given, {});
}

// The fields of `machine add` that only the command line sets.
const json::Record& machine_add_own();

}  // namespace zc::cli::grammar
