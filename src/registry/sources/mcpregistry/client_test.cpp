/*
 * Runs the client against HTTP servers started inside the test: a handler plays the registry, the
 * client lists from its base URL, and the test checks the records, the requests the server saw,
 * the waits asked for and the error text. FakeTiming stands in for the clock and the sleep, so
 * retries cost no real time, while the cancelling test sleeps for real. Small helpers build the
 * JSON answers and shorten the resulting records to strings that are easy to compare. The pure
 * functions for the query, the Retry-After text and the back-off are also tested directly, from
 * tables of cases.
 */
#include "registry/sources/mcpregistry/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "registry/cache.h"
#include "testing/base.h"
#include "testing/registry.h"
#include "testing/registry_http.h"

namespace qov::registry::sources::mcpregistry {
namespace {

using base::Error;
using base::Result;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Registry = registry::testing::HttpRegistry;

// Returns void so that a handler, itself a void function, can answer and leave in one statement
// with `return json(...)`.
void json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// One server record in the registry's published form.
std::string record(std::string_view name, std::string_view version,
                   std::string_view status = "active",
                   std::string_view updated_at = "2026-01-01T00:00:00Z") {
  // Doubled braces come out as single ones, so "{{tenant}}" becomes the URL placeholder "{tenant}"
  // whose default is given under "variables". The five single pairs take the arguments in order;
  // the version is passed twice because both the server and its package carry it.
  return fmt::format(
      R"({{"server":{{"name":"{}","version":"{}","description":"d",)"
      R"("packages":[{{"registryType":"npm","identifier":"pkg","version":"{}","runtimeHint":"npx",)"
      R"("transport":{{"type":"stdio"}},"environmentVariables":[{{"name":"KEY","isSecret":true}}]}}],)"
      R"("remotes":[{{"type":"sse","url":"https://{{tenant}}.example/sse","variables":{{"tenant":{{"default":"acme"}}}}}}],)"
      R"("_meta":{{"com.brimvale.qov/min-version":"2026.1"}}}},)"
      R"("_meta":{{"io.modelcontextprotocol.registry/official":{{"status":"{}","updatedAt":"{}","isLatest":true}}}}}})",
      name, version, version, status, updated_at);
}

// An empty cursor leaves "nextCursor" out altogether, which the client takes as the last page. The
// cursor is pasted in unescaped, so it must not hold a quote or a backslash.
std::string page(std::vector<std::string> records, std::string_view cursor = "") {
  std::string out = R"({"servers":[)";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  out += R"(],"metadata":{)";
  if (!cursor.empty()) out += R"("nextCursor":")" + std::string(cursor) + R"(",)";
  out += R"("count":)" + std::to_string(records.size()) + "}}";
  return out;
}

std::vector<std::string> names(const std::vector<ServerResponse>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.server.name + "@" + r.server.version);
  return out;
}

// Records the waits instead of waiting.
struct FakeTiming {
  // One entry for each sleep the client asked for, in order; a test that expects no wait checks
  // that this stays empty.
  std::vector<nanoseconds> waits;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // Both functions capture `this`, so the FakeTiming must outlive each client built from it.
  // Reading `now` through the pointer also lets a test set it after construction.
  Timing Get() {
    return {[this] { return now; },
            [this](const base::Context& ctx, nanoseconds d) {
              waits.push_back(d);
              // Reports an ended context as the real wait would; otherwise the empty error lets
              // the client send its next request at once.
              return ctx.Err();
            }};
  }
};

// The null HTTP client makes the constructor build the default one, so these tests go through the
// real transport.
Client client(const Registry& r, FakeTiming& timing) {
  return Client(r.Base(), nullptr, timing.Get());
}

// Three pages: two records, then a null server list that still names a next cursor, then one
// record. The middle page shows that the cursor alone decides whether to go on, since a page
// without servers does not end the listing.
TEST(ClientTest, FollowsTheCursorAcrossPages) {
  Registry r([](const httplib::Request& req, httplib::Response& res) {
    std::string cursor = req.get_param_value("cursor");
    if (cursor.empty())
      return json(res,
                  page({record("io.example/a", "1.0.0"), record("io.example/b", "1.0.0")}, "c1"));
    if (cursor == "c1") return json(res, R"({"servers":null,"metadata":{"nextCursor":"c 2/="}})");
    if (cursor == "c 2/=") return json(res, page({record("io.example/c", "2.0.0")}));
    // A cursor that came back altered, for example wrongly escaped, matches none of the branches
    // above and fails the listing.
    json(res, "{}", 500);
  });
  FakeTiming timing;
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(names(*got),
              ElementsAre("io.example/a@1.0.0", "io.example/b@1.0.0", "io.example/c@2.0.0"));
  EXPECT_THAT(r.Targets(), ElementsAre("/v0.1/servers?", "/v0.1/servers?cursor=c1",
                                       "/v0.1/servers?cursor=c+2%2F%3D"));
  // The base URL carries no credentials here, so no Authorization header may appear.
  for (const auto& seen : r.Requests()) {
    EXPECT_EQ(seen.authorization, "");
    EXPECT_FALSE(seen.has_accept_or_agent);
  }
  // The records keep every field of the model, `_meta` as sent.
  const ServerResponse& a = (*got)[0];
  // The at() calls throw on a missing element, so a field lost in decoding fails the test instead
  // of reading out of range.
  EXPECT_EQ(a.server.packages.at(0).environment_variables.at(0).name, "KEY");
  EXPECT_EQ(a.server.remotes.at(0).variables.at("tenant").default_, "acme");
  EXPECT_EQ(a.server.meta, R"({"com.brimvale.qov/min-version":"2026.1"})");
  EXPECT_TRUE(OfficialMeta(a).is_latest);
  EXPECT_TRUE(timing.waits.empty());
}

// The options are given as updated_since, search, limit, while the query comes out in name order.
// A limit of 0 or -1 counts as unset, and the characters "~_.-" pass through unescaped.
TEST(ClientTest, QueryText) {
  struct Case {
    ListOptions options;
    const char* cursor;
    const char* want;
  } cases[] = {
      {{}, "", ""},
      {{"2026-01-02T03:04:05Z", "", 0}, "abc", "cursor=abc&updated_since=2026-01-02T03%3A04%3A05Z"},
      {{"", "weather tools&more", 25}, "", "limit=25&search=weather+tools%26more"},
      {{"", "", -1}, "", ""},
      {{"t", "s", 1}, "c~_.-", "cursor=c~_.-&limit=1&search=s&updated_since=t"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeListOptions(c.options, c.cursor), c.want);
}

// Walks the whole refresh: list everything, write the cache, read it back, ask only for what
// changed since, and merge. The second request works only if the stamp survived the trip through
// the file, because the handler answers any other updated_since with 400.
TEST(ClientTest, IncrementalListingMergesIntoTheCache) {
  Registry r([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("updated_since").empty())
      return json(res,
                  page({record("A", "1.0"), record("B", "1.0", "active", "2026-01-02T00:00:00Z"),
                        record("C", "1.0", "active", "2026-01-03T00:00:00Z")}));
    if (req.get_param_value("updated_since") == "2026-01-03T00:00:00Z")
      return json(res, page({record("B", "1.0", "deprecated", "2026-01-04T00:00:00Z"),
                             record("A", "1.0", "deleted", "2026-01-05T00:00:00Z"),
                             record("D", "1.0", "active", "2026-01-06T00:00:00Z")}));
    json(res, "{}", 400);
  });
  base::testing::TempDir dir;
  std::string path = dir.Path() + "/" + *CacheFilename(r.Base());
  FakeTiming timing;
  Client c = client(r, timing);

  Result<std::vector<ServerResponse>> full = c.ListServers(base::Context(), {});
  ASSERT_TRUE(full) << full.error().Message();
  // The last record, C, has the newest stamp of the full listing, 2026-01-03, and that stamp
  // becomes the updated_since of the next request.
  CacheFile file{std::chrono::system_clock::now(), OfficialMeta(full->back()).updated_at, *full};
  // The call returns an error value that tests true on failure, so false means the file was
  // written.
  ASSERT_FALSE(WriteCacheFile(base::Context(), path, file));

  Result<std::optional<CacheFile>> cached = ReadCacheFile(base::Context(), path);
  ASSERT_TRUE(cached && *cached);
  Result<std::vector<ServerResponse>> delta =
      c.ListServers(base::Context(), ListOptions{(*cached)->updated_since, "", 0});
  ASSERT_TRUE(delta) << delta.error().Message();
  std::vector<ServerResponse> merged = MergeCacheEntries((*cached)->servers, *delta);
  // C is untouched and stays. B is replaced by its deprecated record, A is gone because the delta
  // marks it deleted, and D is new.
  EXPECT_THAT(names(merged), ElementsAre("C@1.0", "B@1.0", "D@1.0"));
  EXPECT_EQ(OfficialMeta(merged[1]).status, "deprecated");
  EXPECT_THAT(r.Targets().back(), ::testing::EndsWith("updated_since=2026-01-03T00%3A00%3A00Z"));
}

// The registry throttles each request, so the client uses up its whole budget: ten requests, nine
// waits, then one error that names the count.
TEST(ClientTest, ThrottledWithoutRetryAfterBacksOffUntilTheBudgetEnds) {
  Registry r([](const httplib::Request&, httplib::Response& res) { json(res, "{}", 429); });
  FakeTiming timing;
  registry::testing::LogCapture logs;
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "registry rate limited (HTTP 429): retry budget exhausted after 10 attempts");
  EXPECT_TRUE(Is(got.error(), kErrRegistryRateLimited));
  EXPECT_EQ(r.Requests().size(), 10u);
  // Nine waits: [0.25, 0.5) s, [0.5, 1) s, ... then [7.5, 15) s from the sixth on.
  ASSERT_EQ(timing.waits.size(), 9u);
  // Half of each doubled base: 0.5, 1, 2, 4 and 8 s give 250 ms to 4 s, and from the sixth wait on
  // the 15 s cap gives 7.5 s. The true delay lies from half the base up to just below the base, so
  // twice the lower bound is the upper one.
  const nanoseconds low[] = {250ms, 500ms, 1s, 2s, 4s, 7500ms, 7500ms, 7500ms, 7500ms};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_GE(timing.waits[i], low[i]) << "wait " << i + 1;
    EXPECT_LT(timing.waits[i], low[i] * 2) << "wait " << i + 1;
  }

  auto backing = logs.WithMessage("registry throttled; backing off before retry");
  // One record per wait. The tenth answer logs the "budget exhausted" message instead, which is
  // checked further down with attempt 10.
  ASSERT_EQ(backing.size(), 9u);
  EXPECT_EQ(backing[0]["level"], "DEBUG");
  EXPECT_EQ(backing[0]["component"], "registry-client");
  EXPECT_EQ(backing[0]["registry"], r.Base());
  EXPECT_EQ(backing[0]["status"], 429);
  EXPECT_EQ(backing[0]["attempt"], 1);
  EXPECT_EQ(backing[0]["retry_after"], "");
  EXPECT_EQ(backing[0]["delay"], base::FormatDuration(timing.waits[0]));
  auto done = logs.WithMessage("registry throttle retry budget exhausted; giving up");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["attempt"], 10);
}

