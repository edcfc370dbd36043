/*
 * Exercises the dashboard routes end to end by handing requests straight to a router that holds
 * both origins' routes over a real store in a temporary directory. Most tests follow one pattern:
 * fill the project through the service or by writing files, serve a request, then check the answer
 * and sometimes the files it left. One test calls the error mapping functions directly. Table rows
 * within a test share one fixture and run in order, so a row may depend on what an earlier row
 * changed. Only the bundle test needs a running esbuild; the others leave the renderer null.
 */
#include "httpserver/dashboardhandler/route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "dashboard/testing.h"
#include "dashboard/update.h"

namespace qov::httpserver::dashboardhandler {
namespace {

using nlohmann::json;

// Starts esbuild on the first call and shares that renderer for the rest of the process. A failure
// is remembered too: once the binary is not found or does not start, each later call returns null
// without trying again.
std::shared_ptr<render::Renderer> realRenderer() {
  static std::shared_ptr<render::Renderer> renderer = []() -> std::shared_ptr<render::Renderer> {
    base::Result<std::string> path = render::FindEsbuild();
    if (!path) return nullptr;
    auto r = render::Renderer::Start(*path);
    if (!r) return nullptr;
    return std::shared_ptr<render::Renderer>(std::move(*r));
  }();
  return renderer;
}

// A project in a temporary directory with the routes over its real store.
struct Fixture {
  // Members are destroyed in reverse order, so the project is declared first to outlive the
  // service and the router built over it.
  dashboard::testing::Project project;
  std::shared_ptr<dashboard::Service> service;
  Router router;
  // Unset reports the builder as enabled. The callback reads this field when it is called, so a
  // test can change it between two requests.
  std::optional<bool> ui_builder;

  // The constructor registers a callback that holds this fixture's address, so a fixture has to
  // stay where it was built and must not be copied or moved.
  explicit Fixture(std::shared_ptr<render::Renderer> renderer = nullptr) {
    // Has to come before NewService, which takes the options, validator included.
    project.options.validator = project.validator;
    service = std::shared_ptr<dashboard::Service>(dashboard::NewService(project.options));
    // This object ends with the constructor while the router goes on serving, so registration must
    // leave the router with whatever it needs from it.
    Route route;
    route.working_dir = project.Root();
    route.service = service;
    route.thumbnail_dir = project.options.thumbnails_dir;
    route.ui_builder_state = [this] { return ui_builder.value_or(true); };
    route.renderer = std::move(renderer);
    // Both origins' routes on one router: the patterns of the two never overlap.
    EXPECT_FALSE(route.Register(router));
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the
    // registration succeeded.
    EXPECT_FALSE(route.RegisterDashboardOrigin(router));
  }

  // ASSERT_FALSE returns from this helper only. After a failed create the test is marked as failed
  // but carries on with its next line.
  void create(const std::string& name, const std::string& title) {
    ASSERT_FALSE(
        service->Create(base::Context(), dashboard::Metadata{.name = name, .title = title}));
  }
  std::string dash(std::string_view name) const { return project.Dash(name); }
  std::string thumb(std::string_view name) const {
    return project.options.thumbnails_dir + "/" + std::string(name) + ".png";
  }

