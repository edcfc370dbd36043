#include "httpclient/client.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/http_status.h"
#include "base/strings.h"

namespace qov::httpclient {
namespace {

// The cause of a request's failure under `op` instead of the method: how Get names its
// own failures.
base::Error asOperation(const base::Error& err, std::string_view op) {
  const RequestError* failed = base::As<RequestError>(err);
  if (!failed) return err;
  return base::Wrapf(failed->cause, "{} {}", op, base::Quote(RedactUrl(failed->url)));
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (auto& f : fields_)
    if (base::EqualFoldAscii(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out = base::ToLowerAscii(name);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

base::Result<std::string> ReadAll(const base::Context& ctx, Body& body, size_t limit) {
  std::string out;
  char chunk[16384];
  while (true) {
    auto n = body.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      body.Close();
      return base::Fail(base::Wrapf(kErrBodyTooLarge, "reading more than {} bytes",
                                    static_cast<unsigned long long>(limit)));
    }
    out.append(chunk, *n);
  }
}

std::string Describe(const Request& request) {
  return fmt::format("{} {}", request.method, base::Quote(RedactUrl(request.url)));
}

std::string RequestError::Message() const {
  return fmt::format("{} {}: {}", method, base::Quote(RedactUrl(url)), cause.Message());
}

base::Error RequestFailed(const Request& request, base::Error cause) {
  if (!cause) return cause;
  base::Error inner = cause;
  return base::Error::Typed(RequestError{request.method, request.url, std::move(cause)},
                            std::move(inner));
}

base::Result<WholeResponse> Get(const base::Context& ctx, RoundTripper& http,
                                const std::string& url) {
  auto response = http.RoundTrip(ctx, Request{"GET", url, {}, {}});
  if (!response) return base::Fail(asOperation(response.error(), "Get"));
  WholeResponse out{response->status, std::move(response->headers), {}, {}};
  auto body = ReadAll(ctx, *response->body, SIZE_MAX);
  if (body)
    out.body = std::move(*body);
  else if (const RequestError* failed = base::As<RequestError>(body.error()))
    out.body_error = failed->cause;
  else
    out.body_error = body.error();
  return out;
}

std::string_view StatusText(int status) { return base::HTTPStatusText(status); }

}  // namespace qov::httpclient