// Each cursor is refused nine times and answered on the tenth request. That makes 3 x 10 = 30
// requests and 3 x 9 = 27 waits, far more than one budget would allow if the attempt count carried
// over from page to page.
TEST(ClientTest, EachPageHasItsOwnBudget) {
  std::mutex mu;
  std::map<std::string, int> asked;
  Registry r([&](const httplib::Request& req, httplib::Response& res) {
    std::string cursor = req.get_param_value("cursor");
    int n;
    {
      // Handlers run on the server's threads, so the counter map is locked; the lock ends with the
      // block, before the answer is built.
      std::lock_guard lock(mu);
      n = ++asked[cursor];
    }
    if (n < 10) return json(res, "{}", 429);
    if (cursor.empty()) return json(res, page({record("a", "1")}, "p2"));
    if (cursor == "p2") return json(res, page({record("b", "1")}, "p3"));
    json(res, page({record("c", "1")}));
  });
  FakeTiming timing;
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(names(*got), ElementsAre("a@1", "b@1", "c@1"));
  EXPECT_EQ(r.Requests().size(), 30u);
  EXPECT_EQ(timing.waits.size(), 27u);
}

// The fixed clock reads 08:49:30, so the three date forms for 08:49:37 each give 7 s and the one
// for 08:49:00 gives zero. Zero is still a retry: it is recorded as a wait of 0 s.
TEST(ClientTest, ServiceUnavailableRetriesOnlyWithRetryAfter) {
  struct Case {
    const char* retry_after;
    nanoseconds want;
  } cases[] = {
      {"2", 2s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
      {"Sun Nov  6 08:49:37 1994", 7s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},  // in the past
  };
  for (const Case& c : cases) {
    int calls = 0;
    Registry r([&](const httplib::Request&, httplib::Response& res) {
      if (calls++ == 0) {
        res.set_header("Retry-After", c.retry_after);
        return json(res, "{}", 503);
      }
      json(res, page({record("a", "1")}));
    });
    FakeTiming timing;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 94 and 10 mean November 1994.
    tm.tm_year = 94, tm.tm_mon = 10, tm.tm_mday = 6, tm.tm_hour = 8, tm.tm_min = 49, tm.tm_sec = 30;
    timing.now = std::chrono::system_clock::from_time_t(timegm(&tm));
    Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
    ASSERT_TRUE(got) << c.retry_after << ": " << got.error().Message();
    EXPECT_THAT(timing.waits, ElementsAre(c.want)) << c.retry_after;
  }

  // Without the header a 503 is an ordinary failure, so one request is made and no retry follows.
  Registry plain([](const httplib::Request&, httplib::Response& res) { json(res, "{}", 503); });
  FakeTiming timing;
  Result<std::vector<ServerResponse>> got = client(plain, timing).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry error (HTTP 503)");
  EXPECT_EQ(plain.Requests().size(), 1u);
}

// "-5" does not parse as a delay, so the client falls back to the first back-off step, between 250
// and 500 ms, rather than retrying at once.
TEST(ClientTest, NegativeRetryAfterFallsBackToBackoff) {
  int calls = 0;
  Registry r([&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      res.set_header("Retry-After", "-5");
      return json(res, "{}", 429);
    }
    json(res, page({}));
  });
  FakeTiming timing;
  ASSERT_TRUE(client(r, timing).ListServers(base::Context(), {}));
  ASSERT_EQ(timing.waits.size(), 1u);
  EXPECT_GE(timing.waits[0], 250ms);
  EXPECT_LT(timing.waits[0], 500ms);
}

