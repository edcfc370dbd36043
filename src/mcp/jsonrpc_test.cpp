#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace qov::mcp {
namespace {

TEST(DecodeMessage, Kinds) {
  auto req =
      DecodeMessage(R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, Message::Type::kRequest);
  EXPECT_EQ(req->id, R"("a-1")");
  EXPECT_EQ(req->params, R"({"name":"x"})");

  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, Message::Type::kNotification);
  EXPECT_TRUE(note->params.empty());

  auto res = DecodeMessage(R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->type, Message::Type::kResponse);
  EXPECT_EQ(res->result, R"({"ok":true})");

  auto err = DecodeMessage(
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope","data":{"x":1}}})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->has_error);
  EXPECT_EQ(err->error.code, -32601);
  EXPECT_EQ(err->error.message, "nope");
  EXPECT_EQ(err->error.data, R"({"x":1})");
}

TEST(DecodeMessage, MalformedLinesGetTheStandardAnswer) {
  struct Case {
    const char* line;
    int64_t code;
    const char* id;
    bool answer;
  };
  const Case cases[] = {
      {"garbage", kParseError, "null", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"x")", kParseError, "null", true},  // truncated
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError, "null", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, "null", true},  // batch
      {R"("just a string")", kInvalidRequest, "null", true},
      {R"({"id":1,"method":"ping"})", kInvalidRequest, "1", true},  // no jsonrpc
      {R"({"jsonrpc":"1.0","id":"q","method":"ping"})", kInvalidRequest, "\"q\"", true},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest, "1", true},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "null", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":3})", kInvalidRequest, "1", true},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, "1", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", kInvalidRequest,
       "null", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})", kInvalidRequest, "null", false},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().error.code, c.code) << c.line;
    EXPECT_EQ(m.error().id, c.id) << c.line;
    EXPECT_EQ(m.error().answer, c.answer) << c.line;
  }
}

TEST(EncodeMessage, RoundTrips) {
  EXPECT_EQ(EncodeRequest("3", "ping", ""), R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(EncodeNotification("n", R"({"a":1})"),
            R"({"jsonrpc":"2.0","method":"n","params":{"a":1}})");
  EXPECT_EQ(EncodeResult(R"("x")", ""), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(
      EncodeError("1", {-32602, "bad", R"({"qov_server":"gh"})"}),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad","data":{"qov_server":"gh"}}})");
}

TEST(ToJsonRpcError, KeepsTypedErrorsThroughWraps) {
  base::Error typed = NewJsonRpcError(-32002, "Resource not found", R"({"uri":"x"})");
  JsonRpcError e = ToJsonRpcError(base::Wrap(typed, "reading"));
  EXPECT_EQ(e.code, -32002);
  EXPECT_EQ(e.message, "Resource not found");
  EXPECT_EQ(e.data, R"({"uri":"x"})");
  JsonRpcError plain = ToJsonRpcError(base::Error::New("boom"));
  EXPECT_EQ(plain.code, kInternalError);
  EXPECT_EQ(plain.message, "boom");
}

}  // namespace
}  // namespace qov::mcp
