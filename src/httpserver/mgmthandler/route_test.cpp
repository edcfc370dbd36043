/*
 * Drives the management page routes in process: a request goes through a Router to a registered
 * Route, and the tests read the status, headers and HTML that come back. A fake page builder
 * stands in for the bundler and a fake config reader for the configuration, both held by shared
 * pointer so that a test can change them after registration and see the next answer change. Other
 * tests call the helpers for first views, context scripts, titles and plain error pages directly.
 * The last test swaps the fakes for a real renderer and the embedded sources.
 */
#include "httpserver/mgmthandler/route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include "config/model.h"
#include "httpserver/http.h"

namespace qov::httpserver::mgmthandler {
namespace {

// Stands in for the bundler. Its output names the page path and a version, so a test can tell from
// a body which page was built and from which build.
class fakePages final : public PageBuilder {
 public:
  base::Result<std::string> BuildPage(const base::Context&,
                                      std::string_view page_path) const override {
    // Counted before the failure check, so a failed attempt is a build too; the tests that expect
    // builds to be 2 under a failing builder rely on this.
    ++builds;
    if (fail) return base::Fail(base::Error::New("bundler said no"));
    return "/*page" + version + "*/ built(" + std::string(page_path) + ");";
  }
  bool fail = false;
  std::string version;
  // Mutable because BuildPage is const in the interface and still has to count.
  mutable int builds = 0;
};

class fakeConfig final : public mgmt::ConfigReader {
 public:
  // Gives the pointer set by the fixture, which is null until SetUp fills it.
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  std::shared_ptr<const config::Config> cfg;
};

// What the inline context of a document holds, read back as JSON the way a browser's
// string literal would be: the escapes are valid JSON string escapes too.
nlohmann::json contextOf(const std::string& body) {
  const std::string start = "<script>window.__qov_context = ";
  const size_t at = body.find(start);
  EXPECT_NE(at, std::string::npos) << body;
  // EXPECT_NE records the failure but does not stop, so this return keeps substr from running with
  // a position of npos.
  if (at == std::string::npos) return {};
  // The first ";</script>" after the start ends the object. That holds as long as the values have
  // their "</" escaped, which the PageContext test checks.
  const size_t end = body.find(";</script>", at);
  std::string obj = body.substr(at + start.size(), end - at - start.size());
  // The JavaScript escapes of the renderer (\' aside) are JSON escapes as well.
  std::string json;
  for (size_t i = 0; i < obj.size(); ++i) {
    // JSON has no \' escape, so the backslash is dropped and the quote kept: it\'s becomes it's.
    // Other escapes pass through for the JSON parser to decode.
    if (obj[i] == '\\' && i + 1 < obj.size() && obj[i + 1] == '\'') continue;
    json += obj[i];
  }
  // Text that is not valid JSON makes parse throw, which fails the calling test.
  return nlohmann::json::parse(json);
}

// A route registered on its own router, with a working configuration and a builder that succeeds
// until a test sets fail.
class PageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>(config::BuiltinConfig());
    // The alias github is added here and ghost is not, so the two serve as the configured and the
    // unconfigured server in the tests.
    cfg->servers->emplace("github", config::Server{});
    config->cfg = cfg;
    // The last element, shop, is what the page titles are expected to show.
    route.working_dir = "/srv/projects/shop";
    route.dashboard_url = "http://localhost:51234";
    route.error_js = std::make_shared<ErrorPageScript>("/*error page*/");
    route.pages = pages;
    route.config_reader = config;
    // Register returns an error value, so false means success. The ASSERT stops a test whose
    // routes were not set up.
    ASSERT_FALSE(route.Register(router));
  }

  // Sends one request straight to the router without a socket. Request and Response are new for
  // each call, so nothing carries over between two calls in a test.
  Response serve(const std::string& method, const std::string& path,
                 const std::string& if_none_match = "") {
    Request req;
    req.method = method;
    req.raw_path = path;
    req.ctx = base::Context::Background();
    // An empty argument leaves the header out altogether instead of sending it with an empty
    // value.
    if (!if_none_match.empty()) req.headers.emplace("If-None-Match", if_none_match);
    Response res;
    router.Serve(req, res);
    return res;
  }

