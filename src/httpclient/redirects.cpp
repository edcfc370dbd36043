// Redirects within one origin, and the URL arithmetic they need.
#include <vector>

#include "base/credentials.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "httpclient/client.h"

namespace qov::httpclient {
namespace {

// Follows redirects on top of another RoundTripper and supplies the URL functions for that. For
// each redirect answer, RedirectFollower resolves the Location against the current URL with
// ResolveUrl, compares the result's Origin with that of the first request, and sends the next
// request only if they match. Its errors name the first request, and a refused target is passed
// through RedactUrl before it enters a message. NewDefaultHttpClient puts this layer over the curl
// round-tripper, which returns redirects unfollowed.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class RedirectFollower final : public RoundTripper {
 public:
  RedirectFollower(std::shared_ptr<RoundTripper> next, int max)
      : next_(std::move(next)), max_(max) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override {
    // Errors name the first request, whichever hop failed.
    const Request first{request.method, request.url, {}, {}};
    // Taken once from the first URL, so each hop is compared with the start of the chain. A URL
    // without a valid origin is still sent; it fails only if the answer is a redirect to follow.
    auto origin = Origin(request.url);
    for (int hops = 0;; ++hops) {
      // Keep the request: the next hop may need it again.
      auto response = next_->RoundTrip(ctx, request);
      if (!response || !isRedirect(response->status)) return response;
      std::string location = response->headers.Get("Location");
      // Without a Location there is nowhere to go, so the caller gets the redirect answer itself,
      // with its body still open.
      if (location.empty()) return response;
      // Closed before the next hop and before the error returns below, so the abandoned answer
      // does not hold its transfer.
      response->body->Close();
      auto target = ResolveUrl(request.url, location);
      if (!target)
        return base::Fail(
            RequestFailed(first, base::Wrap(target.error(), "following the redirect")));
      auto target_origin = Origin(*target);
      // Scheme and port count as well: a step from http to https on one host compares port 80 with
      // 443 and is refused. A target that has no http(s) origin gets the same error.
      if (!origin || !target_origin || *origin != *target_origin) {
        return base::Fail(RequestFailed(
            first, base::Error::WithCause(fmt::format("{} ({})", kErrCrossOriginRedirect.Message(),
                                                      base::Quote(RedactUrl(*target))),
                                          kErrCrossOriginRedirect)));
      }
      // With max_ 3, three redirects are followed and a fourth one fails, after four requests in
      // all. With 0 the first redirect already fails.
      if (hops + 1 > max_)
        return base::Fail(RequestFailed(first, base::Errorf("stopped after {} redirects", max_)));
      int status = response->status;
      // 303 turns anything but HEAD into GET, while 301 and 302 do so for POST alone: a PUT
      // answered with 302 stays a PUT. 307 and 308 repeat the method and the body.
      if (status == 303 ? request.method != "HEAD"
                        : (status == 301 || status == 302) && request.method == "POST") {
        request.method = "GET";
        request.body.clear();
        // These describe the body that was just dropped, so they must go with it.
        request.headers.Remove("Content-Type");
        request.headers.Remove("Content-Length");
      }
      request.url = std::move(*target);
    }
  }

 private:
  std::shared_ptr<RoundTripper> next_;
  const int max_;
};

// RFC 3986 section 5.2.4 on an escaped path.
std::string removeDotSegments(std::string_view path) {
  // Holds the segments kept so far. "/a/b/../c" collects a and b, drops b at "..", adds c and
  // gives "/a/c".
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    trailing = false;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." beyond the root is ignored, so "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

}  // namespace

std::shared_ptr<RoundTripper> FollowRedirects(std::shared_ptr<RoundTripper> next,
                                              int max_redirects) {
  return std::make_shared<RedirectFollower>(std::move(next), max_redirects);
}

std::shared_ptr<RoundTripper> NewDefaultHttpClient(CurlOptions options) {
  return FollowRedirects(NewCurlRoundTripper(options));
}

// Resolves a reference against an absolute base. The result is put together from scheme, user,
// host, path and query alone, so a fragment in either input is left out.
base::Result<std::string> ResolveUrl(std::string_view base_text, std::string_view ref_text) {
  auto base = base::ParseUrl(base_text);
  if (!base) return base::Fail(base.error());
  auto ref = base::ParseUrl(ref_text);
  if (!ref) return base::Fail(ref.error());
  if (base->scheme.empty() || base->host.empty())
    return base::Fail(base::Errorf("base URL {} is not absolute", base::Quote(base_text)));
  base::Url out;
  std::string path;
  std::string query;
  // A reference with its own scheme or host takes over nothing from the base but a missing scheme.
  // In particular, the base's user is not carried along.
  if (!ref->scheme.empty() || !ref->host.empty() || !ref->user.empty()) {
    out.scheme = ref->scheme.empty() ? base->scheme : ref->scheme;
    out.user = ref->user;
    out.host = ref->host;
    path = removeDotSegments(ref->EscapedPath());
    query = ref->raw_query;
  } else {
    out.scheme = base->scheme;
    out.user = base->user;
    out.host = base->host;
    std::string ref_path = ref->EscapedPath();
    if (ref_path.empty()) {
      path = base->EscapedPath();
      // An empty reference keeps the base's query, whereas a bare "?" sets force_query and clears
      // it.
      query = ref->raw_query.empty() && !ref->force_query ? base->raw_query : ref->raw_query;
    } else {
      if (ref_path.starts_with('/')) {
        path = ref_path;
      } else {
        std::string bp = base->EscapedPath();
        size_t slash = bp.rfind('/');
        // Replaces what follows the base's last slash: "c" against "/a/b" gives "/a/c". A base
        // without a path counts as "/".
        path = (slash == std::string::npos ? std::string("/") : bp.substr(0, slash + 1)) + ref_path;
      }
      query = ref->raw_query;
    }
    path = removeDotSegments(path);
  }
  // The path is appended straight after the host, so without a leading slash the two would run
  // together.
  if (!path.empty() && !path.starts_with('/')) path.insert(0, "/");
  std::string text = out.String() + path;
  if (!query.empty()) text += "?" + query;
  // Parsed once more, so that a combination that makes no valid URL fails here and not in the next
  // request.
  auto check = base::ParseUrl(text);
  if (!check) return base::Fail(check.error());
  return check->String();
}

base::Result<std::string> Origin(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return base::Fail(u.error());
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::Fail(base::Errorf("{} is not an absolute http(s) URL", base::Quote(url)));
  std::string host = base::ToLowerAscii(u->Hostname());
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  // A host with colons is an IPv6 address and needs brackets to keep it apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u->scheme + "://" + host + ":" + port;
}

std::string RedactUrl(std::string_view url) {
  // A credential in the query (`?api_key=...`) is hidden as well as the password.
  base::Result<base::Url> parsed = base::ParseUrl(url);
  // The user part cannot be located in text that does not parse, so only the query is treated.
  if (!parsed) return base::RedactUrlQueryCredentials(url);
  size_t colon = parsed->user.find(':');
  if (colon == std::string::npos) return base::RedactUrlQueryCredentials(url);
  // "me:secret" becomes "me:xxxxx": the user name stays readable, and the fixed mask does not show
  // the password's length.
  parsed->user = parsed->user.substr(0, colon) + ":xxxxx";
  return base::RedactUrlQueryCredentials(parsed->String());
}

}  // namespace qov::httpclient