// The registry asks for 120 s while the context has at most 60 s left, so the client gives up
// before sleeping. The test therefore ends at once, and `waits` stays empty.
TEST(ClientTest, NoWaitPastTheDeadline) {
  Registry r([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "120");
    json(res, "{}", 429);
  });
  FakeTiming timing;
  registry::testing::LogCapture logs;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(ctx, {});
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "registry rate limited (HTTP 429): throttled with no time remaining before deadline");
  EXPECT_TRUE(timing.waits.empty());
  auto gave_up =
      logs.WithMessage("registry throttle wait would exceed context deadline; giving up");
  ASSERT_EQ(gave_up.size(), 1u);
  // The logged delay is the one the header asked for, not one shortened to fit the deadline.
  EXPECT_EQ(gave_up[0]["delay"], "2m0s");
  EXPECT_EQ(gave_up[0]["retry_after"], "120");
}

// The context has no deadline, so the 100000 s wait really begins and only the cancel can end it.
// The error must match both the unreachable sentinel and the context's own cancellation.
TEST(ClientTest, CancellingDuringABackoffEndsTheCall) {
  Registry r([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "100000");
    json(res, "{}", 429);
  });
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  // The real wait, announced as it begins.
  Timing timing{nullptr, [&](const base::Context& ctx, nanoseconds d) {
                  {
                    // The lock is released before the sleep starts; held through it, the lock
                    // would keep the canceller from waking and the cancel would never come.
                    std::lock_guard lock(mu);
                    waiting = true;
                    cv.notify_all();
                  }
                  return base::Sleep(ctx, d);
                }};
  Client c(r.Base(), nullptr, timing);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // The predicate covers a notification sent before this thread began to wait. The 30 s limit
    // lets the thread go on to cancel even if the client never sleeps.
    cv.wait_for(lock, 30s, [&] { return waiting; });
    cancel();
  });
  Result<std::vector<ServerResponse>> got = c.ListServers(ctx, {});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry unreachable: context canceled");
  EXPECT_TRUE(Is(got.error(), kErrRegistryUnreachable));
  EXPECT_TRUE(Is(got.error(), base::kErrCanceled));
}

