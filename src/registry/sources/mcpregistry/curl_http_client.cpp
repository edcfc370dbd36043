#include <curl/curl.h>

#include <memory>

#include "base/format.h"
#include "base/url.h"
#include "registry/sources/mcpregistry/http_client.h"

namespace qov::registry::sources::mcpregistry {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int kMaxRedirects = 10;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const base::Url& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : (url.scheme == "http" ? "80" : "");
  return {url.scheme, lower(url.Hostname()), port};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one request (without following redirects) brought back.
struct Exchange {
  HttpResponse response;
  bool headers_done = false;  // the final status line and its header fields arrived
  std::string redirect_url;   // the absolute target of a Location header, if any
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the first): forget the previous one's fields.
    ex->response.headers.clear();
    ex->headers_done = false;
    size_t sp = line.find(' ');
    ex->response.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (trim(line).empty()) {
    if (ex->response.status >= 200) ex->headers_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * n);
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlHttpClient() override { curl_global_cleanup(); }

  Result<HttpResponse> Get(const base::Context& ctx, const std::string& url) const override {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      Result<Exchange> ex = exchange(ctx, current);
      if (!ex) return Fail(base::Wrap(ex.error(), "Get " + base::Quote(RedactURL(current))));
      int status = ex->response.status;
      bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || ex->redirect_url.empty()) return std::move(ex->response);
      std::string next = ex->redirect_url;
      if (redirects == kMaxRedirects)
        return Fail(base::Errorf("Get {}: stopped after {} redirects", base::Quote(RedactURL(next)),
                                 kMaxRedirects));
      if (Error err = CheckRedirect(current, next))
        return Fail(base::Wrap(err, "Get " + base::Quote(RedactURL(next))));
      current = DropForeignCredentials(current, next);
    }
  }

 private:
  // One request and its whole answer, under the context: the transfer runs on a multi
  // handle whose wait is woken when the context ends.
  static Result<Exchange> exchange(const base::Context& ctx, const std::string& url) {
    if (Error err = ctx.Err()) return Fail(err);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return Fail(Error::New("cannot create an HTTP request"));
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
      return Fail(Error::New("cannot start an HTTP request"));

    CURLM* m = multi.get();
    base::DoneCallback wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    Error failure;
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        failure = Error::New(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) {
        failure = ctx.Err();
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 60000, nullptr);
      if (mc != CURLM_OK) {
        failure = Error::New(curl_multi_strerror(mc));
        break;
      }
    }
    wake.Stop();
    if (!failure) {
      CURLcode code = CURLE_OK;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      if (code != CURLE_OK) failure = Error::New(errbuf[0] ? errbuf : curl_easy_strerror(code));
    }
    curl_multi_remove_handle(m, e);
    if (failure) {
      // A response whose body broke off is still a response; anything earlier is not.
      if (!ex.headers_done) return Fail(failure);
      ex.response.body_error = failure;
      return ex;
    }
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      ex.redirect_url = location;
    return ex;
  }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalFold(key, name)) return value;
  return {};
}

std::shared_ptr<const HttpClient> NewDefaultHttpClient() {
  return std::make_shared<const CurlHttpClient>();
}

Error CheckRedirect(std::string_view from, std::string_view to) {
  Result<base::Url> target = base::ParseUrl(to);
  if (!target) return target.error();
  if (target->scheme != "http" && target->scheme != "https")
    return base::Errorf("unsupported protocol scheme {}", base::Quote(target->scheme));
  Result<base::Url> source = base::ParseUrl(from);
  if (source && source->scheme == "https" && target->scheme == "http")
    return Error::New("refusing redirect from https to http");
  return {};
}

std::string RedactURL(std::string_view url) {
  Result<base::Url> parsed = base::ParseUrl(url);
  if (!parsed) return std::string(url);
  size_t colon = parsed->user.find(':');
  if (colon == std::string::npos) return std::string(url);
  parsed->user = parsed->user.substr(0, colon) + ":xxxxx";
  return parsed->String();
}

std::string DropForeignCredentials(std::string_view from, std::string_view to) {
  Result<base::Url> source = base::ParseUrl(from);
  Result<base::Url> target = base::ParseUrl(to);
  if (!target || target->user.empty()) return std::string(to);
  if (source && originOf(*source) == originOf(*target)) return std::string(to);
  base::Url bare = *target;
  bare.user.clear();
  return bare.String();
}

}  // namespace qov::registry::sources::mcpregistry
