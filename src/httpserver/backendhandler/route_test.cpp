/*
 * Registers the route on a real router for each of two backends and compares the whole answer, so
 * key order counts too. Both cases pass the same path in; "file" must show it and "keychain" must
 * answer null.
 */
#include "httpserver/backendhandler/route.h"

#include <gtest/gtest.h>

namespace qov::httpserver::backendhandler {
namespace {

TEST(BackendRouteTest, NamesTheBackendAndTheFileOnlyForTheFile) {
  struct Case {
    std::string backend;
    std::string body;
  };
  const Case cases[] = {
      {"keychain", R"({"backend":"keychain","path":null})"},
      {"file", R"({"backend":"file","path":"/home/u/.local/share/qov/secrets.toml"})"},
  };
  for (const auto& c : cases) {
    Router router;
    Route route{secrets::BackendSelector(c.backend, "/home/u/.local/share/qov/secrets.toml")};
    ASSERT_FALSE(route.Register(router));
    Request req;
    req.method = "GET";
    req.raw_path = "/api/secrets/backend";
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, 200);
    // The table leaves out the newline that ends the answer.
    EXPECT_EQ(res.body, c.body + "\n");
  }
}

}  // namespace
}  // namespace qov::httpserver::backendhandler
