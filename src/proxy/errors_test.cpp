#include "proxy/errors.h"

#include <gtest/gtest.h>

#include "admission/admission.h"
#include "base/context.h"
#include "lifecycle/session.h"
#include "mcp/jsonrpc.h"

namespace qov::proxy {
namespace {

using lifecycle::HealthSnapshot;
using lifecycle::Surface;

const mcp::JsonRpcError& Rpc(const base::Error& err) {
  const auto* rpc = base::As<mcp::JsonRpcError>(err);
  if (!rpc) {
    ADD_FAILURE() << "not a JSON-RPC error: " << err.Message();
    static const mcp::JsonRpcError kNone;
    return kNone;
  }
  return *rpc;
}

TEST(ErrorShapes, UnknownServer) {
  base::Error err = unknownServerError(base::Context::Background(), "git\"hub");
  EXPECT_EQ(err.Message(), R"(server "git\"hub": unknown server alias)");
  EXPECT_TRUE(base::Is(err, kErrUnknownServer));
  EXPECT_FALSE(base::Is(err, lifecycle::kErrServerUnavailable));
}

TEST(ErrorShapes, UnavailableTextsNameTheReasonOrUnknown) {
  HealthSnapshot stopped;
  stopped.reason = "init_timeout";
  HealthSnapshot empty_reason;
  struct Case {
    std::optional<HealthSnapshot> snapshot;
    std::string error_text;
    std::string golden;
  } cases[] = {
      {stopped, R"(server "fs" is unavailable: init_timeout: server unavailable)",
       R"({"content":[{"type":"text","text":"Server 'fs' is unavailable: init_timeout"}],"isError":true,"_meta":{"qov_server":"fs","qov_error_kind":"server_unavailable"}})"},
      {std::nullopt, R"(server "fs" is unavailable: unknown: server unavailable)",
       R"({"content":[{"type":"text","text":"Server 'fs' is unavailable: unknown"}],"isError":true,"_meta":{"qov_server":"fs","qov_error_kind":"server_unavailable"}})"},
      {empty_reason, R"(server "fs" is unavailable: unknown: server unavailable)",
       R"({"content":[{"type":"text","text":"Server 'fs' is unavailable: unknown"}],"isError":true,"_meta":{"qov_server":"fs","qov_error_kind":"server_unavailable"}})"},
  };
  for (const auto& c : cases) {
    base::Error err = unavailableError("fs", c.snapshot);
    EXPECT_EQ(err.Message(), c.error_text);
    EXPECT_TRUE(base::Is(err, kErrUnavailable));
    EXPECT_FALSE(base::Is(err, lifecycle::kErrServerUnavailable));
    EXPECT_EQ(unavailableErrorResult("fs", c.snapshot).Encode(), c.golden);
  }
}

TEST(ErrorShapes, DownstreamJsonRpcErrorKeepsCodeAndMessage) {
  struct Case {
    base::json::RawJson data;
    std::string golden_data;
  } cases[] = {
      {"", R"({"qov_original_data":null,"qov_server":"memory"})"},
      {R"( {"detail":[1,2]} )", R"({"qov_original_data":{"detail":[1,2]},"qov_server":"memory"})"},
      {"not json {", R"({"qov_original_data":"not json {","qov_server":"memory"})"},
      {"null", R"({"qov_original_data":null,"qov_server":"memory"})"},
  };
  for (const auto& c : cases) {
    base::Error downstream = base::Wrap(mcp::NewJsonRpcError(-32001, "boom", c.data), "calling");
    base::Error err = attributeDownstreamError("memory", downstream);
    EXPECT_EQ(Rpc(err).code, -32001);
    EXPECT_EQ(Rpc(err).message, "boom");
    EXPECT_EQ(Rpc(err).data, c.golden_data);
    EXPECT_EQ(mcp::EncodeError("7", Rpc(err)),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"boom","data":)" +
                  c.golden_data + "}}");

    auto call = attributeCallResult("memory", base::Fail(downstream));
    ASSERT_FALSE(call);
    EXPECT_EQ(Rpc(call.error()).data, c.golden_data);
  }
  // Other errors pass unchanged.
  base::Error plain = base::Error::New("connection closed");
  EXPECT_TRUE(attributeDownstreamError("memory", plain).SameAs(plain));
  EXPECT_TRUE(attributeCallResult("memory", base::Fail(plain)).error().SameAs(plain));
  EXPECT_FALSE(attributeDownstreamError("memory", {}));
}

TEST(ErrorShapes, ContendedAdmission) {
  auto ctx = base::Context::Background();
  base::Error refused = base::Wrap(admission::kErrNotAdmitted, "waiting");
  const std::string first =
      "Server 'gh': another caller holds it, so QOV never sent this call. Send it again.";
  const std::string stdio = first +
                            " qov__status reports whether a qov__execute script is holding every "
                            "server, and for how long.";

  base::Error err = admissionError(ctx, Surface::kStdio, "gh", refused);
  EXPECT_EQ(Rpc(err).code, -32603);
  EXPECT_EQ(Rpc(err).message, stdio);
  EXPECT_EQ(Rpc(err).data, R"({"qov_error_kind":"admission_contended","qov_server":"gh"})");
  EXPECT_EQ(Rpc(admissionError(ctx, Surface::kDashboard, "gh", refused)).message, first);

  auto result = admissionErrorResult(ctx, Surface::kDashboard, "gh", refused);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      result->Encode(),
      R"({"content":[{"type":"text","text":")" + first +
          R"("}],"isError":true,"_meta":{"qov_server":"gh","qov_error_kind":"admission_contended"}})");

  // Anything else is a defect, an error on both paths.
  base::Error other = base::Error::New("admission: acquisition named no server");
  auto defect = admissionErrorResult(ctx, Surface::kStdio, "gh", other);
  ASSERT_FALSE(defect);
  EXPECT_EQ(defect.error().Message(), R"(admit "gh": admission: acquisition named no server)");
  EXPECT_TRUE(base::Is(defect.error(), other));
  EXPECT_EQ(base::As<mcp::JsonRpcError>(admissionError(ctx, Surface::kStdio, "gh", other)),
            nullptr);
}

