// The MCP registry client: the whole server listing of one registry over HTTP.
//
// It asks `<base>/servers` page by page, following the registry's cursor, and waits and
// asks again when the registry throttles it (429, or 503 with Retry-After): the
// Retry-After delay when it parses, else a jittered exponential back-off, at most ten
// requests per page and never a wait past the context's deadline. Every other answer is
// either a page or one error wrapping one of the four sentinels below; a failed page
// fails the whole listing.
//
// The pages are plain GETs (httpclient::Get): redirects are followed within the
// registry's origin only, proxies come from the environment, and only the context bounds
// a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "registry/fetcher.h"
#include "registry/records.h"

namespace qov::registry::sources::mcpregistry {

// A request that could not be built or sent, a body that could not be read, a wait cut
// short by the context ("registry unreachable: %w").
extern const base::Error kErrRegistryUnreachable;
// Status 401 or 403 ("registry authentication required (HTTP %d)").
extern const base::Error kErrRegistryAuthRequired;
// Any other unexpected status, or a body that does not decode ("registry error (HTTP %d)",
// "registry error: invalid response: %w").
extern const base::Error kErrRegistryError;
// Throttled ten times for one page, or no time left for the next wait ("registry rate
// limited (HTTP %d): ...").
extern const base::Error kErrRegistryRateLimited;

// Where the client reads the time of day (for Retry-After dates) and how it waits
// between attempts. Tests replace them; the defaults are the system clock and a context
// wait.
struct Timing {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits `delay` unless `ctx` ends first; returns ctx.Err() then.
  std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds delay)> sleep;
};

// The round-tripper registry clients use unless given one: the HTTP client's default
// (same-origin redirects only), taking compressed answers. Safe to share between clients.
std::shared_ptr<httpclient::RoundTripper> NewHttpClient();

class Client final : public RegistryFetcher {
 public:
  // `base_url` is used as written (no slash added or removed). Without an HTTP client a
  // new NewHttpClient() is used.
  Client(std::string base_url, std::shared_ptr<httpclient::RoundTripper> http, Timing timing = {});

  // Every page's servers in the order received. `ctx` bounds every request and wait.
  base::Result<std::vector<ServerResponse>> ListServers(const base::Context& ctx,
                                                        const ListOptions& options) const override;

  const std::string& BaseURL() const { return base_url_; }

 private:
  base::Result<ListResponse> get(const base::Context& ctx, const std::string& url,
                                 uint64_t& rng) const;
  base::Error waitForRetry(const base::Context& ctx, int attempt, int status,
                           const std::string& retry_after, uint64_t& rng) const;

  std::string base_url_;
  std::shared_ptr<httpclient::RoundTripper> http_;
  Timing timing_;
};

Client NewClient(std::string base_url, std::shared_ptr<httpclient::RoundTripper> http = nullptr);

// The query of one page request: "cursor", "limit", "search", "updated_since" (sorted
// by name), each only when set, form-escaped.
std::string EncodeListOptions(const ListOptions& options, std::string_view cursor);

// A Retry-After value: whole seconds (zero or more), or an HTTP date (IMF-fixdate, RFC
// 850, asctime) giving the time from `now` to it (zero when past). None when it does not
// parse.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view text,
                                                        std::chrono::system_clock::time_point now);

// The back-off before retrying after `attempt` throttled requests: with
// d = 0.5 s x 2^(attempt-1), at most 15 s, the delay d/2 + u x d/2 for u in [0, 1).
std::chrono::nanoseconds BackoffDelay(int attempt, double u);

}  // namespace qov::registry::sources::mcpregistry
