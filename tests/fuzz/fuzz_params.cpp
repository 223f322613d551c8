// Random JSON into every params reader and every state-file reader (and the status record): no crash, reading errors only
// as invalid_params, and whatever is read is written and read back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/types.hpp"
#include "runtime/persistence.hpp"
#include "runtime/terminal.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_params: %s\n", what);
    std::abort();
  }
}

// Reads `v` as R, turns the record back into JSON and reads that again. The comparison is between
// records, not JSON, so members the reader ignores or fills in cannot cause a false mismatch.
template <class R>
void params(const json::Value& v) {
  Result<R> r = api::from_params<R>(v);
  if (!r) {
    // Code, kind, hint and a non-empty message are all required, so changing the hint text in the
    // reader means changing it here too.
    check(r.error().code == kInvalidParamsCode && r.error().kind == "invalid_params" &&
              r.error().hint == "see `zc schema`" && !r.error().message.empty(),
          "a reading error that is not invalid_params");
    return;
  }
  // Chosen at compile time for records with an `at` member. Its parts are set as top-level members
  // of the JSON before rereading; `on` and `cwd` are added only when present, so an absent one
  // stays absent. A record with `on` but no `cwd` gets `path` and `on`.
  if constexpr (requires { r->at; }) {
    json::Value back = json::record_value(*r);
    back.set("path", r->at.path);
    if (r->at.on) back.set("on", *r->at.on);
    if (r->at.cwd) back.set("cwd", *r->at.cwd);
    auto again = api::from_params<R>(back);
    check(again && *again == *r, "a located record does not read back the same");
  } else {
    auto again = api::from_params<R>(json::record_value(*r));
    check(again && *again == *r, "a record does not read back the same");
  }
}

// One value is tried against every reader; a proper refusal counts as a pass, so the value need
// not suit any of them. A new params type is covered only once it is listed here.
void all_params(const json::Value& v) {
  params<api::Empty>(v);
  params<api::HelloParams>(v);
  params<api::TerminalParams>(v);
  params<api::KeepParams>(v);
  params<api::LabelParams>(v);
  params<api::ReadParams>(v);
  params<api::ListParams>(v);
  params<api::RunParams>(v);
  params<api::AttachParams>(v);
  params<api::SendParams>(v);
  params<api::KeysParams>(v);
  params<api::InterruptParams>(v);
  params<api::WaitParams>(v);
  params<api::PutParams>(v);
  params<api::ExecParams>(v);
  params<api::FileReadParams>(v);
  params<api::FileWriteParams>(v);
  params<api::FileEditParams>(v);
  params<api::DocGetParams>(v);
  params<api::DocSetParams>(v);
  params<api::SubscribeParams>(v);
  params<api::MachineAddParams>(v);
  params<api::MachineParams>(v);
  params<api::MachineRenameParams>(v);
  // This is a result, not params, so a refusal is simply skipped and its error is not held to
  // invalid_params.
  if (auto w = json::read_record_value<api::WaitResult>(v)) {
    auto again = json::read_record_value<api::WaitResult>(json::record_value(*w));
    check(again && *again == *w, "a wait result does not read back the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text that is not JSON skips only this block; the state-file readers below take the raw text
  // and still run.
  if (auto v = json::parse(text)) {
    all_params(*v);
    // Each member of an object also goes in on its own, to reach the nested records.
    if (const json::Object* o = v->get_object())
      for (const auto& [k, m] : *o) all_params(m);
  }
  // A refusal ends the check here; only an accepted registry has to survive being serialized and
  // parsed again.
  if (auto r = runtime::parse_registry(text)) {
    auto again = runtime::parse_registry(runtime::serialize_registry(*r));
    check(again && *again == *r, "a registry does not read back the same");
  }
  if (auto d = runtime::parse_docs(text)) {
    auto again = runtime::parse_docs(runtime::serialize_docs(*d));
    check(again && *again == *d, "documents do not read back the same");
  }
  if (auto st = json::read_file_record<vt::Status>(text)) {
    auto again = json::read_file_record<vt::Status>(json::write_compact(*st));
    check(again && *again == *st, "a status does not read back the same");
  }
  if (auto t = json::read_file_record<runtime::Terminal>(text)) {
    auto again = json::read_file_record<runtime::Terminal>(json::write_compact(*t));
    check(again && *again == *t, "a terminal does not read back the same");
    // What the file reader accepts, the value reader reads alike.
    auto v = json::parse(text);
    // This must come before `*v` is used: check aborts on failure, so the dereference below always
    // has a value.
    check(v.has_value(), "the file reader accepted text the parser refuses");
    auto by_value = json::read_record_value<runtime::Terminal>(*v);
    check(by_value && *by_value == *t, "the two readers disagree on a terminal");
  }
  return 0;
}