TEST(ErrorShapes, AdmissionErrorTypeTellsTimeoutFromCancel) {
  auto timed = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  timed.ctx.Wait();
  EXPECT_EQ(admissionErrorType(timed.ctx), "timeout");
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  EXPECT_EQ(admissionErrorType(cancelled.ctx), "cancelled");
  EXPECT_EQ(admissionErrorType(base::Context::Background()), "cancelled");
}

TEST(ErrorShapes, BareResourceURIs) {
  struct Case {
    std::vector<std::string> owners;
    bool one_owner_allowed;
    std::vector<std::string> roster;
    std::string message;
    std::string data;
  } cases[] = {
      {{},
       false,
       {"zeta", "alpha"},
       R"(Resource URI "file:///a" is missing a server prefix and no enabled server advertises it, so it cannot be read or subscribed to as sent (a server-prefixed URI has the form "{alias}+<uri>"). Verify the intended server is enabled and advertises this resource. Enabled servers: "alpha", "zeta".)",
       R"({"qov_error_kind":"bare_resource_uri","format":"{alias}+<uri>","candidates":["alpha","zeta"],"reason":"unattributable"})"},
      {{},
       false,
       {},
       R"(Resource URI "file:///a" is missing a server prefix and no enabled server advertises it, so it cannot be read or subscribed to as sent (a server-prefixed URI has the form "{alias}+<uri>"). Verify the intended server is enabled and advertises this resource. Enabled servers: .)",
       R"({"qov_error_kind":"bare_resource_uri","format":"{alias}+<uri>","candidates":[],"reason":"unattributable"})"},
      {{"b", "a"},
       false,
       {"a", "b"},
       R"(Resource URI "file:///a" is missing a server prefix and is advertised by multiple servers. Retry with one of these server-prefixed URIs of the form "{alias}+<uri>": "a+file:///a", "b+file:///a".)",
       R"({"qov_error_kind":"bare_resource_uri","format":"{alias}+<uri>","candidates":["a+file:///a","b+file:///a"],"reason":"ambiguous"})"},
      {{"a"},
       true,
       {"a", "b"},
       R"(Resource URI "file:///a" is missing a server prefix. Retry with a server-prefixed URI of the form "{alias}+<uri>", e.g. "a+file:///a".)",
       R"({"qov_error_kind":"bare_resource_uri","format":"{alias}+<uri>","candidates":["a+file:///a"],"reason":"requires_prefixed"})"},
  };
  for (const auto& c : cases) {
    base::Error err = newBareResolutionError(base::Context::Background(), "file:///a", c.owners,
                                             c.one_owner_allowed, c.roster);
    EXPECT_EQ(Rpc(err).code, -32602);
    EXPECT_EQ(Rpc(err).message, c.message);
    EXPECT_EQ(Rpc(err).data, c.data);
  }
}

}  // namespace
}  // namespace qov::proxy
