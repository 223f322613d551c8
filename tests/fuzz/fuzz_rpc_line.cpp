// Request lines as a core takes them, up to the handler: lines split as the connection splits
// them, each parsed, its envelope checked, routed by the machine it names and its params read by
// the reader of its method's row. Every line gets the reply JSON-RPC asks for (none without an
// id), one line of JSON carrying the request's id, and every refusal has the code of its kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/response.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "server/connection.hpp"
#include "server/dispatch.hpp"
#include "server/routing.hpp"

namespace {

using namespace zc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_rpc_line: %s\n", what);
  std::abort();
}

// The params reader of a row is the one whose record the row declares.
using ReadParams = std::optional<RpcError> (*)(const json::Value&);
struct Reader {
  const json::Record& (*record)();
  ReadParams read;
};

template <class P>
std::optional<RpcError> read_as(const json::Value& v) {
  auto r = api::from_params<P>(v);
  if (r) return std::nullopt;
  return std::move(r.error());
}

template <class... P>
std::vector<Reader> readers() {
  return {Reader{&json::record_of<P>, &read_as<P>}...};
}

// Each row of the method table with its reader; a row whose record has none here stops the target,
// so a new method is never left out.
const std::map<std::string_view, ReadParams>& row_readers() {
  static const std::map<std::string_view, ReadParams> rows = [] {
    const auto known =
        readers<api::Empty, api::HelloParams, api::TerminalParams, api::KeepParams, api::LabelParams, api::ReadParams,
                api::ListParams, api::RunParams, api::AttachParams, api::SendParams, api::KeysParams,
                api::InterruptParams, api::WaitParams, api::PutParams, api::ExecParams, api::FileReadParams,
                api::FileWriteParams, api::FileEditParams, api::DocGetParams, api::DocSetParams,
                api::SubscribeParams, api::MachineAddParams, api::MachineParams, api::MachineRenameParams>();
    std::map<std::string_view, ReadParams> out;
    for (const api::Method& m : server::method_table()) {
      ReadParams found = nullptr;
      for (const Reader& r : known)
        if (r.record == m.params) found = r.read;
      if (!found) {
        std::fprintf(stderr, "fuzz_rpc_line: no params reader for %.*s\n", int(m.name.size()), m.name.data());
        std::abort();
      }
      out.emplace(m.name, found);
    }
    return out;
  }();
  return rows;
}

// What this core knows of other machines, for the routing.
struct Known {
  api::CoreInfo me{"c0ffee", "desk"};
  std::vector<api::Machine> machines{api::Machine{"box", "ops@box", false, false, std::nullopt, "b0b", "box", "0.1"},
                                     api::Machine{"jump", "ssh jump zc connect", true, false, "w", "1d", "jump", "0.1"}};
  std::map<std::string, api::Peer> peers{{"feed", api::Peer{"laptop", "desk", {}}}};
};

// The outcome of one request line, the handler not run: nothing when it passes every check before
// the handler, else the refusal.
std::optional<RpcError> before_handler(const Known& k, const std::string& method, json::Value params, bool from_peer) {
  if (from_peer) server::adjust_peer_request("feed", &k.peers.at("feed"), false, params);
  auto route = server::choose_route(k.me, k.machines, k.peers, method, params);
  if (!route) {
    check(!route.error().kind.empty() && !route.error().message.empty(), "a routing refusal without a kind or text");
    return std::move(route.error());
  }
  if (route->kind != server::Route::Kind::Here) return std::nullopt;  // read again by the other core
  const auto& rows = row_readers();
  auto row = rows.find(method);
  if (row == rows.end()) {
    check(server::find_method(method) == nullptr, "a row the table finds and the readers do not");
    return api::unknown_method(method);
  }
  auto refused = row->second(params);
  if (refused)
    check(refused->code == kInvalidParamsCode && refused->kind == "invalid_params" && !refused->message.empty(),
          "a params refusal that is not invalid_params");
  return refused;
}

void one_line(const Known& k, std::string_view line, bool from_peer) {
  std::optional<json::Value> reply;
  auto parsed = json::parse(line);
  if (!parsed) {
    const json::ParseError& e = parsed.error();
    check(e.line > 0 && !e.message.empty(), "a parse error without its place");
    reply = api::response(json::Value(),
                          fail(RpcError::invalid(kParseErrorCode, "parse_error", e.line > 0 ? e.text() : e.message)));
  } else {
    const json::Value* id = parsed->is_object() ? parsed->find("id") : nullptr;
    const json::Value* method = parsed->is_object() ? parsed->find("method") : nullptr;
    if (!method || !method->is_string()) {
      reply = api::response(id ? *id : json::Value(),
                            fail(RpcError::invalid(kInvalidRequestCode, "invalid_request", "missing method")));
    } else {
      const json::Value* p = parsed->find("params");
      auto refused = before_handler(k, method->as_string(), p ? *p : json::Value(), from_peer);
      if (id) reply = api::response(*id, refused ? Result<json::Value>(fail(std::move(*refused))) : json::Value::object());
    }
    if (reply) {
      const json::Value* back = reply->find("id");
      check(back && (id ? *back == *id : back->is_null()), "a reply that does not carry the request's id");
    }
  }
  if (!reply) return;
  const std::string text = json::write(*reply);
  check(text.find('\n') == std::string::npos, "a reply of more than one line");
  check(base::is_valid_utf8(text), "a reply that is not UTF-8");
  auto again = json::parse(text);
  check(again && *again == *reply, "a reply that does not read back");
  const json::Value* version = again->find("jsonrpc");
  check(version && version->is_string() && version->as_string() == "2.0", "a reply that is not JSON-RPC 2.0");
  check((again->find("result") != nullptr) != (again->find("error") != nullptr), "a reply with both or neither");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Known known;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte says whether a core that dialled in sends these; the rest is what it sends.
  const bool from_peer = size > 0 && (data[0] & 1);
  std::string_view rest = size > 0 ? in.substr(1) : in;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line that is not UTF-8 or over the limit ends the connection without a reply.
    if (line.size() > server::kMaxLineBytes || !base::is_valid_utf8(line)) break;
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    one_line(known, line, from_peer);
  }
  return 0;
}
