// HTTP for the client transports.
//
// A transport sends its requests through an `HttpRoundTripper`: one request in, the
// response head out, the body streamed after it. Owners decorate a round-tripper with
// their own policies (added headers, deadlines) by wrapping it, the way the transports
// never need to know. The libcurl implementation runs every transfer of one
// round-tripper on a single event-loop thread, so a context that ends stops its transfer
// at once, and a body that is not being read pauses its transfer instead of buffering.
//
// Redirects: the libcurl round-tripper never follows them. `FollowRedirects` does, within
// the origin of the first request only: a request carries headers (credentials among
// them) that were configured for one origin, and a redirect must not hand them to
// another. Put it at the top of a chain so that every hop passes the wrappers below it.
//
//   auto http = FollowRedirects(WithMyHeaders(NewCurlRoundTripper()));
//   auto r = http->RoundTrip(ctx, {.method = "GET", .url = "http://127.0.0.1:8080/sse"});
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::mcp {

// Header fields in the order they were added; names compare case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field named `name` by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The usual spelling of a header name: "mcp-session-id" -> "Mcp-Session-Id". A name that
// is not a valid token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::string body{};
};

// A response body, read as it arrives.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Waits for some of the body and copies up to `buffer.size()` bytes; 0 at its end.
  // Fails when the transfer failed or the request's context ended (with that context's
  // error, wrapped), or with ctx.Err() when `ctx` ends first (the transfer then goes on).
  // One reader at a time.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) = 0;
  // Abandons the rest and stops the transfer; idempotent. Destroying the body closes it.
  virtual void Close() = 0;
};

// A body past the limit of ReadAll.
inline const base::Error kErrBodyTooLarge = base::Error::New("response body too large");

// The whole body; fails wrapping kErrBodyTooLarge past `limit` bytes.
base::Result<std::string> ReadAll(const base::Context& ctx, HttpBody& body, size_t limit);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::unique_ptr<HttpBody> body;  // never null in a response a round-tripper returns
};

class HttpRoundTripper {
 public:
  virtual ~HttpRoundTripper() = default;
  // Sends `request` and returns once the response head has arrived. `ctx` covers the
  // whole exchange, the body included: when it ends the transfer stops and the error is
  // (a wrap of) ctx.Err(). Safe from several threads at once.
  virtual base::Result<HttpResponse> RoundTrip(const base::Context& ctx, HttpRequest request) = 0;
};

// Settings of the libcurl round-tripper. Proxies come from the environment, as libcurl
// reads them; TLS uses the system's trust store.
struct CurlOptions {
  // Bounds establishing a connection (0: libcurl's default); the exchange itself is
  // bounded only by the request's context.
  std::chrono::milliseconds connect_timeout{0};
};

// Starts the event-loop thread; it is joined when the round-tripper is destroyed, which
// ends transfers still running (their bodies then fail with kErrConnectionClosed). Do
// not destroy it from inside a context callback of one of its requests.
std::shared_ptr<HttpRoundTripper> NewCurlRoundTripper(CurlOptions options = {});

// A redirect that would leave the origin of the first request.
inline const base::Error kErrCrossOriginRedirect =
    base::Error::New("redirect to another origin refused");

// Follows 301, 302, 303, 307 and 308 answers that carry a Location within the origin of
// the request (at most `max_redirects` hops, each through `next`). 307 and 308 repeat the
// method and body; 303, and 301 or 302 after a POST, continue with a GET without a body.
// A redirect to another origin fails wrapping kErrCrossOriginRedirect and sends nothing.
std::shared_ptr<HttpRoundTripper> FollowRedirects(std::shared_ptr<HttpRoundTripper> next,
                                                  int max_redirects = 10);

// What the transports use when given no round-tripper: libcurl under FollowRedirects.
// Each call makes a new one.
std::shared_ptr<HttpRoundTripper> NewDefaultHttpClient();

// `ref` resolved against the absolute URL `base` (RFC 3986), in canonical form.
base::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);
// Scheme, host and port of an absolute http(s) URL, the port made explicit:
// "http://Example.com/x" -> "http://example.com:80". Two URLs share an origin when these
// are equal.
base::Result<std::string> Origin(std::string_view url);

// Status-line text for common codes ("Not Found"), "" for others.
std::string_view HttpStatusText(int status);

}  // namespace qov::mcp
