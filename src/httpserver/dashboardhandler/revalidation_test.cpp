// Revalidation of what the dashboard routes serve: the bundles and the static files carry
// a tag of their content, a GET with the last tag is 304 with no body, and a dashboard
// file edited since gives a new tag and the new build.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dashboard/testing.h"
#include "httpserver/dashboardhandler/route.h"

namespace qov::httpserver::dashboardhandler {
namespace {

struct Routes {
  dashboard::testing::Project project;
  std::shared_ptr<dashboard::Service> service;
  Router router;

  explicit Routes(std::shared_ptr<render::Renderer> renderer) {
    project.options.validator = project.validator;
    service = std::shared_ptr<dashboard::Service>(dashboard::NewService(project.options));
    Route route;
    route.working_dir = project.Root();
    route.service = service;
    route.thumbnail_dir = project.options.thumbnails_dir;
    route.renderer = std::move(renderer);
    // The bundles and a dashboard's files are served on the dashboards' own origin.
    EXPECT_FALSE(route.RegisterDashboardOrigin(router));
  }

  Response get(const std::string& path, const std::string& if_none_match = "") {
    Request req;
    req.method = "GET";
    req.raw_path = path;
    if (!if_none_match.empty()) req.headers.emplace("If-None-Match", if_none_match);
    Response res;
    router.Serve(req, res);
    return res;
  }
};

TEST(DashboardRevalidation, BundlesAndFilesAnswerTheirLastTagWith304UntilAFileChanges) {
  auto esbuild = render::FindEsbuild();
  ASSERT_TRUE(esbuild) << esbuild.error().Message();
  // Kept at once: nothing here edits a file while a build runs.
  auto started = render::Renderer::Start(*esbuild, {.settle = std::chrono::milliseconds(0)});
  ASSERT_TRUE(started) << started.error().Message();
  Routes r{std::shared_ptr<render::Renderer>(std::move(*started))};
  ASSERT_FALSE(
      r.service->Create(base::Context(), dashboard::Metadata{.name = "sales", .title = "Sales"}));
  const std::string dir = r.project.Dash("sales");
  r.project.Write(dir + "/App.jsx",
                  "import './look.css';\nexport default () => <p className=\"hi\">first</p>;\n");
  r.project.Write(dir + "/look.css", ".hi { color: red; }\n");
  r.project.Write(dir + "/notes.txt", "first notes\n");

  struct Case {
    std::string path;
    std::string edited;   // the file changed in the second round
    std::string content;  // its new content
    std::string shows;    // in the answer after the change
  };
  const Case cases[] = {
      {"/api/dashboards/sales/bundle.js", dir + "/App.jsx",
       "import './look.css';\nexport default () => <p className=\"hi\">second</p>;\n", "second"},
      {"/api/dashboards/sales/bundle.css", dir + "/look.css", ".hi { color: blue; }\n", "blue"},
      {"/dashboards/sales/files/notes.txt", dir + "/notes.txt", "second notes\n", "second notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response first = r.get(c.path);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(first.body.empty());

    Response again = r.get(c.path, tag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), tag);
    if (!c.path.starts_with("/dashboards/")) {
      EXPECT_EQ(again.Header("Cache-Control"), "no-cache");
    }

    Response other = r.get(c.path, "\"elsewhere\"");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, first.body);

    r.project.Write(c.edited, c.content);
    Response changed = r.get(c.path, tag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.Header("ETag"), tag);
    EXPECT_NE(changed.body.find(c.shows), std::string::npos) << changed.body;
    EXPECT_EQ(r.get(c.path, changed.Header("ETag")).status, 304);
  }

  // A bundle that describes a failure is revalidated the same way; its fix shows at once.
  r.project.Write(dir + "/App.jsx", "export default () => <p>;\n");
  Response broken = r.get("/api/dashboards/sales/bundle.js");
  ASSERT_NE(broken.body.find("\"error\":true"), std::string::npos) << broken.body;
  EXPECT_EQ(r.get("/api/dashboards/sales/bundle.js", broken.Header("ETag")).status, 304);
  r.project.Write(dir + "/App.jsx", "export default () => <p>mended</p>;\n");
  Response mended = r.get("/api/dashboards/sales/bundle.js", broken.Header("ETag"));
  EXPECT_EQ(mended.status, 200);
  EXPECT_NE(mended.body.find("mended"), std::string::npos);
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
