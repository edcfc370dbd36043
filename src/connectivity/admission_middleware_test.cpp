#include "connectivity/admission_middleware.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mcp/server.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;

base::Context bounded() { return base::WithTimeout(base::Context::Background(), 10s).ctx; }

const base::ContextKey<bool> kAdmittedKey("test.admitted");

struct FakePublication : CyclePublication {
  bool Published() const override { return published; }
  std::atomic<bool> published{false};
};
struct FakeQuerier : AdmissionQuerier {
  bool Holds(const base::Context& ctx, std::string_view alias) const override {
    const bool* v = ctx.Value(kAdmittedKey);
    return v && *v && alias == "github";
  }
};

TEST(AdmissionMiddleware, RefusesUnadmittedCallsOnlyOncePublished) {
  mcp::ServerOptions so;
  so.info = {"s", "1", ""};
  so.capabilities.tools = true;
  mcp::Server server(std::move(so));
  FakePublication publication;
  FakeQuerier querier;
  mcp::ClientOptions co;
  co.info = {"qov", "0.0.0", ""};
  mcp::Client client(std::move(co));
  client.AddSendingMiddleware(NewAdmissionMiddleware("github", &publication, &querier));
  auto [a, b] = mcp::NewInMemoryPair();
  server.Connect(std::move(a));
  mcp::ConnectionTransport t(std::move(b));
  auto session = client.Connect(bounded(), t);  // the handshake passes: not yet published
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE((*session)->List(bounded(), mcp::kListTools));

  publication.published = true;
  auto refused = (*session)->List(bounded(), mcp::kListTools);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrNoAdmission));
  EXPECT_EQ(refused.error().Message(),
            "downstream call carries no admission for this server: tools/list to github");
  base::Error note = (*session)->Notify(bounded(), "notifications/roots/list_changed", {});
  EXPECT_TRUE(base::Is(note, kErrNoAdmission));

  base::Context admitted = bounded().WithValue(kAdmittedKey, true);
  EXPECT_TRUE((*session)->List(admitted, mcp::kListTools));
  EXPECT_TRUE((*session)
                  ->Call(bounded(), "subscriptions/listen", {})
                  .error()
                  .Message()
                  .find("no admission") == std::string::npos);
}

}  // namespace
}  // namespace qov::connectivity
