// Entity tags for answers whose body is known whole: a strong tag from the content's
// digest, and the revalidation that turns a GET whose If-None-Match names the current
// tag into 304 Not Modified with no body. With Cache-Control "no-cache" a browser asks
// again on every load; the tag makes that answer a few hundred bytes instead of the file.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/http.h"

namespace qov::httpserver {

// A strong entity tag for `content`: 128 bits of its SHA-256 in hex, in double quotes.
std::string StrongETag(std::string_view content);

// Whether an If-None-Match value names `etag`: "*", or a listed tag whose opaque part
// equals it (revalidation compares weakly, so W/"x" names "x"). A value that cannot be
// read names nothing, so the answer is sent whole.
bool IfNoneMatchNames(std::string_view if_none_match, std::string_view etag);

// Sets `etag` on an answer whose body is complete. When the request is a GET or HEAD
// whose If-None-Match names it, the answer becomes 304 with no body and without the
// headers that describe the body; its other headers (Cache-Control among them) stay.
// True when it did.
bool AnswerWithETag(const Request& req, Response& res, std::string etag);

// AnswerWithETag with the tag of the answer's own body.
bool AnswerWithContentETag(const Request& req, Response& res);

}  // namespace qov::httpserver