  std::shared_ptr<fakePages> pages = std::make_shared<fakePages>();
  std::shared_ptr<fakeConfig> config = std::make_shared<fakeConfig>();
  Route route;
  // Declared after route, so it is destroyed before the route that was registered on it.
  Router router;
};

TEST_F(PageRouteTest, EveryPageAddressGetsTheAppWithItsContext) {
  // The list mixes configured and unconfigured aliases: /servers/ghost/config still gets the app,
  // since an unknown alias is turned away on the secrets page and not here.
  for (const char* path :
       {"/", "/servers/", "/servers/github", "/servers/ghost/config", "/servers/github/secrets",
        "/servers/ui_builder/secrets", "/catalog", "/catalog/", "/catalog/io.github.x/y",
        "/dashboards/", "/dashboards/sales/", "/efficiency", "/add"}) {
    SCOPED_TRACE(path);
    Response res = serve("GET", path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("<title>shop — QOV</title>"), std::string::npos);
    // The app is linked by address instead of being inlined, and its tag must be the last thing in
    // the body, after the context script it reads from.
    EXPECT_TRUE(
        res.body.ends_with("  <script src=\"/qov/pages/app.js\"></script>\n</body>\n</html>"))
        << res.body;
    auto ctx = contextOf(res.body);
    EXPECT_EQ(ctx["project_dir"], "/srv/projects/shop");
    EXPECT_EQ(ctx["dashboard_url"], "http://localhost:51234");
  }
}

