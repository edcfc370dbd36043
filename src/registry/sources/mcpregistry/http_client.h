// The HTTP GET the registry client is built on, and its libcurl implementation.
//
// The client follows redirects itself (at most 10), never from https to http, and never
// carries the user information of a URL (configured credentials) to another origin.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy); there is no
// time limit of its own: the context bounds every request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::registry::sources::mcpregistry {

struct HttpResponse {
  int status = 0;
  // The final response's header fields in the order received (names as sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the status and headers arrived but the body could not be read to its end.
  base::Error body_error;

  // The first value of a header, by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends GET `url` with no body and no headers of the caller's own. An error means no
  // response arrived: the request could not be built or sent, a redirect was refused,
  // or `ctx` ended first (the error then wraps ctx.Err()). Texts read
  // `Get "<url>": <reason>`, the URL's password redacted.
  virtual base::Result<HttpResponse> Get(const base::Context& ctx,
                                         const std::string& url) const = 0;
};

// The platform's default client (libcurl). Safe to share between threads.
std::shared_ptr<const HttpClient> NewDefaultHttpClient();

// Whether a redirect from `from` to `to` may be followed: only to http or https, and
// never from https down to http. Exposed for tests.
base::Error CheckRedirect(std::string_view from, std::string_view to);

// The URL with the password of its user information replaced by "xxxxx", for messages
// and logs; unchanged when it has none or does not parse.
std::string RedactURL(std::string_view url);

// `to` without its user information when its origin (scheme, host, port) differs from
// `from`'s; unchanged otherwise. Exposed for tests.
std::string DropForeignCredentials(std::string_view from, std::string_view to);

}  // namespace qov::registry::sources::mcpregistry
