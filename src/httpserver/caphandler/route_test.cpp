/*
 * Sends requests through a real router to the route, with a map standing in for the lister. The
 * table tells apart a server that has names, one that is known but has none, and one that is not
 * known at all.
 */
#include "httpserver/caphandler/route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qov::httpserver::caphandler {
namespace {

struct Lister : CapabilityLister {
  std::map<std::string, CapabilityListing> known;
  CapabilityListing ListCapabilities(std::string_view alias) const override {
    auto it = known.find(std::string(alias));
    // An alias outside the map gets a default listing, which the route must turn into 404.
    return it == known.end() ? CapabilityListing{} : it->second;
  }
};

TEST(CapabilityRouteTest, Table) {
  auto lister = std::make_shared<Lister>();
  CapabilityListing running;
  running.known = true;
  running.names.tools = {"echo", "add"};
  running.names.resources = {"test://static/resource/1"};
  running.names.resource_templates = {"test://static/resource/{id}"};
  running.names.prompts = {"simple_prompt"};
  lister->known["up"] = running;
  // Known but without names: this must answer 200 with four empty lists, not 404.
  lister->known["stopped"] = CapabilityListing{{}, true};
  Router router;
  ASSERT_FALSE((Route{lister}.Register(router)));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/servers/up/capabilities", 200,
       R"({"prompts":["simple_prompt"],"resource_templates":["test://static/resource/{id}"],)"
       R"("resources":["test://static/resource/1"],"tools":["echo","add"]})"},
      {"GET", "/api/servers/stopped/capabilities", 200,
       R"({"prompts":[],"resource_templates":[],"resources":[],"tools":[]})"},
      {"GET", "/api/servers/nobody/capabilities", 404, R"({"error":"server not found"})"},
      {"HEAD", "/api/servers/up/capabilities", 200, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.raw_path = c.path;
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    // An empty body in the table means it is not compared; the HEAD case checks only that the GET
    // route answers with 200.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body + "\n") << c.path;
    }
  }
}

}  // namespace
}  // namespace qov::httpserver::caphandler