  // The path goes in as raw_path, still escaped, so tests can send %2e%2e, %2f or %00 and see what
  // the routes make of them. Request and response are new on each call; state carries over only
  // through the store and the fixture.
  Response serve(const std::string& method, const std::string& path, const std::string& body = "",
                 const Headers& headers = {}) {
    Request req;
    req.method = method;
    req.raw_path = path;
    req.body = body;
    req.headers = headers;
    Response res;
    router.Serve(req, res);
    return res;
  }
};

// Every pattern's answers for a case: what the client sent, and the status, code and body
// it gets back.
TEST(DashboardRoutesTest, AnswersOfTheChangeRoutes) {
  // Beta exists so that renaming alpha to beta meets a taken name.
  Fixture f;
  f.create("alpha", "Alpha");
  f.create("beta", "Beta");
  // A dashboard from before the requirements manifest: no schema_version.
  f.project.Write(f.dash("old") + "/dashboard.json", R"({"name":"old","title":"Old"})");
  f.project.Write(f.dash("old") + "/App.jsx", "export default () => null;\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the exact body, or "" for JSON whose `error` alone is checked below
    // Empty means the simple body with `error` alone. With a code set, `details` is compared as
    // well and defaults to an empty object, as for dashboard_name_taken.
    std::string code = "";
    json details = json::object();
  };
  // The order of the rows matters. Alpha is duplicated as gamma, gamma is renamed to delta and
  // delta is deleted, so moving one of these rows breaks those after it. Bad_Name and nope show
  // two different refusals of a delete: a malformed name is 422, a well-formed name with no
  // dashboard is 404.
  const std::vector<Case> cases = {
      {"PATCH", "/dashboards/alpha/", "", 422, ""},
      {"PATCH", "/dashboards/alpha/", "[1]", 422, ""},
      {"PATCH", "/dashboards/alpha/", R"({"title":5})", 422, ""},
      {"PATCH", "/dashboards/alpha/", R"({"tags":"x"})", 422, ""},
      {"PATCH", "/dashboards/nope/", R"({"title":"x"})", 404,
       R"({"error":"dashboard not found: \"nope\"","code":"dashboard_not_found","details":{"dashboard":"nope"}})"},
      {"PATCH", "/dashboards/alpha/", R"({"title":"Alpha 2","tags":["a"],"extra":1} trailing)", 200,
       R"({"status":"updated"})"},
      {"POST", "/dashboards/alpha/rename", R"({"new_name":"beta"})", 409, "",
       "dashboard_name_taken"},
      {"POST", "/dashboards/alpha/rename", R"({})", 422, R"({"error":"new_name is required"})"},
      {"POST", "/dashboards/alpha/rename", R"({"new_name":""})", 422,
       R"({"error":"new_name is required"})"},
      {"POST", "/dashboards/alpha/duplicate", "not json", 422, ""},
      {"POST",
       "/dashboards/old/duplicate",
       R"({"new_name":"older"})",
       409,
       "",
       "schema_version_absent",
       {{"dashboard", "old"}}},
      {"POST", "/dashboards/alpha/duplicate", R"({"new_name":"gamma"})", 200,
       R"({"status":"duplicated","name":"gamma"})"},
      {"POST", "/dashboards/gamma/rename", R"({"new_name":"delta"})", 200,
       R"({"status":"renamed","name":"delta"})"},
      {"DELETE", "/dashboards/Bad_Name/", "", 422, "", "validation_failed"},
      {"DELETE", "/dashboards/nope/", "", 404, "", "dashboard_not_found", {{"dashboard", "nope"}}},
      {"DELETE", "/dashboards/delta/", "", 200, R"({"status":"deleted"})"},
      {"GET", "/dashboards/alpha/thumbnail", "", 404, "404 page not found\n"},
      {"GET", "/dashboards/%2e%2e/thumbnail", "", 404, "404 page not found\n"},
      {"PUT", "/dashboards/alpha/thumbnail", "", 400, R"({"error":"empty request body"})"},
      {"PUT", "/dashboards/A%2fB/thumbnail", "png", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Response res = f.serve(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    // A wanted body that ends in a newline marks the router's plain text 404 page. Wanted JSON is
    // written in the table without its newline, which is added for the comparison below.
    if (!c.want.empty() && c.want.back() == '\n') {
      EXPECT_EQ(res.body, c.want);
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    ASSERT_FALSE(res.body.empty());
    EXPECT_EQ(res.body.back(), '\n');
    if (!c.want.empty()) {
      EXPECT_EQ(res.body, c.want + "\n");
      continue;
    }
    json body = json::parse(res.body);
    // Where the table gives no exact body, the wording is left free and only a non-empty `error`
    // string is required.
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty());
    if (c.code.empty()) {
      EXPECT_EQ(body.size(), 1u) << "the simple error body";
    } else {
      EXPECT_EQ(body["code"], c.code);
      EXPECT_EQ(body["details"], c.details);
    }
  }
  // What the successful calls did.
  base::Result<dashboard::Metadata> alpha = dashboard::LoadMetadata(f.dash("alpha"));
  // Shows that the PATCH carrying an unknown field and text after its JSON value was applied, and
  // that the refused ones before it left nothing behind.
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->title, "Alpha 2");
  EXPECT_EQ(alpha->tags, std::vector<std::string>{"a"});
  // Gamma went away by the rename and delta by the delete, so neither directory may remain.
  EXPECT_FALSE(f.project.Exists(f.dash("gamma")));
  EXPECT_FALSE(f.project.Exists(f.dash("delta")));
}

TEST(DashboardRoutesTest, ServiceErrorsMapInTableOrder) {
  base::Error undeclared = base::Error::Typed(
      dashboard::UndeclaredKeysError{.param = "notes", .unknown = {"x"}, .current = {"gh"}},
      dashboard::kErrValidation);
  // The typed error is wrapped once more, so the mapper has to find it through the chain. Its
  // three fields must come back as the details; a match on the validation condition alone could
  // not supply them.
  MappedError m = mapDashboardError("d", base::Wrap(undeclared, "updating"));
  EXPECT_EQ(m.status, 422);
  EXPECT_EQ(m.code, "validation_failed");
  EXPECT_EQ(json::parse(m.details),
            (json{{"param", "notes"}, {"unknown", {"x"}}, {"current", {"gh"}}}));

  // A plain error that no mapper recognises ends at the fallback.
  m = mapDashboardError("d", base::Error::New("disk on fire"));
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.code, "internal_error");
  EXPECT_EQ(m.details, "{}");

