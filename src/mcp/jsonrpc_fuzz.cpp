// JSON-RPC decoding of one line from a peer: any bytes decode or fail with an answer to
// give, never crash; a decoded message, encoded again, decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace mcp = qov::mcp;
namespace json = qov::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = mcp::DecodeMessage(line);
  if (!decoded) {
    // What is answered must itself be a valid message.
    if (decoded.error().answer) {
      std::string answer = mcp::EncodeError(decoded.error().id, decoded.error().error);
      QOV_CHECK(!json::ValidateAnyDepth(answer), "an error answer must be valid JSON");
      if (decoded.error().id != "null")
        QOV_CHECK(mcp::DecodeMessage(answer).has_value(), "an error answer must decode");
    }
    return 0;
  }
  const mcp::Message& m = *decoded;
  std::string again;
  switch (m.type) {
    case mcp::Message::Type::kRequest:
      again = mcp::EncodeRequest(m.id, m.method, m.params);
      (void)mcp::RequestIdKey(m.id);
      break;
    case mcp::Message::Type::kNotification:
      again = mcp::EncodeNotification(m.method, m.params);
      break;
    case mcp::Message::Type::kResponse:
      again = m.has_error ? mcp::EncodeError(m.id, m.error) : mcp::EncodeResult(m.id, m.result);
      break;
  }
  auto round = mcp::DecodeMessage(again);
  QOV_CHECK(round.has_value(), "an encoded message must decode");
  QOV_CHECK(round->type == m.type && round->method == m.method && round->id == m.id &&
                round->has_error == m.has_error,
            "an encoded message must decode to the same message");
  QOV_CHECK(json::Trim(round->params) == json::Trim(m.params) &&
                json::Trim(round->result) == json::Trim(m.result),
            "params and result must be relayed unchanged");
  return 0;
}
