#include "mcp/jsonrpc.h"

namespace qov::mcp {
namespace {

std::unexpected<DecodeFailure> refuse(int64_t code, std::string message, RawJson id = "null",
                                      bool answer = true) {
  return std::unexpected(
      DecodeFailure{JsonRpcError{code, std::move(message), {}}, std::move(id), answer});
}

bool validId(std::string_view id) {
  json::Kind k = json::KindOf(id);
  return k == json::Kind::kString || k == json::Kind::kNumber;
}

}  // namespace

base::Error NewJsonRpcError(int64_t code, std::string message, RawJson data) {
  return base::Error::Typed(JsonRpcError{code, std::move(message), std::move(data)});
}

std::expected<Message, DecodeFailure> DecodeMessage(std::string_view line) {
  line = json::Trim(line);
  // Only relayed or read here: whoever builds a value into a tree bounds its depth.
  if (base::Error err = json::ValidateAnyDepth(line))
    return refuse(kParseError, "Parse error: " + err.Message());
  json::Kind kind = json::KindOf(line);
  if (kind == json::Kind::kArray)
    return refuse(kInvalidRequest, "Invalid Request: batches are not supported");
  if (kind != json::Kind::kObject) return refuse(kInvalidRequest, "Invalid Request: not an object");

  std::optional<std::string_view> version, id, method, params, result, error;
  json::ForEachMember(line, [&](std::string_view key, std::string_view value) {
    if (key == "jsonrpc")
      version = value;
    else if (key == "id")
      id = value;
    else if (key == "method")
      method = value;
    else if (key == "params")
      params = value;
    else if (key == "result")
      result = value;
    else if (key == "error")
      error = value;
    return true;
  });
  RawJson answer_id = (id && validId(*id)) ? RawJson(*id) : RawJson("null");
  bool is_response = !method && (result || error);
  if (!version || json::AsString(*version) != "2.0")
    return refuse(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", answer_id,
                  !is_response);

  Message msg;
  if (method) {
    auto name = json::AsString(*method);
    if (!name)
      return refuse(kInvalidRequest, "Invalid Request: method must be a string", answer_id);
    msg.method = std::move(*name);
    if (params) {
      json::Kind pk = json::KindOf(*params);
      if (pk != json::Kind::kObject && pk != json::Kind::kArray && pk != json::Kind::kNull)
        return refuse(kInvalidRequest, "Invalid Request: params must be an object", answer_id,
                      id.has_value());
      if (pk != json::Kind::kNull) msg.params = RawJson(*params);
    }
    if (id) {
      if (!validId(*id))
        return refuse(kInvalidRequest, "Invalid Request: id must be a string or a number");
      msg.type = Message::Type::kRequest;
      msg.id = RawJson(*id);
    } else {
      msg.type = Message::Type::kNotification;
    }
    return msg;
  }
  if (!is_response)
    return refuse(kInvalidRequest, "Invalid Request: no method", answer_id, id.has_value());
  // A response. Nothing can be answered to a malformed one; the caller drops it.
  if (!id || !validId(*id) || (result && error))
    return refuse(kInvalidRequest, "malformed response", "null", false);
  msg.type = Message::Type::kResponse;
  msg.id = RawJson(*id);
  if (result) {
    msg.result = RawJson(*result);
    return msg;
  }
  msg.has_error = true;
  auto code = json::Member(*error, "code");
  auto message = json::Member(*error, "message");
  auto code_value = code ? json::AsInt(*code) : std::nullopt;
  auto message_value = message ? json::AsString(*message) : std::nullopt;
  if (json::KindOf(*error) != json::Kind::kObject || !code_value || !message_value)
    return refuse(kInvalidRequest, "malformed error response", "null", false);
  msg.error.code = *code_value;
  msg.error.message = std::move(*message_value);
  if (auto data = json::Member(*error, "data")) msg.error.data = RawJson(json::Trim(*data));
  return msg;
}

std::string EncodeRequest(std::string_view id, std::string_view method, std::string_view params) {
  json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id).Member("method", method);
  w.RawMemberIfSet("params", params);
  return w.EndObject().Take();
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").Member("method", method);
  w.RawMemberIfSet("params", params);
  return w.EndObject().Take();
}

std::string EncodeResult(std::string_view id, std::string_view result) {
  json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id);
  w.RawMember("result", result.empty() ? std::string_view("{}") : result);
  return w.EndObject().Take();
}

std::string EncodeError(std::string_view id, const JsonRpcError& error) {
  json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id.empty() ? "null" : id);
  w.Key("error").BeginObject().Key("code").Int(error.code).Member("message", error.message);
  w.RawMemberIfSet("data", error.data);
  w.EndObject();
  return w.EndObject().Take();
}

std::string RequestIdKey(std::string_view raw_id) {
  raw_id = json::Trim(raw_id);
  if (auto s = json::AsString(raw_id)) return "s" + *s;
  if (auto n = json::AsInt(raw_id)) return "n" + std::to_string(*n);
  return "r" + std::string(raw_id);
}

JsonRpcError ToJsonRpcError(const base::Error& err) {
  if (const JsonRpcError* rpc = base::As<JsonRpcError>(err)) return *rpc;
  return JsonRpcError{kInternalError, err.Message(), {}};
}

}  // namespace qov::mcp