  EXPECT_EQ(structuredError("a <b> & c", "internal_error", "{}"),
            R"({"error":"a <b> & c","code":"internal_error","details":{}})");
  Response res;
  writeServiceError(res, "d", base::Error::New("a <b> & c"));
  EXPECT_EQ(res.body, R"({"error":"a \u003cb\u003e \u0026 c","code":"internal_error","details":{}})"
                      "\n");
}

TEST(DashboardRoutesTest, ListSortsByTitleWithBrokenOnesByName) {
  Fixture f;
  // With no dashboards the list is an empty array, not null, so a client can loop over it without
  // a check.
  Response empty = f.serve("GET", "/api/dashboards");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"dashboards\":[],\"ui_builder_enabled\":true}\n");

  // Names and titles are chosen to sort in opposite ways. By name the order would be alpha, mango,
  // zeta; by title without regard to case it is apple, mango, Zebra. A comparison by byte value
  // would put Zebra first, since capital letters come before small ones.
  f.create("zeta", "apple");
  f.create("alpha", "Zebra");
  f.project.Write(f.dash("mango") + "/dashboard.json", "{not json");
  // The list reports only whether a thumbnail is there, so the content does not matter here.
  ASSERT_EQ(f.serve("PUT", "/dashboards/alpha/thumbnail", "png bytes").status, 204);
  f.ui_builder = false;

  Response res = f.serve("GET", "/api/dashboards");
  ASSERT_EQ(res.status, 200) << res.body;
  json got = json::parse(res.body);
  EXPECT_EQ(got["ui_builder_enabled"], false);
  ASSERT_EQ(got["dashboards"].size(), 3u);
  EXPECT_EQ(got["dashboards"][0]["name"], "zeta");   // "apple"
  EXPECT_EQ(got["dashboards"][1]["name"], "mango");  // broken: by its name
  EXPECT_EQ(got["dashboards"][2]["name"], "alpha");  // "zebra"
  json zeta = got["dashboards"][0];
  EXPECT_EQ(zeta["tags"], json::array());
  EXPECT_EQ(zeta["schema_version"], "1");
  EXPECT_EQ(zeta["has_thumbnail"], false);
  EXPECT_FALSE(zeta.contains("created_at")) << "outside a git repository";
  std::vector<std::string> keys;
  for (auto it = zeta.begin(); it != zeta.end(); ++it) keys.push_back(it.key());
  // An exact count, so adding a field to a healthy entry means changing this number. created_at is
  // not among the seven, because the project is outside a git repository.
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_EQ(got["dashboards"][2]["has_thumbnail"], true);
  json broken = got["dashboards"][1];
  EXPECT_TRUE(broken["load_error"].get<std::string>().find("invalid dashboard.json") !=
              std::string::npos)
      << broken;
  // A broken record is placed by its name but does not pass that name off as a title; the client
  // can tell it by load_error.
  EXPECT_FALSE(broken.contains("title"));
}