TEST_F(PageRouteTest, TheUsualPagesStartWithTheirFirstViewAndOthersWithAnEmptyRoot) {
  // These addresses have a prerendered view, so the root element must already have content and the
  // early script must be there.
  for (const char* path : {"/", "/servers/", "/catalog", "/dashboards/", "/efficiency"}) {
    SCOPED_TRACE(path);
    Response res = serve("GET", path);
    EXPECT_NE(res.body.find("<div id=\"root\"><div class="), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("window.__qov_early"), std::string::npos);
  }
  // Pages for one server or one catalog entry, and the add page, have no prerendered view: the
  // root stays empty for the app to fill and the early script is left out.
  for (const char* path : {"/servers/github", "/add", "/catalog/io.github.x/y"}) {
    SCOPED_TRACE(path);
    Response res = serve("GET", path);
    EXPECT_NE(res.body.find("<div id=\"root\"></div>"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("__qov_early"), std::string::npos);
  }
}

// The first views as the web app's build rendered them (the carried assets).
TEST(FirstView, ComesForTheUsualAddressesOnlyAndWithoutAQuery) {
  const std::string_view origin = "http://localhost:5555";
  for (const char* path :
       {"/", "/servers/", "/catalog", "/dashboards/", "/efficiency", "/dashboards/sales-2/"}) {
    SCOPED_TRACE(path);
    // The host names another port than the origin. The frame address takes its port from the
    // origin, as the next test shows in detail.
    const std::string view = FirstView(path, "", "localhost:1", "/srv/shop", origin);
    EXPECT_TRUE(view.starts_with("<div")) << view.substr(0, 200);
    // A leftover "__QOV_" would mean that a placeholder of the carried asset was not filled in.
    EXPECT_EQ(view.find("__QOV_"), std::string::npos);
    EXPECT_EQ(view.find("<script"), std::string::npos);
    // The directory appears twice, as the tooltip and as the visible text, so both places have to
    // be filled.
    EXPECT_NE(view.find("title=\"/srv/shop\">/srv/shop</p>"), std::string::npos);
    // The same path with a query gives no view, so the page falls back to an empty root.
    EXPECT_EQ(FirstView(path, "q=x", "localhost:1", "/srv/shop", origin), "");
  }
  // Near misses of the accepted paths. The match is exact: /servers lacks its slash and /catalog/
  // has one too many. Dashboard names are narrow as well: sales-2 is accepted above, while Sales,
  // a/b and percent-encoded names are not.
  for (const char* path :
       {"/add", "/servers", "/servers/github", "/catalog/", "/catalog/x", "/dashboards",
        "/dashboards//", "/dashboards/Sales/", "/dashboards/a/b/", "/dashboards/..%2F/",
        "/dashboards/a%20b/", "/efficiency/", "/dashboards/sales"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FirstView(path, "", "localhost:1", "/srv/shop", origin), "");
  }
}

TEST(FirstView, ADashboardPageFramesItUnderTheLoopbackNameAskedFor) {
  struct Case {
    std::string_view host, origin, src;
  } cases[] = {
      {"localhost:4000", "http://localhost:5555", "http://localhost:5555/dashboards/sales/"},
      {"127.0.0.1:4000", "http://localhost:5555", "http://127.0.0.1:5555/dashboards/sales/"},
      {"[::1]:4000", "http://localhost:5555", "http://localhost:5555/dashboards/sales/"},
      {"", "http://localhost:5555", "http://localhost:5555/dashboards/sales/"},
      {"evil.example", "http://localhost:5555", "http://localhost:5555/dashboards/sales/"},
      {"localhost:4000", "", ""},
      {"localhost:4000", "http://localhost", ""},
      {"localhost:4000", "http://localhost:55x5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::string(c.origin));
    const std::string view = FirstView("/dashboards/sales/", "", c.host, "/srv/shop", c.origin);
    // An empty src marks an origin that cannot be framed: empty, without a port, or with a port
    // that is not a number such as 55x5. The whole view is then left out, not just the frame.
    if (c.src.empty()) {
      EXPECT_EQ(view, "");
      continue;
    }
    EXPECT_NE(view.find(fmt::format("<iframe src=\"{}\" title=\"Dashboard sales\"", c.src)),
              std::string::npos)
        << view;
  }
}

TEST(FirstView, TheProjectDirectoryIsEscapedAndItsMarksAreNotFilledIn) {
  // Holds the characters HTML gives a meaning to, plus two of the template's own placeholder
  // names, to catch a directory that is filled in first and then scanned again.
  const std::string dir = "/p/<x>&\"'__QOV_DASHBOARD__ __QOV_FRAME_ORIGIN__";
  const std::string view =
      FirstView("/dashboards/sales/", "", "localhost", dir, "http://localhost:9");
  // The five special characters become entities while the placeholder names stay as plain text.
  const std::string escaped = "/p/&lt;x&gt;&amp;&#34;&#39;__QOV_DASHBOARD__ __QOV_FRAME_ORIGIN__";
  EXPECT_NE(view.find("title=\"" + escaped + "\">" + escaped + "</p>"), std::string::npos) << view;
  // The template's real placeholders are still filled in, here from a Host without a port and an
  // origin with port 9.
  EXPECT_NE(view.find("src=\"http://localhost:9/dashboards/sales/\""), std::string::npos);
  EXPECT_EQ(view.find("<x>"), std::string::npos);
}

TEST_F(PageRouteTest, TheAppScriptIsServedFromItsOwnAddress) {
  Response res = serve("GET", "/qov/pages/app.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8");
  // With no-cache a browser may keep the script but has to ask again before using it, which is
  // where the ETag comes in.
  EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.body, "/*page*/ built(src/pages/app.tsx);");
  pages->fail = true;
  res = serve("GET", "/qov/pages/app.js");
  EXPECT_EQ(res.status, 500);
  // The client learns that the build failed, but the bundler's own message must stay out of the
  // response.
  EXPECT_EQ(res.body.find("bundler said no"), std::string::npos);
}

// A document or the app script asked again with the tag of the last answer costs no
// body; a tag of other content, or none, gets the whole answer.
TEST_F(PageRouteTest, RevalidationWithTheLastTagIsNotModified) {
  // Two documents and the script, as both kinds of answer follow the same revalidation rules.
  for (const char* path : {"/", "/catalog", "/qov/pages/app.js"}) {
    SCOPED_TRACE(path);
    Response first = serve("GET", path);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    // 34 characters are the two quotes and 32 between them. The quotes are part of the tag, and
    // the cases below rely on that when they build lists and strip them.
    ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"') && tag.size() == 34) << tag;
    struct Case {
      std::string method, if_none_match;
      int status;
    };
    // If-None-Match compares weakly, so a W/ prefix does not matter; a list matches when one of
    // its tags does, and * matches whatever is current.
    const Case cases[] = {
        {"GET", tag, 304},
        {"HEAD", tag, 304},
        {"GET", "W/" + tag, 304},
        {"GET", "\"other\", " + tag, 304},
        {"GET", "*", 304},
        {"GET", "\"other\"", 200},
        {"GET", tag.substr(1, tag.size() - 2), 200},  // unquoted: not a tag
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.if_none_match);
      Response res = serve(c.method, path, c.if_none_match);
      EXPECT_EQ(res.status, c.status);
      // The tag and the cache rule are sent with a 304 as well as with a 200, so the client can go
      // on revalidating.
      EXPECT_EQ(res.Header("ETag"), tag);
      EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
      if (c.status == 304) {
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.Header("Content-Type"), "");
      } else {
        // Both rows that expect 200 use GET, so comparing with the first body is valid; the HEAD
        // row expects 304.
        EXPECT_EQ(res.body, first.body);
      }
    }
  }
  // A new build of the app gives the script a new tag, and the old one no longer holds.
  const std::string old_tag = serve("GET", "/qov/pages/app.js").Header("ETag");
  // Changes the builder's output under the same registered route, so the 200 below shows that the
  // tag follows the content and not the address.
  pages->version = "2";
  Response res = serve("GET", "/qov/pages/app.js", old_tag);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.Header("ETag"), old_tag);
  EXPECT_EQ(res.body, "/*page2*/ built(src/pages/app.tsx);");
}

