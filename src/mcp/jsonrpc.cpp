#include "mcp/jsonrpc.h"

namespace qov::mcp {
namespace {

std::unexpected<DecodeFailure> refuse(int64_t code, std::string message,
                                      base::json::RawJson id = "null", bool answer = true) {
  return std::unexpected(
      DecodeFailure{JsonRpcError{code, std::move(message), {}}, std::move(id), answer});
}

bool validId(std::string_view id) {
  base::json::Kind k = base::json::KindOf(id);
  return k == base::json::Kind::kString || k == base::json::Kind::kNumber;
}

}  // namespace

base::Error NewJsonRpcError(int64_t code, std::string message, base::json::RawJson data) {
  return base::Error::Typed(JsonRpcError{code, std::move(message), std::move(data)});
}

std::expected<Message, DecodeFailure> DecodeMessage(std::string_view line) {
  line = base::json::Trim(line);
  // Only relayed or read here: whoever builds a value into a tree bounds its depth.
  if (base::Error err = base::json::ValidateAnyDepth(line))
    return refuse(kParseError, "Parse error: " + err.Message());
  base::json::Kind kind = base::json::KindOf(line);
  if (kind == base::json::Kind::kArray)
    return refuse(kInvalidRequest, "Invalid Request: batches are not supported");
  if (kind != base::json::Kind::kObject)
    return refuse(kInvalidRequest, "Invalid Request: not an object");

  std::optional<std::string_view> version, id, method, params, result, error;
  base::json::ForEachMember(line, [&](std::string_view key, std::string_view value) {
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
  base::json::RawJson answer_id =
      (id && validId(*id)) ? base::json::RawJson(*id) : base::json::RawJson("null");
  bool is_response = !method && (result || error);
  if (!version || base::json::AsString(*version) != "2.0")
    return refuse(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", answer_id,
                  !is_response);

  Message msg;
  if (method) {
    auto name = base::json::AsString(*method);
    if (!name)
      return refuse(kInvalidRequest, "Invalid Request: method must be a string", answer_id);
    msg.method = std::move(*name);
    if (params) {
      base::json::Kind pk = base::json::KindOf(*params);
      if (pk != base::json::Kind::kObject && pk != base::json::Kind::kArray &&
          pk != base::json::Kind::kNull)
        return refuse(kInvalidRequest, "Invalid Request: params must be an object", answer_id,
                      id.has_value());
      if (pk != base::json::Kind::kNull) msg.params = base::json::RawJson(*params);
    }
    if (id) {
      if (!validId(*id))
        return refuse(kInvalidRequest, "Invalid Request: id must be a string or a number");
      msg.type = Message::Type::kRequest;
      msg.id = base::json::RawJson(*id);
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
  msg.id = base::json::RawJson(*id);
  if (result) {
    msg.result = base::json::RawJson(*result);
    return msg;
  }
  msg.has_error = true;
  auto code = base::json::Member(*error, "code");
  auto message = base::json::Member(*error, "message");
  auto code_value = code ? base::json::AsInt(*code) : std::nullopt;
  auto message_value = message ? base::json::AsString(*message) : std::nullopt;
  if (base::json::KindOf(*error) != base::json::Kind::kObject || !code_value || !message_value)
    return refuse(kInvalidRequest, "malformed error response", "null", false);
  msg.error.code = *code_value;
  msg.error.message = std::move(*message_value);
  if (auto data = base::json::Member(*error, "data"))
    msg.error.data = base::json::RawJson(base::json::Trim(*data));
  return msg;
}

std::string EncodeRequest(std::string_view id, std::string_view method, std::string_view params) {
  base::json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id).Member("method", method);
  w.RawMemberIfSet("params", params);
  return w.EndObject().Take();
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  base::json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").Member("method", method);
  w.RawMemberIfSet("params", params);
  return w.EndObject().Take();
}

std::string EncodeResult(std::string_view id, std::string_view result) {
  base::json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id);
  w.RawMember("result", result.empty() ? std::string_view("{}") : result);
  return w.EndObject().Take();
}

std::string EncodeError(std::string_view id, const JsonRpcError& error) {
  base::json::Writer w;
  w.BeginObject().Member("jsonrpc", "2.0").RawMember("id", id.empty() ? "null" : id);
  w.Key("error").BeginObject().Key("code").Int(error.code).Member("message", error.message);
  w.RawMemberIfSet("data", error.data);
  w.EndObject();
  return w.EndObject().Take();
}

std::string RequestIdKey(std::string_view raw_id) {
  raw_id = base::json::Trim(raw_id);
  if (auto s = base::json::AsString(raw_id)) return "s" + *s;
  if (auto n = base::json::AsInt(raw_id)) return "n" + std::to_string(*n);
  return "r" + std::string(raw_id);
}

JsonRpcError ToJsonRpcError(const base::Error& err) {
  if (const JsonRpcError* rpc = base::As<JsonRpcError>(err)) return *rpc;
  return JsonRpcError{kInternalError, err.Message(), {}};
}

}  // namespace qov::mcp