// Only 200 counts as a page, so 204 and 304 are errors just like 404 and 500. A single request per
// case shows that none of these statuses is retried.
TEST(ClientTest, StatusErrors) {
  struct Case {
    int status;
    const char* want;
    const Error& sentinel;
  } cases[] = {
      {401, "registry authentication required (HTTP 401)", kErrRegistryAuthRequired},
      {403, "registry authentication required (HTTP 403)", kErrRegistryAuthRequired},
      {404, "registry error (HTTP 404)", kErrRegistryError},
      {204, "registry error (HTTP 204)", kErrRegistryError},
      {500, "registry error (HTTP 500)", kErrRegistryError},
      {304, "registry error (HTTP 304)", kErrRegistryError},
  };
  for (const Case& c : cases) {
    Registry r([&](const httplib::Request&, httplib::Response& res) { res.status = c.status; });
    FakeTiming timing;
    Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(Is(got.error(), c.sentinel));
    EXPECT_EQ(r.Requests().size(), 1u);
  }
}

// A cut-off object, a server list of the wrong type and a number where the version text belongs.
// Each comes with status 200, so the failure arises in decoding the body and not in the status
// check.
TEST(ClientTest, MalformedBodies) {
  for (const char* body : {"{", R"({"servers":{}})", R"({"servers":[{"server":{"version":1}}]})"}) {
    Registry r([&](const httplib::Request&, httplib::Response& res) { json(res, body); });
    FakeTiming timing;
    Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
    ASSERT_FALSE(got) << body;
    EXPECT_THAT(got.error().Message(), StartsWith("registry error: invalid response: ")) << body;
    EXPECT_TRUE(Is(got.error(), kErrRegistryError));
  }
}

