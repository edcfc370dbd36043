// GET and HEAD /api/servers/{alias}/resources?uri=...: reads one resource of a
// downstream server under a shared admission hold and answers its contents as one HTTP
// response. Two things go beyond a plain read:
//
//   - Byte ranges: with `byte_range_param` the URI is a URI template, and the request's
//     Range set ("100-199", or a list) is put verbatim into that variable, so the
//     downstream server reads only that piece.
//   - Control blocks: a content item of MIME type "message/http" holding an HTTP response
//     head may set the answer's status (200, 204, 206, 304 or 416) and its Accept-Ranges
//     and Content-Range headers; nothing else of it is taken.
//
// One data block is the body; several become a multipart/mixed body, one part each.
// The request guards give these answers a sandboxing content security policy, so a
// served resource never runs in the web app's origin.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpserver/http.h"
#include "httpserver/router.h"
#include "proxy/deps.h"
#include "telemetry/trace.h"

namespace qov::httpserver::resourcehandler {

// The gateway's resource read: the downstream read-resource result as JSON.
class ResourceReader {
 public:
  virtual ~ResourceReader() = default;
  virtual base::Result<base::json::RawJson> Read(const base::Context& ctx, std::string_view alias,
                                                 std::string_view uri) const = 0;
};

class SharedAdmitter {
 public:
  virtual ~SharedAdmitter() = default;
  virtual base::Result<admission::Admitted> Shared(const base::Context& ctx,
                                                   std::string_view alias) = 0;
};

// One item of a read-resource result.
struct ResourceContent {
  std::string uri;
  std::string mime_type;
  std::string text;
  std::string blob;  // decoded bytes
  bool operator==(const ResourceContent&) const = default;
};

struct TransformResult {
  int status = 200;
  Headers header;
  std::string body;
};

enum class RangeSubstErrorKind { kNoSuchVariable = 0, kUnexpandedVariable = 1 };

struct RangeSubstError {
  RangeSubstErrorKind kind = RangeSubstErrorKind::kNoSuchVariable;
  std::string name;
  // "byte_range_param %q names no variable in uri", or "uri retains unexpanded template
  // variable %q after range substitution".
  std::string Message() const;
};

// Its cause is "control block: not a parseable HTTP response or request message".
struct ControlBlockParseError {
  size_t index = 0;
  base::Error err;
  std::string Message() const;
};

extern const base::Error kErrNotParseableMessage;

class Route {
 public:
  // `tracer_provider` may be null: no spans then.
  Route(std::shared_ptr<const ResourceReader> reader, std::shared_ptr<SharedAdmitter> admitter,
        std::chrono::nanoseconds bound, std::shared_ptr<const proxy::ServerMetaLookup> meta,
        std::shared_ptr<telemetry::TracerProvider> tracer_provider);

  // "GET /api/servers/{alias}/resources", "HEAD /api/servers/{alias}/resources" and
  // "/api/servers/{alias}/resources" (405 for every other method).
  base::Error Register(Router& router) const;

  // The answer as the route computes it, Content-Length included.
  void Serve(Request& req, Response& res) const;
  // Serve, as registered on the router: without the Content-Length that the HTTP
  // transport adds itself.
  void ServeHTTP(Request& req, Response& res) const;

 private:
  std::shared_ptr<const ResourceReader> reader_;
  std::shared_ptr<SharedAdmitter> admitter_;
  std::chrono::nanoseconds bound_;
  std::shared_ptr<const proxy::ServerMetaLookup> meta_;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider_;
  telemetry::Tracer tracer_;
};

// The Range header's set after "bytes=", trimmed; "0-" (the whole resource) for no
// header, another unit, or nothing after "bytes=".
std::string RangeSetFromHeader(std::string_view header);
// `uri` with every "{parameter}" replaced by `range_set`, unencoded. Errors carry a
// RangeSubstError payload.
base::Result<std::string> SubstituteRange(std::string_view uri, std::string_view parameter,
                                          std::string_view range_set);
// The `contents` of a read-resource result; null items are left out.
base::Result<std::vector<ResourceContent>> ParseContents(std::string_view result_json);
// Errors carry a ControlBlockParseError payload.
base::Result<TransformResult> Transform(const std::vector<ResourceContent>& contents);

}  // namespace qov::httpserver::resourcehandler
