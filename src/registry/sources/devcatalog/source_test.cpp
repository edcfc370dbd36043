#include "registry/sources/devcatalog/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "testing/base.h"
#include "testing/registry.h"

namespace qov::registry::sources::devcatalog {
namespace {

using base::Error;
using base::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kLatest =
    R"({"io.modelcontextprotocol.registry/official":{"status":"active","isLatest":true}})";
constexpr std::string_view kNotLatest =
    R"({"io.modelcontextprotocol.registry/official":{"status":"active"}})";

class Catalog {
 public:
  const std::string& Root() const { return dir_.Path(); }
  std::string Url() const { return "file://" + dir_.Path(); }

  void Put(const std::string& rel, std::string_view content) {
    std::string path = dir_.Path() + "/" + rel;
    ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
    std::ofstream(path, std::ios::binary) << content;
  }
  void Server(const std::string& dir, std::string_view name, std::string_view version) {
    Put(dir + "/server.json",
        R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) + R"("})");
  }

  Result<std::vector<ServerResponse>> List(const ListOptions& options = {}) {
    Result<Source> source = NewSource(Root(), Url());
    if (!source) return base::Fail(source.error());
    return source->ListServers(base::Context(), options);
  }

 private:
  base::testing::TempDir dir_;
};

// "name@version:latest|-" per record.
std::vector<std::string> summary(const std::vector<ServerResponse>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    EXPECT_TRUE(r.meta == kLatest || r.meta == kNotLatest) << r.meta;
    out.push_back(r.server.name + "@" + r.server.version + (r.meta == kLatest ? ":latest" : ":-"));
  }
  return out;
}

TEST(DevcatalogTest, ListsOneServerPerSubdirectory) {
  Catalog c;
  c.Server("b", "io.example/bravo", "2.0.0");
  c.Put("a/server.json", R"({"name":"io.example/alpha","version":"1.0.0","title":"Alpha",
      "packages":[{"registryType":"npm","identifier":"alpha"}],"_meta":{"k": 1},"unknown":true})");
  Result<std::vector<ServerResponse>> got = c.List();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(summary(*got),
              ElementsAre("io.example/alpha@1.0.0:latest", "io.example/bravo@2.0.0:latest"));
  EXPECT_EQ((*got)[0].server.title, "Alpha");
  EXPECT_EQ((*got)[0].server.meta, R"({"k": 1})");
  EXPECT_EQ((*got)[0].server.packages.size(), 1u);

  // Options change nothing: every call reads the whole directory.
  ListOptions options{"2026-01-01T00:00:00Z", "alpha", 1};
  Result<std::vector<ServerResponse>> again = c.List(options);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

TEST(DevcatalogTest, FlagsTheLatestVersionOfEachName) {
  struct Case {
    std::vector<std::string> versions;  // in directories d0, d1, ...
    std::vector<std::string> want;
  } cases[] = {
      {{"1.2.0", "1.10.0"}, {"s@1.2.0:-", "s@1.10.0:latest"}},
      {{"2.0.0-beta.1", "1.9.0"}, {"s@2.0.0-beta.1:-", "s@1.9.0:latest"}},
      {{"2.0.0-beta.1", "2.0.0-beta.2"}, {"s@2.0.0-beta.1:-", "s@2.0.0-beta.2:latest"}},
      {{"1.0", "1.0.0"}, {"s@1.0:latest", "s@1.0.0:-"}},
      {{"v1.0.0+b", "1.0.0+a"}, {"s@v1.0.0+b:latest", "s@1.0.0+a:-"}},
  };
  for (const Case& tc : cases) {
    Catalog c;
    for (size_t i = 0; i < tc.versions.size(); ++i)
      c.Server("d" + std::to_string(i), "s", tc.versions[i]);
    Result<std::vector<ServerResponse>> got = c.List();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(summary(*got), tc.want);
  }
}

TEST(DevcatalogTest, IgnoresEverythingButSubdirectoryServerFiles) {
  Catalog c;
  c.Server("a", "io.example/a", "1.0.0");
  c.Put("server.json", "not even json");
  c.Put("a/deeper/server.json", "not even json");
  c.Put("a/readme.md", "# a");
  c.Put("b/server.json.bak", "{");
  c.Put("c/server.json/inner", "a directory named server.json is not a file");
  // A link to a directory is not followed; a link named server.json is read through.
  c.Server("outside/real", "io.example/outside", "1.0.0");
  ASSERT_EQ(symlink((c.Root() + "/outside/real").c_str(), (c.Root() + "/link").c_str()), 0);
  c.Put("target.json", R"({"name":"io.example/linked","version":"3.0.0"})");
  ASSERT_FALSE(base::MkdirAll(c.Root() + "/z", 0755));
  ASSERT_EQ(symlink((c.Root() + "/target.json").c_str(), (c.Root() + "/z/server.json").c_str()), 0);

  Result<std::vector<ServerResponse>> got = c.List();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(summary(*got),
              ElementsAre("io.example/a@1.0.0:latest", "io.example/linked@3.0.0:latest"));
}

