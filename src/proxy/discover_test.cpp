/*
 * Tests the marker scan, the tool built on it and the adapter for the catalog service. The scan
 * tests use either a real temporary directory tree or a scripted stat function, so they check both
 * how links and odd paths behave and exactly which paths are queried. The tool tests put a fake
 * catalog behind the handler, call it with raw params and unpack the JSON answer into a small
 * struct. The rest pin the tool definition, compare the guidance with a stored text and check the
 * conversion of catalog records.
 */
#include "proxy/discover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "proxy/discover_catalog.h"
#include "registry/catalog_service.h"
#include "testing/base.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using testing::Patience;

// The argument is pasted in unchecked, so a case can pass something other than an array to try a
// malformed declaration.
std::string Markers(std::string_view files_json) {
  return R"({"com.brimvale.qov/markers":)" + std::string(files_json) + "}";
}

// A project directory with a file, a nested directory, a link to each, a dangling link
// and a link that loops; beside it, where ".." leads, a file that must never be a hit.
struct Project {
  Project() : dir(root.Path() + "/project") {
    // An empty error converts to false, so this expects success. It also creates the project
    // directory itself, which the files and links below need.
    EXPECT_FALSE(base::MkdirAll(dir + "/.github/workflows", 0755));
    Touch(dir + "/go.mod");
    Touch(root.Path() + "/secret.txt");
    // Link targets are relative and resolve from the directory that holds the link, so this one
    // means the project's own go.mod wherever the temporary root lies.
    EXPECT_EQ(symlink("go.mod", (dir + "/link-to-file").c_str()), 0);
    EXPECT_EQ(symlink(".github", (dir + "/link-to-dir").c_str()), 0);
    EXPECT_EQ(symlink("missing", (dir + "/dangling").c_str()), 0);
    // The link names itself, so following it ends in an error instead of a file.
    EXPECT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
  }
  static void Touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << path;
    close(fd);
  }
  // Must stay declared before `dir`, whose initializer calls root.Path(): members are built in
  // declaration order.
  base::testing::TempDir root;
  std::string dir;
};