// The first page succeeds and the second answers 502. The result holds only the error, so a caller
// cannot mistake the first page's record for a full listing.
TEST(ClientTest, AFailedLaterPageReturnsNothing) {
  Registry r([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("cursor").empty()) return json(res, page({record("a", "1")}, "next"));
    json(res, "{}", 502);
  });
  FakeTiming timing;
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry error (HTTP 502)");
}

// The handler holds its answer back until released, so the 300 ms deadline passes in the middle of
// a request rather than during a retry wait. The error therefore names the URL that was being
// fetched.
TEST(ClientTest, ASlowRegistryHitsTheTimeLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Registry r([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
    json(res, page({}));
  });
  FakeTiming timing;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  Result<std::vector<ServerResponse>> got = client(r, timing).ListServers(ctx, {});
  cancel();
  {
    std::lock_guard lock(mu);
    // Set before the assertions so that the handler stops waiting on every path, also when an
    // ASSERT leaves the test early.
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "registry unreachable: Get " +
                                       base::Quote(r.Base() + "/servers?") +
                                       ": context deadline exceeded");
  EXPECT_TRUE(Is(got.error(), kErrRegistryUnreachable));
  EXPECT_TRUE(Is(got.error(), base::kErrDeadlineExceeded));
}

TEST(ClientTest, UnreachableAndBrokenBodies) {
  FakeTiming timing;
  // A port nobody listens on: take one from a server that is gone.
  std::string base;
  {
    // The server is destroyed at the end of this block and only its address is kept, so the
    // request that follows finds nothing listening.
    Registry gone([](const httplib::Request&, httplib::Response&) {});
    base = gone.Base();
  }
  Result<std::vector<ServerResponse>> got =
      Client(base, nullptr, timing.Get()).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("registry unreachable: Get " + base::Quote(base + "/servers?") + ": "));
  EXPECT_TRUE(Is(got.error(), kErrRegistryUnreachable));

  // A 200 whose body breaks off.
  Registry broken([](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, writes the 12 of the opening text and then returns false to break off,
    // so the client sees a good status but never the whole body.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(R"({"servers":[)", 12);
      return false;
    });
  });
  got = client(broken, timing).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("registry unreachable: "));
  EXPECT_TRUE(Is(got.error(), kErrRegistryUnreachable));
}

