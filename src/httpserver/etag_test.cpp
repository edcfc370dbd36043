/*
 * Pins entity tags at three depths: the two pure functions on literal text, the rewrite of a
 * Response held in memory, and requests served through a Router with the vendor assets mounted.
 * The first two need no routes, so their cases sit in tables. The last takes the tag out of a
 * first answer and sends it back in a second request, so it goes on only when the first was a
 * tagged 200.
 */
#include "httpserver/etag.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "httpserver/mux.h"
#include "ui/asset.h"

namespace qov::httpserver {
namespace {

TEST(StrongETag, IsTheQuotedHalfDigestOfTheContent) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(StrongETag("abc"), "\"ba7816bf8f01cfea414140de5dae2223\"");
  // One changed byte has to change the tag, or a stale copy would be confirmed by a 304.
  EXPECT_NE(StrongETag("abc"), StrongETag("abd"));
}

TEST(IfNoneMatchNames, Table) {
  // The quotes belong to the tag, just as StrongETag returns it.
  const std::string tag = "\"ab12\"";
  struct Case {
    std::string header;
    bool names;
  };
  // In the junk row the matching tag stands second, yet the unreadable first item spoils the whole
  // value. The quoted star is an ordinary tag whose opaque part is a star, not the wildcard.
  const Case cases[] = {
      {"\"ab12\"", true},
      {"  \"ab12\"  ", true},
      {"W/\"ab12\"", true},
      {"*", true},
      {" * ", true},
      {"\"x\", \"ab12\"", true},
      {"\"x\",W/\"ab12\"", true},
      {"\"x\" ,\t\"ab12\"", true},
      {"", false},
      {"\"x\"", false},
      {"\"ab12", false},               // unterminated
      {"ab12", false},                 // unquoted
      {"\"ab1\"", false},              // a prefix of it
      {"\"ab123\"", false},            // longer
      {"\"x\"junk, \"ab12\"", false},  // unreadable: answered whole
      {"w/\"ab12\"", false},           // the weak marker is upper case
      {"\"*\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IfNoneMatchNames(c.header, tag), c.names) << c.header;
}

Request get(std::string method, std::string path, std::string if_none_match = "") {
  Request req;
  req.method = std::move(method);
  req.raw_path = std::move(path);
  // An empty argument leaves the header off, so such rows test a request without If-None-Match
  // rather than one with an empty value.
  if (!if_none_match.empty()) req.headers.emplace("If-None-Match", std::move(if_none_match));
  return req;
}

TEST(AnswerWithETag, OnlyASuccessfulGetOrHeadBecomesNotModified) {
  struct Case {
    std::string method;
    int status;
    std::string if_none_match;
    int want_status;
    bool tagged;
  };
  // The 404 row names the tag exactly and the 500 row sends the wildcard, so the status alone must
  // keep both from becoming 304. POST still gets the tag but keeps its body.
  const Case cases[] = {
      {"GET", 200, "\"t\"", 304, true},  {"HEAD", 200, "\"t\"", 304, true},
      {"GET", 200, "", 200, true},       {"GET", 200, "\"u\"", 200, true},
      {"POST", 200, "\"t\"", 200, true}, {"GET", 404, "\"t\"", 404, false},
      {"GET", 500, "*", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.if_none_match);
    Request req = get(c.method, "/x", c.if_none_match);
    Response res;
    res.status = c.status;
    res.body = "body";
    res.SetHeader("Content-Type", "text/plain");
    res.SetHeader("Cache-Control", "no-cache");
    bool changed = AnswerWithETag(req, res, "\"t\"");
    EXPECT_EQ(changed, c.want_status == 304);
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_EQ(res.Header("ETag"), c.tagged ? "\"t\"" : "");
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(res.body, c.want_status == 304 ? "" : "body");
    EXPECT_EQ(res.Header("Content-Type"), c.want_status == 304 ? "" : "text/plain");
  }
}

// The assets under /qov/: each carries the tag of its bytes, made when they were built,
// and a revalidation with it is answered 304 with no body and still "no-cache".
TEST(VendorAssetETags, EveryAssetIsTaggedByItsBytesAndRevalidates) {
  Router router;
  ASSERT_FALSE(MountVendorAssets(router));
  std::set<std::string> tags;
  for (std::string_view name : ui::AssetNames()) {
    SCOPED_TRACE(name);
    auto file = ui::Asset(name);
    ASSERT_TRUE(file);
    // The tag stored with the asset must equal one computed now from its bytes, or revalidation
    // could confirm the wrong content.
    ASSERT_EQ(file->etag, StrongETag(file->bytes));
    tags.insert(std::string(file->etag));
  }
  // No two assets share bytes, so none share a tag.
  EXPECT_EQ(tags.size(), ui::AssetNames().size());

  for (const char* path :
       {"/qov/react.js", "/qov/design-system.css", "/qov/files/noto-sans-latin-400-normal.woff2"}) {
    SCOPED_TRACE(path);
    Request first_req = get("GET", path);
    Response first;
    router.Serve(first_req, first);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    ASSERT_FALSE(tag.empty());
    Request again_req = get("GET", path, tag);
    Response again;
    router.Serve(again_req, again);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(again.Header("ETag"), tag);
    // A one-digit tag can't equal a 32-digit one, so the whole body has to come back.
    Request other_req = get("GET", path, "\"0\"");
    Response other;
    router.Serve(other_req, other);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, first.body);
  }
  // A listing or a missing file is not revalidated.
  for (const char* path : {"/qov/", "/qov/missing.js"}) {
    // The wildcard matches whatever tag an answer has, so a tagged 200 here would turn into 304.
    Request req = get("GET", path, "*");
    Response res;
    router.Serve(req, res);
    EXPECT_NE(res.status, 304) << path;
    EXPECT_EQ(res.Header("ETag"), "") << path;
  }
}

}  // namespace
}  // namespace qov::httpserver