TEST_F(PageRouteTest, ErrorPagesCarryNoTag) {
  // The * would match any tag, so a 404 here shows that the error is answered before or apart from
  // revalidation.
  Response res = serve("GET", "/servers/ghost/secrets", "*");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("ETag"), "");
  pages->fail = true;
  res = serve("GET", "/", "*");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("ETag"), "");
}

TEST_F(PageRouteTest, SecretPageOfAnUnconfiguredAliasIsANotFoundErrorPage) {
  Response res = serve("GET", "/servers/ghost/secrets");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find(R"(window.__qov_error = { status: 404, message: "Not Found" };)"),
            std::string::npos);
  EXPECT_NE(res.body.find("<script>/*error page*/</script>"), std::string::npos);
  EXPECT_EQ(res.body.find("__qov_context"), std::string::npos);
}

TEST_F(PageRouteTest, WithoutAConfigReaderEverySecretPageGetsTheApp) {
  // A second router is needed because the fixture's own already has the route with its config
  // reader.
  Router bare;
  Route open = route;
  // Without a reader there is nothing to look the alias up in, so ghost gets the app instead of
  // the 404 of the test above.
  open.config_reader = nullptr;
  ASSERT_FALSE(open.Register(bare));
  Request req;
  req.method = "GET";
  req.raw_path = "/servers/ghost/secrets";
  req.ctx = base::Context::Background();
  Response res;
  bare.Serve(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("__qov_context"), std::string::npos);
}

TEST_F(PageRouteTest, ABuildFailureIsA500ErrorPageAndTheNextRequestBuildsAgain) {
  pages->fail = true;
  // The document only links the script, yet asking for it builds the app, so a broken build shows
  // as an error page here and not as a page whose script fails to load.
  Response res = serve("GET", "/catalog");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find(R"(message: "Internal Server Error")"), std::string::npos);
  EXPECT_EQ(res.body.find("bundler said no"), std::string::npos);
  // The success that follows shows that a failed build is not remembered.
  pages->fail = false;
  EXPECT_EQ(serve("GET", "/catalog").status, 200);
}