// Within the registry's origin a redirect keeps the credentials of the URL; to another
// origin nothing is sent, the credentials least of all.
TEST(ClientTest, RedirectsStayAtHome) {
  const std::string kBasic = "Basic dXNlcjpzM2NyZXQ=";  // user:s3cret
  auto withCredentials = [](const Registry& r) {
    return "http://user:s3cret@" + r.Base().substr(std::string("http://").size());
  };
  FakeTiming timing;
  Registry home([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v0.1/servers") return res.set_redirect("/v0.1/moved", 307);
    json(res, page({record("a", "1")}));
  });
  Result<std::vector<ServerResponse>> got =
      Client(withCredentials(home), nullptr, timing.Get()).ListServers(base::Context(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(names(*got), ElementsAre("a@1"));
  // Two requests, the first and the redirected one, and both must carry the credentials.
  ASSERT_EQ(home.Requests().size(), 2u);
  EXPECT_EQ(home.Requests()[1].target, "/v0.1/moved");
  for (const auto& seen : home.Requests()) EXPECT_EQ(seen.authorization, kBasic);

  Registry other(
      [](const httplib::Request&, httplib::Response& res) { json(res, page({record("b", "1")})); });
  Registry away([&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.Origin() + "/elsewhere", 302);
  });
  got = Client(withCredentials(away), nullptr, timing.Get()).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRegistryUnreachable));
  // The transport's own error stays a cause beneath the unreachable sentinel, so a caller can tell
  // a refused redirect from a dead host.
  EXPECT_TRUE(Is(got.error(), httpclient::kErrCrossOriginRedirect));
  EXPECT_EQ(got.error().Message(),
            "registry unreachable: Get " +
                base::Quote(httpclient::RedactUrl(withCredentials(away)) + "/servers?") +
                ": redirect to another origin refused (" +
                base::Quote(other.Origin() + "/elsewhere") + ")");
  ASSERT_EQ(away.Requests().size(), 1u);
  EXPECT_EQ(away.Requests()[0].authorization, kBasic);
  EXPECT_TRUE(other.Requests().empty()) << "a request went to another origin";

  // Each redirect adds an "x" to the path, so no address repeats and only the redirect limit can
  // stop the chain: the first request and ten redirects make 11.
  Registry loop([&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.path + "x", 307);
  });
  got = client(loop, timing).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("registry unreachable: Get "));
  EXPECT_THAT(got.error().Message(), ::testing::EndsWith(": stopped after 10 redirects"));
  EXPECT_EQ(loop.Requests().size(), 11u);
}

