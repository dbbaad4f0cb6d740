// JSON-RPC 2.0 messages of the client service.

#include "mcp/protocol/protocol.h"

namespace tvl::mcp::protocol {

namespace {
// Builds the outgoing JSON-RPC shapes on one shared envelope and sorts parsed incoming messages
// into the kinds of Incoming. The builders take ids, params and results by value and move them
// into the message. In the other direction, classify decides by which members are present and of
// what type.
json::Value head() {
  json::Value v = json::Value::object();
  v.add("jsonrpc", "2.0");
  return v;
}
}  // namespace

bool supported_version(std::string_view version) {
  for (auto known : kSupportedVersions)
    if (known == version) return true;
  return false;
}

json::Value make_request(std::uint64_t id, std::string_view method, json::Value params) {
  json::Value v = head();
  v.add("id", id);
  v.add("method", std::string(method));
  // Null stands for "no params": the member is left out, since JSON-RPC allows only an object or
  // array there.
  if (!params.is_null()) v.add("params", std::move(params));
  return v;
}

json::Value make_notification(std::string_view method, json::Value params) {
  json::Value v = head();
  v.add("method", std::string(method));
  if (!params.is_null()) v.add("params", std::move(params));
  return v;
}

json::Value make_result(json::Value id, json::Value result) {
  json::Value v = head();
  v.add("id", std::move(id));
  v.add("result", std::move(result));
  return v;
}

json::Value make_error(json::Value id, std::int64_t code, std::string_view message) {
  json::Value v = head();
  v.add("id", std::move(id));
  json::Value e = json::Value::object();
  e.add("code", code);
  e.add("message", std::string(message));
  v.add("error", std::move(e));
  return v;
}

// The kind is set last, so every early return leaves Invalid. Other fields may be filled by then:
// a method "x" with a null id gives Invalid with method "x", so check kind first.
Incoming classify(json::Value message) {
  Incoming in;
  if (!message.is_object()) return in;
  const json::Value* version = message.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") return in;
  const json::Value* id = message.find("id");
  const bool id_ok = id && (id->is_string() || id->type() == json::Type::Unsigned || id->type() == json::Type::Signed);
  if (const json::Value* method = message.find("method")) {
    if (!method->is_string()) return in;
    in.method = method->as_string();
    if (json::Value* params = message.find("params")) in.payload = std::move(*params);
    if (!id) {
      in.kind = Incoming::Kind::Notification;
      return in;
    }
    if (!id_ok) return in;
    in.id = *id;
    in.kind = Incoming::Kind::Request;
    return in;
  }
  // A null id passes here only for the sake of errors, which JSON-RPC sends when the request's id
  // could not be read; a result needs a real one.
  if (!id_ok && !(id && id->is_null())) return in;
  if (id) in.id = *id;
  if (json::Value* result = message.find("result")) {
    if (!id_ok) return in;
    in.payload = std::move(*result);
    in.kind = Incoming::Kind::Result;
    return in;
  }
  if (json::Value* error = message.find("error")) {
    if (!error->is_object()) return in;
    in.payload = std::move(*error);
    in.kind = Incoming::Kind::Error;
  }
  return in;
}

}  // namespace tvl::mcp::protocol
