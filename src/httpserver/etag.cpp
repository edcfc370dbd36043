/*
 * Derives an entity tag from a body and turns a matching GET or HEAD into an empty 304; the full
 * answer is built first, so this saves transfer, not work.
 */
#include "httpserver/etag.h"

#include <span>

#include "base/digest.h"
#include "base/format.h"

namespace qov::httpserver {

std::string StrongETag(std::string_view content) {
  base::Sha256Digest d = base::Sha256(content);
  // Half of the 32-byte digest is kept: 16 bytes make 32 hex digits, 34 characters with the
  // quotes.
  return "\"" + base::HexEncode(std::span<const uint8_t>(d.data(), 16)) + "\"";
}

bool IfNoneMatchNames(std::string_view header, std::string_view etag) {
  std::string_view rest = base::TrimAsciiSpace(header);
  if (rest == "*") return true;
  // A list of entity tags, each W/"..." or "...", separated by commas and blanks.
  while (!rest.empty()) {
    if (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\t') {
      rest.remove_prefix(1);
      continue;
    }
    // Dropping the prefix makes the comparison weak, so W/"a" matches "a". A malformed entry ends
    // the scan as no match.
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (rest.substr(0, close + 1) == etag) return true;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ',' && rest.front() != ' ' && rest.front() != '\t')
      return false;
  }
  return false;
}

bool AnswerWithETag(const Request& req, Response& res, std::string etag) {
  // A tag names the representation of a successful answer; errors carry none.
  if (res.status != 200) return false;
  // Compared before the move below gives the tag away.
  bool revalidation = (req.method == "GET" || req.method == "HEAD") &&
                      IfNoneMatchNames(req.Header("If-None-Match"), etag);
  // Set ahead of the return, so both 200 and 304 carry it.
  res.SetHeader("ETag", std::move(etag));
  if (!revalidation) return false;
  res.status = 304;
  res.body.clear();
  for (std::string_view h : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"})
    res.headers.erase(std::string(h));
  return true;
}

bool AnswerWithContentETag(const Request& req, Response& res) {
  return AnswerWithETag(req, res, StrongETag(res.body));
}

}  // namespace qov::httpserver