// Flattens hits to "source:path" strings and sorts them, so that cases compare contents without
// fixing the order across files.
std::vector<std::string> Hits(const std::vector<MarkerResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    EXPECT_EQ(r.path, r.pattern);
    out.push_back(r.source + ":" + r.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanMarkersTest, DeclaredMarkersThatExistInTheProjectAreHits) {
  Project project;
  struct Case {
    std::string name;
    std::string meta;  // the server object's own _meta
    std::vector<std::string> hits;
  };
  // Expected hits stand in sorted order, as Hits returns them: "s:link-to-dir/workflows" precedes
  // "s:link-to-file" although it is declared second. The "leaves the project" markers name a file
  // that does exist beside the project, so an empty answer shows the path was refused and not
  // merely missing. The unparseable meta lacks its closing "]}" after a readable go.mod marker, so
  // reading it halfway would show up as a hit.
  const Case cases[] = {
      {"file", Markers(R"([{"file":"go.mod"}])"), {"s:go.mod"}},
      {"directory", Markers(R"([{"file":".github/workflows"}])"), {"s:.github/workflows"}},
      {"links to a file and a directory",
       Markers(R"([{"file":"link-to-file"},{"file":"link-to-dir/workflows"}])"),
       {"s:link-to-dir/workflows", "s:link-to-file"}},
      {"absolute marker counts from the project",
       Markers(R"([{"file":"/go.mod"}])"),
       {"s:/go.mod"}},
      {"untidy path inside the project",
       Markers(R"([{"file":"./.github/../go.mod"}])"),
       {"s:./.github/../go.mod"}},
      {"missing file", Markers(R"([{"file":"Cargo.toml"}])"), {}},
      {"dangling link", Markers(R"([{"file":"dangling"}])"), {}},
      {"link loop", Markers(R"([{"file":"loop"}])"), {}},
      {"leaves the project",
       Markers(R"([{"file":"../secret.txt"},{"file":"/../secret.txt"}])"),
       {}},
      {"marker value is an object", Markers(R"({"file":"go.mod"})"), {}},
      {"elements without a text file",
       Markers(R"([{"file":3},{"path":"go.mod"},"go.mod",null,{"file":"go.mod"}])"),
       {"s:go.mod"}},
      {"meta is null", "null", {}},
      {"meta does not parse", R"({"com.brimvale.qov/markers":[{"file":"go.mod"})", {}},
      {"no meta", "", {}},
      {"other keys only", R"({"io.example/x":[{"file":"go.mod"}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CatalogCache> caches{{{{"s", c.meta}}}};
    EXPECT_EQ(Hits(ScanMarkers(project.dir, caches, OSStat)), c.hits);
  }
}

// Two servers claiming go.mod both hit; a server listed in two registries, or declaring
// a file twice, claims it twice; each distinct file is queried once.
TEST(ScanMarkersTest, EveryClaimIsAHitAndEachFileIsQueriedOnce) {
  Project project;
  std::vector<CatalogCache> caches{
      {{{"io.example/go", Markers(R"([{"file":"go.mod"},{"file":"go.mod"}])")},
        {"io.example/lint", Markers(R"([{"file":"go.mod"},{"file":"Cargo.toml"}])")}}},
      {{{"io.example/go", Markers(R"([{"file":"go.mod"}])")}}},
  };
  std::map<std::string, int> queried;
  // Counts by full path and then asks the real file system, so hits still depend on the project's
  // files while a repeated query shows as a count above 1.
  StatFunc counting = [&](const std::string& path) {
    ++queried[path];
    return OSStat(path);
  };
  auto hits = ScanMarkers(project.dir, caches, counting);
  // Claims of one file keep the catalog's order.
  std::vector<std::string> in_order;
  // Reads `hits` directly, because the sorting in Hits() would hide the order under test.
  for (const auto& h : hits) in_order.push_back(h.source + ":" + h.path);
  // Four claims on go.mod give four hits: two from the double declaration, one from the lint
  // server and one from the second listing. Cargo.toml is not in the project, so its claim gives
  // none.
  EXPECT_EQ(in_order, (std::vector<std::string>{"io.example/go:go.mod", "io.example/go:go.mod",
                                                "io.example/lint:go.mod", "io.example/go:go.mod"}));
  // Five claims name two distinct files, hence two queries; the missing file costs one as well.
  EXPECT_EQ(queried, (std::map<std::string, int>{{project.dir + "/go.mod", 1},
                                                 {project.dir + "/Cargo.toml", 1}}));
}

// A status query that fails (a file we may not look at) is no hit; a path outside the
// project is never queried.
TEST(ScanMarkersTest, FailingQueriesAreNoHitsAndOutsidePathsAreNotQueried) {
  std::vector<std::string> queried;
  // Everything but the locked file counts as existing, so if "a/../../x", which leads from /proj
  // to /x, were let through, it would appear both as a query and as a hit.
  StatFunc stat = [&](const std::string& path) -> base::Error {
    queried.push_back(path);
    if (path.ends_with("locked/go.mod")) return base::PathError("stat", path, EACCES);
    return {};
  };
  std::vector<CatalogCache> caches{
      {{{"s", Markers(R"([{"file":"locked/go.mod"},{"file":"open"},{"file":"a/../../x"}])")}}}};
  EXPECT_EQ(Hits(ScanMarkers("/proj", caches, stat)), (std::vector<std::string>{"s:open"}));
  std::sort(queried.begin(), queried.end());
  EXPECT_EQ(queried, (std::vector<std::string>{"/proj/locked/go.mod", "/proj/open"}));
}

// Serves fixed listings. With `first_fetch_done` false it blocks until the context ends and then
// answers none, although it holds listings.
class FakeCatalog final : public CatalogQuerier {
 public:
  explicit FakeCatalog(std::vector<CatalogCache> caches, bool first_fetch_done = true)
      : caches_(std::move(caches)), done_(first_fetch_done) {}
  std::vector<CatalogCache> AllEntries(const base::Context& ctx) const override {
    if (done_) return caches_;
    ctx.Wait();  // the first fetch never ends here
    return {};
  }

 private:
  std::vector<CatalogCache> caches_;
  bool done_;
};

struct ToolAnswer {
  std::string markers;  // the raw qov_markers array
  std::string text;
  bool is_error = false;
};

// Runs the handler and unpacks its answer. A handler error or a missing `_meta` is recorded as a
// test failure, and the caller still gets an answer with the unread fields left empty.
ToolAnswer Call(const mcp::ToolEntry& entry, const base::Context& ctx, std::string params) {
  mcp::ServerRequest req{nullptr, "tools/call", std::move(params), "1"};
  auto result = entry.handler(ctx, req);
  EXPECT_TRUE(result) << result.error().Message();
  ToolAnswer answer;
  if (!result) return answer;
  auto meta = result->Get("_meta");
  EXPECT_TRUE(meta);
  if (meta) {
    EXPECT_EQ(mcp::JsonObject::Parse(*meta)->Members().size(), 1u) << *meta;
    // A missing key leaves an empty string, which stays distinct from the "[]" of a list without
    // hits.
    answer.markers =
        std::string(base::json::Trim(base::json::Member(*meta, "qov_markers").value_or("")));
  }
  // The mere presence of the key counts, whatever its value.
  answer.is_error = result->Has("isError");
  // The text of all content items is joined, so extra text beside the guidance would fail the
  // comparison too.
  base::json::ForEachElement(result->Get("content").value_or("[]"), [&](std::string_view item) {
    answer.text += mcp::JsonObject::Parse(item)->GetString("text");
    return true;
  });
  return answer;
}

TEST(DiscoverToolTest, AnswersWithTheHitsInMetaAndTheGuidanceWhateverTheArguments) {
  Project project;
  auto catalog = std::make_shared<FakeCatalog>(
      std::vector<CatalogCache>{{{{"io.example/go", Markers(R"([{"file":"go.mod"}])")},
                                  {"io.example/rust", Markers(R"([{"file":"Cargo.toml"}])")}}}});
  auto tool = NewDiscoverTool(catalog, project.dir, nullptr);

  // The second params carry arguments the definition does not declare; the "/etc" path must not
  // move the scan away from the project.
  for (std::string params : {R"({"name":"qov__discover"})",
                             R"({"name":"qov__discover","arguments":{"path":"/etc","x":[1]}})"}) {
    SCOPED_TRACE(params);
    auto answer = Call(tool, Patience(), params);
    EXPECT_EQ(answer.markers, R"([{"source":"io.example/go","path":"go.mod","pattern":"go.mod"}])");
    EXPECT_EQ(answer.text, DiscoverGuidance());
    EXPECT_FALSE(answer.is_error);
  }
}

// An empty catalog, and one whose first fetch outlasts the call, give an empty list and
// the full guidance, never an error.
TEST(DiscoverToolTest, NoCatalogDataGivesAnEmptyListAndTheGuidance) {
  Project project;
  // Bounds the case whose fake waits for its context. The 50 ms start here, so they may be over
  // before that case's turn comes, which leads to the same answer.
  auto waiting = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  struct Case {
    std::string name;
    std::shared_ptr<const CatalogQuerier> catalog;
    base::Context ctx;
  };
  // The waiting catalog declares go.mod, which the project has, so an empty list in that case
  // shows that no listing was used.
  const Case cases[] = {
      {"empty catalog", std::make_shared<FakeCatalog>(std::vector<CatalogCache>{}), Patience()},
      {"no catalog", nullptr, Patience()},
      {"first fetch outlasts the call",
       std::make_shared<FakeCatalog>(
           std::vector<CatalogCache>{{{{"s", Markers(R"([{"file":"go.mod"}])")}}}}, false),
       waiting.ctx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(NewDiscoverTool(c.catalog, project.dir, OSStat), c.ctx, "{}");
    EXPECT_EQ(answer.markers, "[]");
    EXPECT_EQ(answer.text, DiscoverGuidance());
    EXPECT_FALSE(answer.is_error);
  }
}

TEST(DiscoverToolTest, DefinitionTakesNoArguments) {
  // A null catalog and stat are enough, since the handler is not called here.
  auto tool = NewDiscoverTool(nullptr, "/", nullptr);
  EXPECT_EQ(tool.tool.GetString("name"), "qov__discover");
  EXPECT_EQ(base::json::Trim(*tool.tool.Get("inputSchema")), R"({"type":"object"})");
  EXPECT_TRUE(tool.tool.GetString("description").starts_with("Scan the project directory"));
  for (auto absent : {"title", "annotations", "outputSchema"}) EXPECT_FALSE(tool.tool.Has(absent));
}

TEST(DiscoverToolTest, GuidanceIsTheWrittenText) {
  std::string_view text = DiscoverGuidance();
  std::vector<std::string> lines;
  // Splits at newlines and keeps empty lines as well as the piece after the last newline, so n
  // newlines give n + 1 lines. The 55 lines expected below therefore mean 54 newlines.
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // An assertion that ends the test, because the indexes up to 30 and the erase below would run
  // past the end of a shorter list.
  ASSERT_EQ(lines.size(), 55u);
  // The three lines of search-term examples are ours to choose; only their frame is
  // written down. The test data holds one placeholder line in their place.
  EXPECT_TRUE(lines[28].starts_with("you extracted. Use specific terms (e.g., \"")) << lines[28];
  EXPECT_TRUE(lines[29].starts_with("\"")) << lines[29];
  EXPECT_TRUE(lines[29].ends_with("\") rather than generic ones")) << lines[29];
  EXPECT_EQ(lines[30], "(e.g., \"testing\", \"database\").");
  // Removes indexes 28 to 30, as the end of the range is exclusive; with the placeholder put in,
  // 53 lines remain.
  lines.erase(lines.begin() + 28, lines.begin() + 31);
  lines.insert(lines.begin() + 28, "<search terms: 3 lines>");
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  EXPECT_EQ(joined, base::testing::SourceText("src/proxy/testdata/discover_guidance.txt"));
}

// The catalog service's answer before its first fetch (the call's context ended) is no
// caches; the conversion keeps each record's name and its server object's own _meta.
TEST(DiscoverCatalogTest, AdaptsTheCatalogService) {
  auto service = std::make_shared<registry::CatalogService>(
      std::vector<registry::RegistryConfig>{}, std::vector<registry::CatalogServiceOption>{});
  // Cancelled before the query, so AllEntries meets a context that has already ended.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(NewCatalogQuerier(service)->AllEntries(ended.ctx).empty());

  registry::RegistryCache cache;
  registry::ServerResponse record;
  record.server.name = "io.example/go";
  record.server.meta = Markers(R"([{"file":"go.mod"}])");
  // The record has a `_meta` of its own beside the server object's. Giving it different text makes
  // the last check fail if the conversion picks the wrong one.
  record.meta = R"({"io.modelcontextprotocol.registry/official":{}})";
  cache.servers = {record};
  auto converted = CatalogCachesOf({cache});
  ASSERT_EQ(converted.size(), 1u);
  ASSERT_EQ(converted[0].servers.size(), 1u);
  EXPECT_EQ(converted[0].servers[0].name, "io.example/go");
  EXPECT_EQ(converted[0].servers[0].meta, record.server.meta);
}

}  // namespace
}  // namespace qov::proxy
