// JSON-RPC 2.0 messages: decoding one line into a message, encoding the four kinds, and
// the typed error value that carries a peer's (or our own) JSON-RPC error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qov::mcp {

// Standard codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
// MCP: resources/read of an unknown URI.
inline constexpr int64_t kResourceNotFound = -32002;

// A JSON-RPC error as it travels: code, message and the raw data (absent when empty).
// Carried as the typed payload of a base::Error: `As<JsonRpcError>(err)`. A handler that
// fails with such an error has it sent as is; any other error is sent as an internal
// error with the error's text.
struct JsonRpcError {
  int64_t code = kInternalError;
  std::string message;
  base::json::RawJson data;
  std::string Message() const { return message; }
};

base::Error NewJsonRpcError(int64_t code, std::string message, base::json::RawJson data = {});

// One decoded message. `id` is the raw id text (a number or a string), echoed back byte
// for byte in the answer.
struct Message {
  enum class Type { kRequest, kNotification, kResponse };
  Type type = Type::kNotification;
  base::json::RawJson id;
  std::string method;
  base::json::RawJson params;  // absent when the message has none
  base::json::RawJson result;  // responses: absent exactly when `error` is set
  bool has_error = false;
  JsonRpcError error;
};

// Why a line is not a message, and what to answer: the error and the id to answer with
// ("null" when the id cannot be known). `answer` is false when nothing may be answered
// (a malformed response).
struct DecodeFailure {
  JsonRpcError error;
  base::json::RawJson id = "null";
  bool answer = true;
};

// Decodes one line. Batches are refused: MCP no longer uses them.
std::expected<Message, DecodeFailure> DecodeMessage(std::string_view line);

std::string EncodeRequest(std::string_view id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);
std::string EncodeResult(std::string_view id, std::string_view result);
std::string EncodeError(std::string_view id, const JsonRpcError& error);

// A map key for a raw request id: numbers by value (1 and 1.0 match), strings by text.
std::string RequestIdKey(std::string_view raw_id);

// The JSON-RPC error to answer a failed handler with.
JsonRpcError ToJsonRpcError(const base::Error& err);

}  // namespace qov::mcp
