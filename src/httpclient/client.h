// The HTTP client: requests over libcurl with their bodies streamed, under one policy
// for redirects and credentials.
//
// A caller sends its requests through a `RoundTripper`: one request in, the response head
// out, the body streamed after it. Owners decorate a round-tripper with their own
// policies (added headers, deadlines) by wrapping it, the way the callers never need to
// know. The libcurl implementation runs every transfer of one round-tripper on a single
// event-loop thread, so a context that ends stops its transfer at once, and a body that
// is not being read pauses its transfer instead of buffering.
//
// Redirects: the libcurl round-tripper never follows them. `FollowRedirects` does, within
// the origin (scheme, host and port) of the first request only: a request carries
// credentials (Authorization, Cookie and other configured headers, the user information
// of its URL) meant for one origin, and a redirect must not hand them to another. So a
// redirect to another host or port, or from https to http, fails and nothing is sent
// there. Put it at the top of a chain so that every hop passes the wrappers below it.
//
//   auto http = FollowRedirects(WithMyHeaders(NewCurlRoundTripper()));
//   auto r = http->RoundTrip(ctx, {.method = "GET", .url = "http://127.0.0.1:8080/sse"});
//
// `Get` reads a whole response over any round-tripper, for callers that need no stream.
//
// Errors name their request as `GET "<url>": <cause>`, the URL's password replaced by
// "xxxxx".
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

namespace qov::httpclient {

// The failure of a body whose round-tripper was destroyed before the transfer ended
// wraps this.
inline const base::Error kErrConnectionClosed = base::Error::New("connection closed");

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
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

// Whether `text` is a token (RFC 9110), as a method or a header name must be.
bool IsToken(std::string_view text);

// The usual spelling of a header name: "mcp-session-id" -> "Mcp-Session-Id". A name that
// is not a valid token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
};

// A response body, read as it arrives.
class Body {
 public:
  virtual ~Body() = default;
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
base::Result<std::string> ReadAll(const base::Context& ctx, Body& body, size_t limit);

struct Response {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;  // never null in a response a round-tripper returns
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `request` and returns once the response head has arrived. `ctx` covers the
  // whole exchange, the body included: when it ends the transfer stops and the error is
  // (a wrap of) ctx.Err(). Safe from several threads at once.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request request) = 0;
};

// How errors name a request: `POST "http://..."`, the URL's password hidden.
std::string Describe(const Request& request);

// What a failed request carries (base::As<RequestError>) for callers that phrase the
// failure their own way: the request it names and the cause. Every failure of RoundTrip
// and of Body::Read that names its request carries one.
struct RequestError {
  std::string method;
  std::string url;
  base::Error cause;
  // Describe's text, ": ", the cause's.
  std::string Message() const;
};
base::Error RequestFailed(const Request& request, base::Error cause);

// Settings of the libcurl round-tripper. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy), as libcurl reads them; TLS uses the system's trust store.
struct CurlOptions {
  // Bounds establishing a connection (0: libcurl's default); the exchange itself is
  // bounded only by the request's context.
  std::chrono::milliseconds connect_timeout{0};
  // Offers the content encodings libcurl can decode (gzip, deflate, ...) and hands the
  // bodies over decoded. Off for event streams, which a compressing server may hold back.
  bool decompress = false;
};

// libcurl is a module of the program (qov-curl.so beside it), opened by the first
// request any round-tripper sends; a module that cannot be opened fails each request
// with the reason. The event-loop thread starts with the round-tripper's first request;
// it is joined when the round-tripper is destroyed, which ends transfers still running
// (their bodies then fail with kErrConnectionClosed). Do not destroy it from inside a
// context callback of one of its requests.
std::shared_ptr<RoundTripper> NewCurlRoundTripper(CurlOptions options = {});

// A redirect that would leave the origin of the first request.
inline const base::Error kErrCrossOriginRedirect =
    base::Error::New("redirect to another origin refused");

// Follows 301, 302, 303, 307 and 308 answers that carry a Location within the origin of
// the request (at most `max_redirects` hops, each through `next`). 307 and 308 repeat the
// method, headers and body; 303, and 301 or 302 after a POST, continue with a GET without
// a body. A redirect to another origin fails wrapping kErrCrossOriginRedirect and sends
// nothing. A relative Location keeps the URL's user information.
std::shared_ptr<RoundTripper> FollowRedirects(std::shared_ptr<RoundTripper> next,
                                              int max_redirects = 10);

// libcurl under FollowRedirects: what callers use when given no round-tripper. Each call
// makes a new one.
std::shared_ptr<RoundTripper> NewDefaultHttpClient(CurlOptions options = {});

// A response read whole.
struct WholeResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // Set when the head arrived but the body could not be read to its end.
  base::Error body_error;
};

// GET `url` with no body and no headers of the caller's own, the body read whole. An
// error means no response arrived: the request could not be built or sent, a redirect
// was refused, or `ctx` ended first (the error then wraps ctx.Err()). Its text reads
// `Get "<url>": <cause>`, the URL's password hidden.
base::Result<WholeResponse> Get(const base::Context& ctx, RoundTripper& http,
                                const std::string& url);

// `ref` resolved against the absolute URL `base` (RFC 3986), in canonical form.
base::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);
// Scheme, host and port of an absolute http(s) URL, the port made explicit:
// "http://Example.com/x" -> "http://example.com:80". Two URLs share an origin when these
// are equal.
base::Result<std::string> Origin(std::string_view url);
// The URL with the password of its user information replaced by "xxxxx", for messages
// and logs; unchanged when it has none or does not parse.
std::string RedactUrl(std::string_view url);

// Status-line text for common codes ("Not Found"), "" for others.
std::string_view StatusText(int status);

}  // namespace qov::httpclient