TEST(DashboardRoutesTest, ListTellsWhenGitFirstSawTheRecord) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  Fixture f;
  f.create("alpha", "Alpha");
  // Only the author date is fixed; the committer date is the moment of the run, so the expected
  // value can come only from the author date. The name and email are given on the command line so
  // that the commit works on a machine with no git identity configured.
  std::string cmd = "cd '" + f.project.Root() +
                    "' && git init -q && git add .qov/dashboards && "
                    "GIT_AUTHOR_DATE='2024-05-06T07:08:09+02:00' git -c user.name=t "
                    "-c user.email=t@example.com commit -qm add >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json got = json::parse(f.serve("GET", "/api/dashboards").body);
  // The offset is kept as written. The same moment in UTC would read 05:08:09.
  EXPECT_EQ(got["dashboards"][0]["created_at"], "2024-05-06T07:08:09+02:00");
}

TEST(DashboardRoutesTest, ThumbnailAtTheCapIsStoredAndOneByteMoreIsRefused) {
  Fixture f;
  f.create("alpha", "Alpha");
  std::string at_cap(kMaxThumbnailBytes, 'p');
  // The first and last bytes differ from the filling, so a body that is cut or shifted would not
  // compare equal.
  at_cap[0] = 'A';
  at_cap.back() = 'Z';
  // Exactly kMaxThumbnailBytes, which is 5242880, is still accepted; the limit is inclusive.
  Response put = f.serve("PUT", "/dashboards/alpha/thumbnail", at_cap);
  EXPECT_EQ(put.status, 204);
  EXPECT_TRUE(put.body.empty());
  Response got = f.serve("GET", "/dashboards/alpha/thumbnail");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.Header("Cache-Control"), "no-cache");
  EXPECT_TRUE(got.body == at_cap) << "the whole body, as sent";

  Response over =
      f.serve("PUT", "/dashboards/alpha/thumbnail", std::string(kMaxThumbnailBytes + 1, 'q'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(json::parse(over.body).size(), 1u) << over.body;
  EXPECT_TRUE(f.project.Read(f.thumb("alpha")) == at_cap) << "the earlier thumbnail stays";
  // The directory must hold exactly the one finished file after both a stored and a refused
  // upload.
  auto entries = dashboard::ReadDirSorted(f.project.options.thumbnails_dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << "no temporary file is left";
  EXPECT_EQ((*entries)[0].name, "alpha.png");
  struct stat st;
  ASSERT_EQ(::stat(f.thumb("alpha").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: the owner may read and write,
  // others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.project.Exists(f.project.Root() + "/.qov/.gitignore"));
}

TEST(DashboardRoutesTest, StaticFilesStayInsideTheDashboardAndSkipItsSources) {
  Fixture f;
  f.create("alpha", "Alpha");
  f.create("beta", "Beta");
  // The PNG signature leads the content, so that the file named blob, which has no extension, can
  // still be given its type.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  f.project.Write(f.dash("alpha") + "/img/logo.png", png);
  f.project.Write(f.dash("alpha") + "/blob", png);
  f.project.Write(f.dash("alpha") + "/notes.txt", "0123456789");
  f.project.Write(f.dash("alpha") + "/helper.js", "export const x = 1;\n");
  f.project.Write(f.dash("beta") + "/secret.txt", "beta's");
  f.project.Write(f.project.Root() + "/outside.txt", "outside");
  // Two links lead out of the dashboard: link.txt to a file in the project root, and the directory
  // beta to a sibling dashboard. Both must answer 404 although their targets exist.
  ASSERT_EQ(::symlink((f.project.Root() + "/outside.txt").c_str(),
                      (f.dash("alpha") + "/link.txt").c_str()),
            0);
  ASSERT_EQ(::symlink(f.dash("beta").c_str(), (f.dash("alpha") + "/beta").c_str()), 0);

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The paths are sent as written, so escapes reach the router undecoded. APP.JSX matters on file
  // systems that ignore case, where it would open App.jsx.
  const std::vector<Case> cases = {
      {"img/logo.png", 200, "image/png", png},
      {"blob", 200, "image/png", png},  // sniffed
      {"notes.txt", 200, "text/plain; charset=utf-8", "0123456789"},
      {"App.jsx", 404, "", ""},
      {"APP.JSX", 404, "", ""},
      {"helper.js", 404, "", ""},
      {"img/..%2fApp.jsx", 404, "", ""},
      {"dashboard.json", 404, "", ""},
      {"img%2f..%2fdashboard.json", 404, "", ""},
      {"..%2fbeta%2fsecret.txt", 404, "", ""},
      {"..%2f..%2f..%2foutside.txt", 404, "", ""},
      {"link.txt", 404, "", ""},
      {"beta/secret.txt", 404, "", ""},
      {"missing.png", 404, "", ""},
      // The system reads a name only up to a NUL, so "..%00" would be "..".
      {"..%00/..%00/..%00/outside.txt", 404, "", ""},
      {"img/..%00/..%00/..%00/..%00/outside.txt", 404, "", ""},
      {"..%00/beta/secret.txt", 404, "", ""},
      {"notes.txt%00.png", 404, "", ""},
      // An escaped dot segment, backslash or separator names nothing, even where it
      // would resolve inside the dashboard.
      {"%2e%2e/alpha/notes.txt", 404, "", ""},
      {"img/%2e%2e/notes.txt", 404, "", ""},
      {"img/%2e/logo.png", 404, "", ""},
      {"img%2flogo.png", 404, "", ""},
      {"img%5clogo.png", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response res = f.serve("GET", "/dashboards/alpha/files/" + c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    // A refused path gets the same body as a missing file, so the answer does not tell which of
    // the two it was.
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_TRUE(res.body == c.body);
  }
  // A literal dot segment is answered with a redirect, whereas the escaped %2e%2e in the table
  // above gets 404. A_B is no valid dashboard name and gets 404 as well.
  for (std::string bad : {"..", "A_B"})
    EXPECT_EQ(f.serve("GET", "/dashboards/" + bad + "/files/notes.txt").status,
              bad == ".." ? 301 : 404);

  // The directory: its listing without the sources and the record, then its index.html.
  Response listing = f.serve("GET", "/dashboards/alpha/files/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("notes.txt"), std::string::npos);
  EXPECT_NE(listing.body.find("img/"), std::string::npos);
  EXPECT_EQ(listing.body.find("App.jsx"), std::string::npos);
  EXPECT_EQ(listing.body.find("dashboard.json"), std::string::npos);
  EXPECT_EQ(listing.body.find("helper.js"), std::string::npos);
  f.project.Write(f.dash("alpha") + "/index.html", "<!doctype html><p>hi</p>");
  Response index = f.serve("GET", "/dashboards/alpha/files/");
  EXPECT_EQ(index.body, "<!doctype html><p>hi</p>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");

  // The redirect adds the final slash so that relative links in the listing work. From /files/img
  // the link logo.png would resolve to /files/logo.png; from /files/img/ it resolves to the image.
  Response sub = f.serve("GET", "/dashboards/alpha/files/img");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.Header("Location"), "/dashboards/alpha/files/img/");
  Response sub_listing = f.serve("GET", "/dashboards/alpha/files/img/");
  EXPECT_EQ(sub_listing.status, 200);
  EXPECT_NE(sub_listing.body.find("<a href=\"logo.png\">"), std::string::npos) << sub_listing.body;

  // Ranges and conditional requests.
  Response part = f.serve("GET", "/dashboards/alpha/files/notes.txt", "", {{"Range", "bytes=2-4"}});
  // Both ends of a range are included: bytes 2 to 4 of 0123456789 are 234, and the header also
  // gives the full length, 10.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-4/10");
  // The range starts at byte 20 of a ten-byte file, so there is nothing to send and the answer is
  // 416.
  EXPECT_EQ(
      f.serve("GET", "/dashboards/alpha/files/notes.txt", "", {{"Range", "bytes=20-"}}).status,
      416);
  // The server's own Last-Modified value is sent back unchanged, which must count as not modified.
  Response whole = f.serve("GET", "/dashboards/alpha/files/notes.txt");
  std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(
      f.serve("GET", "/dashboards/alpha/files/notes.txt", "", {{"If-Modified-Since", modified}})
          .status,
      304);
}

TEST(DashboardRoutesTest, BundlesAreBuiltOrDescribeWhyNot) {
  std::shared_ptr<render::Renderer> renderer = realRenderer();
  // A missing esbuild fails this test rather than skipping it, unlike the git test.
  ASSERT_TRUE(renderer) << "esbuild could not be started";
  Fixture f(renderer);
  f.create("hello", "Hello");
  // The style sheet is imported from the script, so one source tree has to yield both bundles: the
  // text in bundle.js and the colour in bundle.css.
  f.project.Write(
      f.dash("hello") + "/App.jsx",
      "import './look.css';\n"
      "export default function App() { return <p className=\"hi\">hello there</p>; }\n");
  f.project.Write(f.dash("hello") + "/look.css", ".hi { color: rebeccapurple; }\n");
  f.create("broken", "Broken");
  f.project.Write(f.dash("broken") + "/App.jsx", "export default function App() { return <p>; }\n");
  // Valid JSON of the wrong shape, so this dashboard fails on its record, while broken has a good
  // record and fails in the build.
  f.project.Write(f.dash("bad") + "/dashboard.json", "[]");

  // Takes the JSON out of `window.__qov_dashboard = {...};` by cutting the prefix and the final
  // semicolon. Any other body gives null, which is how a working bundle is told from a failure
  // description.
  auto descriptor = [](const Response& res) -> json {
    const std::string prefix = "window.__qov_dashboard = ";
    if (!res.body.starts_with(prefix) || !res.body.ends_with(";")) return nullptr;
    return json::parse(res.body.substr(prefix.size(), res.body.size() - prefix.size() - 1));
  };

  Response ok = f.serve("GET", "/api/dashboards/hello/bundle.js");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/javascript");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-cache");
  EXPECT_NE(ok.body.find("hello there"), std::string::npos);
  EXPECT_TRUE(descriptor(ok).is_null()) << ok.body;
  Response css = f.serve("GET", "/api/dashboards/hello/bundle.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type"), "text/css");
  EXPECT_NE(css.body.find("rebeccapurple"), std::string::npos);

  struct Case {
    std::string name, message_start;
  };
  // An empty message_start marks the build failure, whose wording comes from esbuild and is not
  // compared. The escaped %2e%2e must appear decoded in its message.
  for (const Case& c : std::vector<Case>{{"ghost", "dashboard \"ghost\" not found"},
                                         {"%2e%2e", "dashboard \"..\" not found"},
                                         {"bad", "invalid dashboard.json"},
                                         {"broken", ""}}) {
    SCOPED_TRACE(c.name);
    Response res = f.serve("GET", "/api/dashboards/" + c.name + "/bundle.js");
    // Failures still answer 200 with a script type, because a browser does not run a script that
    // arrives with an error status and the page would never see the diagnostics.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/javascript");
    json d = descriptor(res);
    ASSERT_TRUE(d.is_object()) << res.body;
    EXPECT_EQ(d["error"], true);
    ASSERT_FALSE(d["diagnostics"].empty());
    json first = d["diagnostics"][0];
    EXPECT_EQ(first["severity"], "error");
    for (const char* key : {"file", "line", "column", "message", "lineText"})
      EXPECT_TRUE(first.contains(key)) << key;
    if (c.message_start.empty()) {
      EXPECT_EQ(first["file"], "App.jsx") << "a build failure with its location";
    } else {
      EXPECT_TRUE(first["message"].get<std::string>().starts_with(c.message_start)) << first;
    }
    // The style sheet of a failed dashboard is empty; the script alone carries the reason.
    Response style = f.serve("GET", "/api/dashboards/" + c.name + "/bundle.css");
    EXPECT_EQ(style.status, 200);
    EXPECT_TRUE(style.body.empty());
  }
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
