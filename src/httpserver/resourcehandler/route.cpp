/*
 * Answers a GET or HEAD for a resource with one downstream read and builds the HTTP answer from
 * the JSON that comes back. Serve drives it: it checks the method and the uri, puts the range set
 * into the URI, takes admission, reads, hands the JSON to ParseContents and the items to
 * Transform, then copies the resulting status, headers and body into the response. Admission has
 * to precede the read, and its hold ends with the read, before parsing. Failures become JSON
 * errors and are also recorded on the request's span, except a refused method, which is answered
 * before a span exists.
 */
#include "httpserver/resourcehandler/route.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json_tree.h"
#include "base/strings.h"
#include "lifecycle/session.h"
#include "mcp/jsonrpc.h"
#include "proxy/errors.h"
#include "telemetry/span_conventions.h"
#include "uritemplate/uri_template.h"

namespace qov::httpserver::resourcehandler {

using nlohmann::json;
using nlohmann::ordered_json;

// One shared value, so that base::Is can still find it by identity inside the wrapped error that
// Transform returns.
const base::Error kErrNotParseableMessage =
    base::Error::New("not a parseable HTTP response or request message");

// Serve puts this text into the body of its 400 answer, so a change here is visible to clients.
std::string RangeSubstError::Message() const {
  if (kind == RangeSubstErrorKind::kNoSuchVariable)
    return fmt::format("byte_range_param {} names no variable in uri", base::Quote(name));
  return fmt::format("uri retains unexpanded template variable {} after range substitution",
                     base::Quote(name));
}

std::string ControlBlockParseError::Message() const {
  return fmt::format(
      "resourcehandler: control block {} is not a parseable message/http message: {}", index,
      err.Message());
}

namespace {

constexpr std::string_view kControlMime = "message/http";

// What a control block may set, and nothing more.
const std::set<int> kLiftableStatuses = {200, 204, 206, 304, 416};
// Transform emits these spellings, whatever case the control block used.
const std::array<std::string_view, 2> kLiftableHeaders = {"Accept-Ranges", "Content-Range"};

// Strips spaces, tabs, CR and LF at both ends; input made only of these gives an empty string.
std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" major "." minor, one digit each.
bool isHTTPVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
}

// An HTTP token, as needed for methods and header names. Where char is signed, bytes from 0x80 up
// are negative and fail the first comparison; where it is unsigned, they fail the second. Either
// way only visible ASCII without separators passes.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// For a request head, is_response stays false and status stays 0. Headers keep their order and
// repeats.
struct messageHead {
  bool is_response = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The first line and the header lines up to the empty line that ends the head; what
// follows it is ignored.
std::optional<messageHead> parseHead(std::string_view bytes) {
  std::vector<std::string_view> lines;
  bool ended = false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) break;  // a line without its end: no complete head
    std::string_view line = bytes.substr(0, nl);
    // Both CRLF and a bare LF end a line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    bytes.remove_prefix(nl + 1);
    // An empty line ends the head only after a first line was seen. A leading one is stored as
    // lines[0] instead, where the search for a space then fails, so such input is rejected.
    if (line.empty() && !lines.empty()) {
      ended = true;
      break;
    }
    lines.push_back(line);
  }
  if (!ended || lines.empty()) return std::nullopt;
  messageHead head;
  std::string_view first = lines[0];
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  // The first word decides between the two forms. "HTTP/2 200" is no response here, since the
  // version needs major and minor digits, and it fails as a request too, because "/" is not
  // allowed in a method token.
  if (isHTTPVersion(first.substr(0, sp))) {
    std::string_view status = first.substr(sp + 1);
    // Three digits, then the end or a space: "206" and "206 Partial" pass, "2xx" and "2060" do
    // not.
    if (status.size() < 3 || !isDigit(status[0]) || !isDigit(status[1]) || !isDigit(status[2]) ||
        (status.size() > 3 && status[3] != ' '))
      return std::nullopt;
    head.is_response = true;
    head.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  } else {
    std::string_view method = first.substr(0, sp);
    std::string_view rest = first.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    // A request line is method, non-empty target and version with single spaces. The version must
    // be all that follows the second space, so a target holding a space is refused.
    if (!isToken(method) || sp2 == std::string_view::npos || sp2 == 0 ||
        !isHTTPVersion(rest.substr(sp2 + 1)))
      return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // One bad header line rejects the whole head. That includes a folded continuation line, as its
    // leading space cannot be part of a token.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
    head.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return head;
}

// The blob wins when both are filled. The reference points into `c`, so it is valid only as long
// as `c` is.
const std::string& bytesOf(const ResourceContent& c) { return c.blob.empty() ? c.text : c.blob; }

std::string contentTypeOf(const ResourceContent& c) {
  if (!c.mime_type.empty()) return c.mime_type;
  return c.blob.empty() ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// Gives 48 hex digits from 24 random bytes, within the 70 characters that multipart allows a
// boundary. The parts are not searched for it; its randomness is what keeps it from matching their
// content.
std::string newBoundary() {
  std::array<unsigned char, 24> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    // getrandom may be interrupted by a signal or return fewer bytes than asked, hence the retry
    // and the running offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// How a failure is answered and recorded.
struct failure {
  int status;
  std::string message;
  std::string_view kind;
};

// The read mapping by identity; `kind` for a cancelled read replaces the mapping's own.
failure readFailure(const base::Error& err) {
  if (base::Is(err, proxy::kErrUnknownServer))
    return {404, "server not found", telemetry::kErrorTypeNotFound};
  if (base::Is(err, lifecycle::kErrServerDisabled))
    return {404, "server disabled", telemetry::kErrorTypeNotFound};
  if (base::Is(err, proxy::kErrUnavailable) || base::Is(err, lifecycle::kErrServerUnavailable))
    return {503, "server unavailable", telemetry::kErrorTypeServerError};
  // The one branch that passes downstream text on to the client; the others answer with fixed
  // messages.
  if (const auto* rpc = base::As<mcp::JsonRpcError>(err))
    return {502, "downstream error: " + rpc->message, telemetry::kErrorTypeServerError};
  return {500, "internal error reading resource", telemetry::kErrorTypeServerError};
}

}  // namespace

// " bytes= 0-1,5-6 " is trimmed first, loses its six-character prefix and is trimmed again, giving
// "0-1,5-6". The unit is matched case-sensitively, so "Bytes=1-2" yields "0-".
std::string RangeSetFromHeader(std::string_view header) {
  std::string value = trimmed(header);
  if (value.size() >= 6 && value.starts_with("bytes=")) {
    std::string rest = trimmed(std::string_view(value).substr(6));
    if (!rest.empty()) return rest;
  }
  return "0-";
}

base::Result<std::string> SubstituteRange(std::string_view uri, std::string_view parameter,
                                          std::string_view range_set) {
  auto noVariable = [&] {
    return base::Fail(base::Error::Typed(
        RangeSubstError{RangeSubstErrorKind::kNoSuchVariable, std::string(parameter)}));
  };
  if (parameter.empty()) return noVariable();
  // Parsing serves only to learn the variable names. The replacement below works on the text, so
  // other template operators are not expanded.
  auto tmpl = uritemplate::Template::Parse(uri);
  if (!tmpl) return noVariable();
  auto names = tmpl->VariableNames();
  if (std::find(names.begin(), names.end(), parameter) == names.end()) return noVariable();
  const std::string expression = "{" + std::string(parameter) + "}";
  std::string out;
  for (size_t at = 0;;) {
    size_t found = uri.find(expression, at);
    out += uri.substr(at, found - at);
    if (found == std::string_view::npos) break;
    out += range_set;
    at = found + expression.size();
  }
  // Catches whatever is still in braces. "{?range}" does name the variable range, so it passes the
  // check above, but it does not match "{range}" literally and is reported here as "?range". When
  // another "{" comes before the closing brace, the search moves on to the inner one.
  for (size_t open = out.find('{'); open != std::string::npos; open = out.find('{', open + 1)) {
    size_t close = out.find_first_of("{}", open + 1);
    if (close == std::string::npos) break;
    if (out[close] == '}')
      return base::Fail(base::Error::Typed(RangeSubstError{
          RangeSubstErrorKind::kUnexpandedVariable, out.substr(open + 1, close - open - 1)}));
  }
  return out;
}

base::Result<std::vector<ResourceContent>> ParseContents(std::string_view result_json) {
  json result = base::json::ParseOrDiscard<json>(result_json);
  if (result.is_discarded() || !result.is_object())
    return base::Fail(base::Error::New("read result is not a JSON object"));
  std::vector<ResourceContent> out;
  auto contents = result.find("contents");
  // No contents is a valid, empty result, which Transform turns into a 204.
  if (contents == result.end() || contents->is_null()) return out;
  if (!contents->is_array()) return base::Fail(base::Error::New("contents is not a list"));
  for (const auto& item : *contents) {
    if (item.is_null()) continue;
    if (!item.is_object()) return base::Fail(base::Error::New("a content item is not an object"));
    ResourceContent c;
    // A missing key and a value that is not a string both read as empty, so wrongly typed fields
    // are no error.
    auto text = [&](const char* key) {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    c.uri = text("uri");
    c.mime_type = text("mimeType");
    c.text = text("text");
    // An empty blob is left alone, and bytesOf then falls back to the text. Base64 that cannot be
    // decoded fails the whole result, not just this item.
    if (std::string blob = text("blob"); !blob.empty()) {
      auto decoded = base::DecodeBase64(blob);
      if (!decoded) return base::Fail(base::Wrap(decoded.error(), "content blob"));
      c.blob = std::move(*decoded);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Makes one pass that splits control blocks from data blocks, then builds the body from the data
// alone. The position of a control block among the data does not matter, but the order among
// control blocks does, since a later status replaces an earlier one.
base::Result<TransformResult> Transform(const std::vector<ResourceContent>& contents) {
  // Points into `contents`, which outlives this call, so large bodies are copied only once into
  // the result.
  std::vector<const ResourceContent*> data;
  std::optional<int> lifted_status;
  TransformResult out;
  size_t control_index = 0;
  for (const auto& item : contents) {
    if (item.mime_type != kControlMime) {
      data.push_back(&item);
      continue;
    }
    auto head = parseHead(bytesOf(item));
    if (!head) {
      base::Error cause = base::Wrap(kErrNotParseableMessage, "control block");
      // The payload carries the index, and the cause is passed along so that callers can still
      // match kErrNotParseableMessage.
      return base::Fail(base::Error::Typed(ControlBlockParseError{control_index, cause}, cause));
    }
    // Counts control blocks only, and is raised after the check so that an error names the block
    // that failed, from 0.
    ++control_index;
    if (!head->is_response) continue;
    // Headers are lifted even if the status of the same block is not, as with a 500 that carries
    // Content-Range.
    for (const auto& [name, value] : head->headers)
      for (std::string_view allowed : kLiftableHeaders)
        if (base::EqualFoldAscii(name, allowed)) out.header.emplace(std::string(allowed), value);
    // Blocks with 206, 304 and 302 in that order give 304: the second overwrites the first, and
    // the third is not liftable.
    if (kLiftableStatuses.contains(head->status)) lifted_status = head->status;
  }
  if (data.empty()) {
    out.status = lifted_status.value_or(204);
    // HTTP gives 204 and 304 no body, so they get no length; a bodiless 416 states its length of
    // 0.
    if (out.status != 204 && out.status != 304) out.header.emplace("Content-Length", "0");
    return out;
  }
  out.status = lifted_status.value_or(200);
  if (data.size() == 1) {
    out.body = bytesOf(*data[0]);
    out.header.emplace("Content-Type", contentTypeOf(*data[0]));
  } else {
    std::string boundary = newBoundary();
    // The CRLF before a delimiter belongs to the delimiter, not to the part before it, so each
    // part's bytes stay exact. The first delimiter opens the body and needs none.
    for (size_t i = 0; i < data.size(); ++i) {
      out.body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      out.body += "Content-ID: " + data[i]->uri + "\r\n";
      out.body += "Content-Type: " + contentTypeOf(*data[i]) + "\r\n\r\n";
      out.body += bytesOf(*data[i]);
    }
    out.body += "\r\n--" + boundary + "--\r\n";
    out.header.emplace("Content-Type", "multipart/mixed; boundary=" + boundary);
  }
  out.header.emplace("Content-Length", std::to_string(out.body.size()));
  return out;
}

Route::Route(std::shared_ptr<const ResourceReader> reader, std::shared_ptr<SharedAdmitter> admitter,
             std::chrono::nanoseconds bound, std::shared_ptr<const proxy::ServerMetaLookup> meta,
             std::shared_ptr<telemetry::TracerProvider> tracer_provider)
    : reader_(std::move(reader)),
      admitter_(std::move(admitter)),
      bound_(bound),
      meta_(std::move(meta)),
      tracer_provider_(std::move(tracer_provider)) {
  // Uses the member, because the parameter has been moved from by now.
  if (tracer_provider_) tracer_ = tracer_provider_->GetTracer(telemetry::kScopeQov);
}

base::Error Route::Register(Router& router) const {
  // The handler owns a copy of the route, so the object Register was called on may be destroyed
  // while the router lives on.
  auto self = std::make_shared<const Route>(*this);
  Handler h = [self](Request& req, Response& res) { self->ServeHTTP(req, res); };
  for (const char* pattern :
       {"GET /api/servers/{alias}/resources", "HEAD /api/servers/{alias}/resources",
        "/api/servers/{alias}/resources"})
    if (base::Error err = router.Handle(pattern, h)) return err;
  return {};
}

void Route::Serve(Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") {
    WriteJSONError(res, 405, "method not allowed");
    res.SetHeader("Allow", "GET, HEAD");
    return;
  }
  const bool head = req.method == "HEAD";
  std::string alias = req.PathValue("alias");
  // A root of its own: the browser's request carries no trace worth continuing.
  telemetry::Span span = tracer_.Start(
      base::Context::Background(), "resources/read",
      {.kind = telemetry::SpanKind::kServer,
       .attributes = {{std::string(telemetry::kAttrMethodName), std::string("resources/read")},
                      {std::string(telemetry::kAttrSurface), std::string("dashboard")},
                      {std::string(telemetry::kAttrServerAlias), alias}}});
  // Ends the span on every path out of Serve, including the early returns through `fail`.
  struct spanEnd {
    telemetry::Span& span;
    ~spanEnd() { span.End(); }
  } end_span{span};
  // Done before the uri is checked, so spans of rejected requests carry these attributes too.
  if (meta_) {
    if (auto meta = meta_->Lookup(alias)) {
      if (!meta->source.empty()) span.SetAttribute(telemetry::kAttrServerSource, meta->source);
      if (!meta->enablement.empty())
        span.SetAttribute(telemetry::kAttrServerEnablement, meta->enablement);
    }
  }
  // Keeps the status on the span and the one sent to the client the same; the span gets only the
  // kind, not the message.
  auto fail = [&](const failure& f) {
    span.SetAttribute(telemetry::kAttrHttpStatusCode, int64_t(f.status));
    span.SetAttribute(telemetry::kAttrErrorType, std::string(f.kind));
    span.SetStatus(telemetry::StatusCode::kError, f.kind);
    WriteJSONError(res, f.status, f.message);
  };

  std::string uri = req.Query("uri");
  if (uri.empty())
    return fail({400, "missing or empty uri parameter", telemetry::kErrorTypeInvalidParams});
  std::string range_param = req.Query("byte_range_param");
  const bool range_mode = !range_param.empty();
  if (range_mode) {
    // Passed on as the client wrote it: the client names the whole URI anyway, and the
    // downstream server judges the ranges it is given.
    std::string range_set = head ? "0-0" : RangeSetFromHeader(req.Header("Range"));
    auto resolved = SubstituteRange(uri, range_param, range_set);
    if (!resolved)
      return fail({400, resolved.error().Message(), telemetry::kErrorTypeInvalidParams});
    uri = std::move(*resolved);
  }

  base::Context with_span = telemetry::ContextWithSpan(req.ctx, span);
  // The bound starts before admission, so time spent waiting for the hold counts against it.
  auto call = base::WithTimeout(with_span, bound_);
  auto admitted = admitter_->Shared(call.ctx, alias);
  if (!admitted) {
    if (base::Is(admitted.error(), admission::kErrNotAdmitted)) {
      // The refusal alone does not say why the wait ended; the call's context tells a passed
      // deadline from a caller that went away.
      bool timed_out = base::Is(call.ctx.Err(), base::kErrDeadlineExceeded);
      return fail({503,
                   fmt::format("Server '{}': another caller holds it, so QOV never sent this "
                               "call. Send it again.",
                               alias),
                   timed_out ? telemetry::kErrorTypeTimeout : telemetry::kErrorTypeCancelled});
    }
    return fail(
        {500, "internal error taking downstream call admission", telemetry::kErrorTypeServerError});
  }
  base::Result<base::json::RawJson> read = [&] {
    // Its destructor releases the hold once the read has returned, whether or not it succeeded.
    // Parsing and building the answer then no longer keep others waiting.
    struct release {
      admission::HoldPtr hold;
      ~release() { admission::Release(hold); }
    } released{admitted->hold};
    return reader_->Read(admitted->ctx, alias, uri);
  }();
  if (!read) {
    const base::Error& err = read.error();
    // The reader may report an ended call as some other error, so the context is consulted as
    // well. A timeout is checked first and replaces the mapped failure, while a cancellation
    // changes only the recorded kind.
    base::Error ended = call.ctx.Err();
    if (base::Is(err, base::kErrDeadlineExceeded) || base::Is(ended, base::kErrDeadlineExceeded))
      return fail({503, "server unavailable", telemetry::kErrorTypeTimeout});
    failure f = readFailure(err);
    if (base::Is(err, base::kErrCanceled) || base::Is(ended, base::kErrCanceled))
      f.kind = telemetry::kErrorTypeCancelled;
    return fail(f);
  }
  if (read->empty())
    return fail({500, "internal error: empty read result", telemetry::kErrorTypeServerError});
  auto contents = ParseContents(*read);
  if (!contents)
    return fail({500, "internal error reading resource", telemetry::kErrorTypeServerError});
  auto result = Transform(*contents);
  if (!result)
    return fail({500, "internal error: could not parse message/http control block from downstream",
                 telemetry::kErrorTypeServerError});

  // A lifted 416 is recorded as OK as well: the read itself worked, and the status is the
  // resource's answer.
  span.SetAttribute(telemetry::kAttrHttpStatusCode, int64_t(result->status));
  span.SetStatus(telemetry::StatusCode::kOk);
  for (auto& [name, value] : result->header) res.headers.emplace(name, value);
  if (!range_mode) {
    // Overrides a lifted "bytes", because without byte_range_param this route ignores the Range
    // header.
    res.SetHeader("Accept-Ranges", "none");
  } else {
    // Whether the downstream server showed, by header or status, that it handled the range.
    // Without such a sign a HEAD says "none", while a GET says "bytes" unless a control block
    // supplied its own value.
    bool controlled = res.headers.contains("Accept-Ranges") ||
                      res.headers.contains("Content-Range") || result->status == 204 ||
                      result->status == 206 || result->status == 304 || result->status == 416;
    if (head && !controlled)
      res.SetHeader("Accept-Ranges", "none");
    else if (res.headers.find("Accept-Ranges") == res.headers.end())
      res.SetHeader("Accept-Ranges", "bytes");
  }
  res.SetHeader("Cache-Control", "no-store");
  res.status = result->status;
  // For HEAD the body is dropped but the Content-Length computed from it stays.
  if (!head) res.body = std::move(result->body);
}

void Route::ServeHTTP(Request& req, Response& res) const {
  // An empty body keeps its header, so a 416 without data still goes out with the length 0 that
  // Transform set.
  Serve(req, res);
  // The transport writes the Content-Length of a body itself; a second one would make
  // the answer malformed. A HEAD answer keeps the length the body would have had.
  if (req.method != "HEAD" && !res.body.empty()) res.headers.erase("Content-Length");
}

}  // namespace qov::httpserver::resourcehandler
