// HTTP/1.1 on the wire, without a socket: taking a request's head apart, decoding a
// chunked body piece by piece, and writing an answer as one buffer. The connection
// layer (conn.h) feeds these with what it reads and sends what they give back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/http.h"

namespace qov::httpserver {

// A refusal of the wire format: the status to answer and its plain text.
struct WireError {
  int status = 400;
  std::string text;
};

struct RequestHead {
  std::string method;
  std::string raw_path;   // the target's path, still escaped
  std::string raw_query;  // after "?", without it
  int minor_version = 1;  // HTTP/1.<minor>
  Headers headers;
  // The body's framing, from Content-Length or Transfer-Encoding: chunked.
  bool chunked = false;
  uint64_t content_length = 0;
  bool expect_continue = false;
  // Whether the client wants the connection kept after this request.
  bool keep_alive = true;
};

struct HeadLimits {
  size_t max_bytes = 64 * 1024;  // the whole head, request line and headers
  size_t max_headers = 100;
};

// Where the head in `buffer` ends: the offset just past its blank line, or nullopt
// while it is not all there. Lines may end in CRLF or a bare LF.
std::optional<size_t> FindHeadEnd(std::string_view buffer, size_t search_from = 0);

// Takes the head apart (`head` as FindHeadEnd delimited it). Refusals: a malformed
// request line or header, a target that is not a path, several differing
// Content-Length values or both framings at once (400), a version other than 1.0 and
// 1.1 (505), more headers than the limit (431), a transfer coding other than chunked
// (501).
std::expected<RequestHead, WireError> ParseRequestHead(std::string_view head,
                                                       const HeadLimits& limits = {});

// A chunked body decoded as it arrives. Feed takes what was read, moves the decoded
// bytes onto `body` and keeps what is not decodable yet; trailers are read and dropped.
class ChunkedDecoder {
 public:
  // `max_body`: more decoded bytes than this is a 413.
  explicit ChunkedDecoder(uint64_t max_body) : max_body_(max_body) {}
  // Consumes from the front of `input` what it decoded (a following pipelined request
  // stays there). Returns true once the body is complete.
  std::expected<bool, WireError> Feed(std::string& input, std::string& body);

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone };
  Step step_ = Step::kSize;
  uint64_t left_ = 0;  // bytes of the current chunk still to come
  size_t trailer_bytes_ = 0;
  const uint64_t max_body_;
};

struct AnswerOptions {
  bool head_request = false;  // headers only; Content-Length as for GET
  bool keep_alive = true;
  int idle_seconds = 120;  // announced in Keep-Alive
  bool http10 = false;     // an HTTP/1.0 client is told "Connection: keep-alive" too
  // A single "bytes=a-b" range of the request, applied to a 200 answer (206 or 416).
  std::string range;
};

// The status line, the headers and the body as one buffer. Content-Length is always
// the body's (a HEAD answer keeps the one its handler set, since it has no body);
// 1xx, 204 and 304 answers carry neither a length nor a body.
std::string SerializeAnswer(Response& res, const AnswerOptions& options);
// The same into `out`, replacing what it held: a buffer kept from the last answer is
// written again without a new allocation when it is large enough.
void SerializeAnswerTo(Response& res, const AnswerOptions& options, std::string& out);

// The reason phrase of a status ("Not Found"), "" for one we do not know.
std::string_view ReasonPhrase(int status);

}  // namespace qov::httpserver