TEST(DevcatalogTest, OneBadFileFailsTheWholeListing) {
  Catalog c;
  c.Server("a", "io.example/ok", "1.0.0");
  c.Put("x/server.json", R"({"name":"io.example/x"})");
  registry::testing::LogCapture logs;
  Result<std::vector<ServerResponse>> got = c.List();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "devcatalog validation failed: x/server.json: server.version is required");
  EXPECT_TRUE(Is(got.error(), kErrDevcatalogValidationFailed));
  const ValidationError* v = base::As<ValidationError>(got.error());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->file_errors,
              ElementsAre(FileError{"x/server.json", "server.version is required"}));

  auto warns = logs.WithMessage("devcatalog per-file validation error");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["component"], "devcatalog-source");
  EXPECT_EQ(warns[0]["source_url"], c.Url());
  EXPECT_EQ(warns[0]["relative_path"], "x/server.json");
  EXPECT_EQ(warns[0]["error"], "server.version is required");
}

TEST(DevcatalogTest, FileErrorsInWalkOrderThenDuplicates) {
  Catalog c;
  c.Server("a", "io.example/dup", "1.0.0");
  c.Server("b", "io.example/dup", "1.0.0");
  c.Put("c/server.json", R"({"version":"1.0.0"})");
  c.Server("d", "io.example/d", "latest");
  c.Put("e/server.json", R"({"name":"io.example/e","version":"1"} {})");
  c.Put("f/server.json", R"({"name":5,"version":"1"})");
  c.Server("g", "io.example/dup", "1.0.0");
  c.Server("h", "io.example/dup", "1.0");
  ASSERT_EQ(symlink((c.Root() + "/missing").c_str(), (c.Root() + "/i").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(c.Root() + "/j", 0755));
  ASSERT_EQ(symlink((c.Root() + "/missing").c_str(), (c.Root() + "/j/server.json").c_str()), 0);

  registry::testing::LogCapture logs;
  Result<std::vector<ServerResponse>> got = c.List();
  ASSERT_FALSE(got);
  const ValidationError* v = base::As<ValidationError>(got.error());
  ASSERT_TRUE(v);
  std::vector<std::string> rels, msgs;
  for (const FileError& fe : v->file_errors) {
    rels.push_back(fe.rel);
    msgs.push_back(fe.msg);
  }
  EXPECT_THAT(rels, ElementsAre("c/server.json", "d/server.json", "e/server.json", "f/server.json",
                                "j/server.json", "b/server.json", "g/server.json"));
  EXPECT_EQ(msgs[0], "server.name is required");
  EXPECT_THAT(msgs[1], StartsWith(R"(server.version "latest" is not valid semver: )"));
  EXPECT_THAT(msgs[2], StartsWith("malformed JSON: "));
  EXPECT_EQ(msgs[3], "malformed JSON: name: expected string, got number");
  EXPECT_THAT(msgs[4], StartsWith("read: open "));
  EXPECT_THAT(msgs[4], HasSubstr("no such file or directory"));
  EXPECT_EQ(msgs[5],
            "duplicate (server.name=\"io.example/dup\", server.version=\"1.0.0\") \u2014 first "
            "seen in a/server.json");
  EXPECT_EQ(msgs[6],
            "duplicate (server.name=\"io.example/dup\", server.version=\"1.0.0\") \u2014 first "
            "seen in a/server.json");
  EXPECT_THAT(
      got.error().Message(),
      StartsWith(
          "devcatalog validation failed: c/server.json: server.name is required; d/server.json: "));
  EXPECT_EQ(logs.WithMessage("devcatalog per-file validation error").size(), 7u);
}

TEST(DevcatalogTest, EmptyRootAndEndedContext) {
  Catalog c;
  Result<std::vector<ServerResponse>> got = c.List();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  Result<Source> source = NewSource(c.Root(), c.Url());
  ASSERT_TRUE(source);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  got = source->ListServers(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::kErrCanceled));
}

TEST(DevcatalogTest, RootChecks) {
  Result<Source> s = NewSource("", "file:///x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(kErrDevcatalogNilFilesystem));

  base::testing::TempDir dir;
  s = NewSource(dir.Path() + "/nope", "file:///nope");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "devcatalog \"file:///nope\": stat " + dir.Path() + "/nope: no such file or directory");

  std::ofstream(dir.Path() + "/f") << "x";
  s = NewSource(dir.Path() + "/f", "file:///f");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "devcatalog: root is not a directory: \"file:///f\"");
  EXPECT_TRUE(Is(s.error(), kErrDevcatalogRootNotDirectory));

  // A root that disappears later fails the walk.
  std::string root = dir.Path() + "/gone";
  ASSERT_FALSE(base::MkdirAll(root, 0755));
  s = NewSource(root, "file://" + root);
  ASSERT_TRUE(s);
  ASSERT_EQ(rmdir(root.c_str()), 0);
  Result<std::vector<ServerResponse>> got = s->ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "devcatalog: walking source: open .: no such file or directory");
}

}  // namespace
}  // namespace qov::registry::sources::devcatalog