// The error page's script is built once, when the web app is first asked for a page or
// an error page, never at start (a gateway whose app nobody opens starts no bundler for
// it): a page that fails later because the bundler is gone gets that script, and when
// even that build failed, the plain page. Neither ends the process.
TEST(ErrorPages, TheScriptIsBuiltOnceWhenFirstNeededAndAFailureLeavesThePlainPage) {
  auto builder = std::make_shared<fakePages>();
  MgmtPages built = ProvideMgmtPages(builder);
  // Providing the pages builds nothing; the first Get does.
  EXPECT_EQ(builder->builds, 0);
  ASSERT_NE(built.error_js->Get(), nullptr);
  EXPECT_EQ(builder->builds, 1);
  // A second Get returns the same script.
  EXPECT_EQ(*built.error_js->Get(), "/*page*/ built(src/pages/error.tsx);");

  auto broken = std::make_shared<fakePages>();
  broken->fail = true;
  MgmtPages plain = ProvideMgmtPages(broken);
  EXPECT_EQ(plain.error_js->Get(), nullptr);
  // The failure keeps the builder's message for the server's own use, although responses leave it
  // out.
  EXPECT_NE(plain.error_js->Failure().Message().find("bundler said no"), std::string::npos);

  struct Case {
    std::shared_ptr<const ErrorPageScript> script;
    bool with_script;
  };
  // One script was built before the bundler broke and the other failed, so the same failing
  // requests show both forms of the error page.
  for (const Case& c : {Case{built.error_js, true}, Case{plain.error_js, false}}) {
    SCOPED_TRACE(c.with_script);
    auto pages = std::make_shared<fakePages>();
    pages->fail = true;  // every build from now on fails
    Route route;
    route.working_dir = "/srv/projects/shop";
    route.dashboard_url = "http://localhost:51234";
    route.error_js = c.script;
    route.pages = pages;
    Router router;
    ASSERT_FALSE(route.Register(router));
    // Asked twice to show that the first failure leaves the route able to answer again.
    for (int i = 0; i < 2; ++i) {
      Request req;
      req.method = "GET";
      req.raw_path = "/catalog";
      req.ctx = base::Context::Background();
      Response res;
      router.Serve(req, res);
      EXPECT_EQ(res.status, 500);
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res.body.find("<title>Error 500 — QOV</title>"), std::string::npos);
      EXPECT_EQ(res.body.find("built(src/pages/error.tsx)") != std::string::npos, c.with_script);
      // React is loaded just for the page that has a script to run; the plain page carries its
      // status and message in the HTML itself, as checked below.
      EXPECT_EQ(res.body.find("/qov/react.js") != std::string::npos, c.with_script);
      if (!c.with_script) {
        EXPECT_NE(res.body.find(">500</h1>"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find(">Internal Server Error</p>"), std::string::npos) << res.body;
      }
    }
    // Only the app was tried; the error page was not built again.
    EXPECT_EQ(pages->builds, 2);
  }
}

// The first page the app is asked for starts the error page's build, without waiting
// for it: the script is then ready before a later failure of the bundler.
TEST(ErrorPages, TheFirstPageStartsTheBuild) {
  class signalling final : public PageBuilder {
   public:
    base::Result<std::string> BuildPage(const base::Context&, std::string_view) const override {
      // A promise can be fulfilled once and a second set_value throws, so call_once lets BuildPage
      // run more than once.
      std::call_once(once, [this] { called.set_value(); });
      return std::string("/*error page*/");
    }
    mutable std::once_flag once;
    mutable std::promise<void> called;
  };
  auto errors = std::make_shared<signalling>();
  auto started = errors->called.get_future();
  Route route;
  route.working_dir = "/srv/projects/shop";
  route.dashboard_url = "http://localhost:51234";
  route.error_js = ProvideMgmtPages(errors).error_js;
  // The app page has its own builder, so the signal can come from the error page's build alone.
  route.pages = std::make_shared<fakePages>();
  Router router;
  ASSERT_FALSE(route.Register(router));
  // Registering the route must not start the build. The timeout is the expected result, so this
  // wait costs the test its full 50 milliseconds.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Request req;
  req.method = "GET";
  req.raw_path = "/catalog";
  req.ctx = base::Context::Background();
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.status, 200);
  // The build may still be getting under way when the response is done, so the test waits for it;
  // 30 seconds is a ceiling for slow machines.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The signal is given at the start of BuildPage, before its result exists, so Get must deliver
  // the finished script even if the build is still returning.
  EXPECT_EQ(*route.error_js->Get(), "/*error page*/");
}