// Covers the two places where the base URL surfaces, the transport error for a host that is gone
// and the "registry" field of the throttle log. In both the password is replaced by a mask while
// the user name stays readable.
TEST(ClientTest, ErrorsAndLogsDoNotShowThePassword) {
  std::string base;
  {
    Registry gone([](const httplib::Request&, httplib::Response&) {});
    base = "http://u:s3cret@" + gone.Base().substr(std::string("http://").size());
  }
  FakeTiming timing;
  Result<std::vector<ServerResponse>> got =
      Client(base, nullptr, timing.Get()).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("u:xxxxx@"));
  EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("s3cret")));

  Registry r([](const httplib::Request&, httplib::Response& res) { json(res, "{}", 429); });
  registry::testing::LogCapture logs;
  base = "http://u:s3cret@" + r.Base().substr(std::string("http://").size());
  got = Client(base, nullptr, timing.Get()).ListServers(base::Context(), {});
  ASSERT_FALSE(got);
  auto records = logs.WithMessage("registry throttled; backing off before retry");
  // Checked before records[0] is read, since indexing an empty result would be undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["registry"],
            "http://u:xxxxx@" + r.Base().substr(std::string("http://").size()));
}

// `now` is 08:49:30, seven seconds before most of the dates, and the Monday date lies exactly 24 h
// ahead. The twenty-digit number exceeds 64 bits and gives none, 31 Feb fails the calendar check,
// and "PST" or a missing zone fails because " GMT" is required.
TEST(ClientTest, RetryAfterForms) {
  std::tm tm{};
  tm.tm_year = 94, tm.tm_mon = 10, tm.tm_mday = 6, tm.tm_hour = 8, tm.tm_min = 49, tm.tm_sec = 30;
  auto now = std::chrono::system_clock::from_time_t(timegm(&tm));
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"5", 5s},
      {"+5", 5s},
      {"0", 0s},
      {"\t 7 ", 7s},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
      {"sun, 06 nov 1994 08:49:37 GMT", 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
      {"Sun Nov  6 08:49:37 1994", 7s},
      {"Sun Nov 6 08:49:37 1994", 7s},
      {"Mon, 07 Nov 1994 08:49:30 GMT", 24h},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now), c.want) << c.text;
}

// Pins the range for chosen attempts: `at_zero` is the delay for u = 0 and `below` is the bound
// never reached. Attempts 6, 9 and 1000 share one row of values because the cap has taken over,
// and 1000 would overflow if the doubling did not stop there.
TEST(ClientTest, BackoffBounds) {
  struct Case {
    int attempt;
    nanoseconds at_zero;
    nanoseconds below;
  } cases[] = {
      {1, 250ms, 500ms}, {2, 500ms, 1s},   {3, 1s, 2s},      {4, 2s, 4s},
      {5, 4s, 8s},       {6, 7500ms, 15s}, {9, 7500ms, 15s}, {1000, 7500ms, 15s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.attempt, 0), c.at_zero) << c.attempt;
    // The largest fraction randomFraction can return, so the upper bound is tested at its tightest
    // point.
    EXPECT_LT(BackoffDelay(c.attempt, 1.0 - 1.0 / (1ull << 53)), c.below) << c.attempt;
    // At u = 0.5 half of the jitter is added: for attempt 6 that is 7.5 s + 3.75 s = 11.25 s.
    EXPECT_EQ(BackoffDelay(c.attempt, 0.5), c.at_zero + c.at_zero / 2) << c.attempt;
  }
}

}  // namespace
}  // namespace qov::registry::sources::mcpregistry