TEST(ErrorPages, ThePlainPageEscapesItsMessage) {
  Response res;
  // The message has quotes, angle brackets and an ampersand, which must reach the page as entities
  // and not as markup.
  render::WritePlainErrorPage(res, 404, "no <b>\"such\"</b> & thing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(res.body.find(">no &lt;b&gt;&#34;such&#34;&lt;/b&gt; &amp; thing</p>"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(res.body.find("<b>"), std::string::npos);
}

TEST_F(PageRouteTest, HeadGetsTheSameStatusAndHeadersAsGet) {
  // Covers pages with status 200 and a 404 error page, so the rule holds for errors too.
  for (const char* path : {"/", "/servers/ghost/secrets", "/efficiency"}) {
    SCOPED_TRACE(path);
    Response get = serve("GET", path);
    Response head = serve("HEAD", path);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
  }
}

TEST_F(PageRouteTest, OtherMethodsAndAddressesAreNotPages) {
  // A known address with an unsupported method is a 405, while an address that matches no page,
  // such as one with too many segments, is a 404.
  EXPECT_EQ(serve("POST", "/catalog").status, 405);
  EXPECT_EQ(serve("GET", "/nowhere").status, 404);
  EXPECT_EQ(serve("GET", "/servers/a/b/c").status, 404);
}

TEST(PageContext, AWorkingDirWithQuotesAndBackslashesStaysInsideItsString) {
  struct Case {
    std::string dir;
    std::string title;
  };
  // The title is what follows the last slash once a trailing one is dropped, so /srv/shop/ gives
  // shop and the script example gives script>. A backslash does not separate, and "/" alone stays
  // as it is.
  const Case cases[] = {
      {R"(/home/u/my "quoted" proj)", R"(my "quoted" proj)"},
      {R"(/home/u/back\slash\)", R"(back\slash\)"},
      {"/home/u/</script><script>alert(1)</script>", "script>"},
      {"/home/u/it's & <more>", "it's & <more>"},
      {"/", "/"},
      {"/srv/shop/", "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string script = ContextScript(c.dir, "http://localhost:1", "http://localhost:2");
    // An HTML parser ends a script element at </script even inside a string literal, so no "</"
    // may appear in the generated text.
    EXPECT_EQ(script.find("</"), std::string::npos);
    // ContextScript returns the bare statement, so the tags contextOf searches for are added here.
    auto ctx = contextOf("<script>" + script + "</script>");
    EXPECT_EQ(ctx["project_dir"], c.dir);
    EXPECT_EQ(ctx["dashboard_url"], "http://localhost:1");
    EXPECT_EQ(ctx["dashboard_origin"], "http://localhost:2");
    EXPECT_EQ(TitleFor(c.dir), c.title);
  }
}

// The real pages from the sources carried in the binary.
TEST(EmbeddedPages, AppAndErrorPagesBuildFromTheCarriedSources) {
  // Needs an esbuild that can be found on the machine; without one the test fails here with the
  // reason.
  auto esbuild = render::FindEsbuild();
  ASSERT_TRUE(esbuild) << esbuild.error().Message();
  auto renderer = render::Renderer::Start(*esbuild);
  ASSERT_TRUE(renderer) << renderer.error().Message();
  auto builder = std::make_shared<RendererPageBuilder>(
      std::shared_ptr<render::Renderer>(std::move(*renderer)), std::make_shared<EmbeddedSources>());
  auto ctx = base::Context::Background();
  MgmtPages pages = ProvideMgmtPages(builder);
  ASSERT_NE(pages.error_js->Get(), nullptr) << pages.error_js->Failure().Message();
  EXPECT_NE(pages.error_js->Get()->find("Unknown error"), std::string::npos);
  auto app = builder->BuildPage(ctx, kAppPage);
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_NE(app->find("window.__qov.components"), std::string::npos);
  // The frame page is not part of MgmtPages as used here, so it is built directly through the same
  // builder.
  auto frame = builder->BuildPage(ctx, "src/pages/dashboard-frame.tsx");
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_NE(frame->find("__qov_frame"), std::string::npos);
  // A path that is not among the carried sources gives an error value, not an empty file.
  EXPECT_FALSE(EmbeddedSources().ReadFile("src/pages/missing.tsx"));
}

}  // namespace
}  // namespace qov::httpserver::mgmthandler
