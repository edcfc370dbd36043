// The request router of the web server: method-and-path patterns with wildcards.
//
//   "GET /api/servers/{alias}"   a method (GET also matches HEAD), then a path
//   "/api/servers/{alias}/resources"   no method: every method
//   "{name}"   one whole, non-empty path segment
//   "{name...}"   (last) the rest of the path, possibly empty
//   "{$}"   (last, after a slash) only the path that ends there
//   "/qov/"   a path ending in "/" matches every path below it
//
// When several patterns match, the most specific wins: the one whose matched requests
// are a strict subset of the other's (a literal segment beats a wildcard, a method beats
// none, HEAD beats GET for HEAD). Two patterns that overlap with neither more specific, or
// the same pattern twice, are refused at registration. Wildcard values are unescaped.
//
// Answers of its own: a path not in clean form (doubled slashes, dot segments) is
// redirected (301) to its clean form, and so is the root of a subtree pattern asked
// without its final slash; no pattern for the path: 404 "404 page not found"; patterns
// for the path but none for the method: 405 with an Allow header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpserver/http.h"

namespace qov::httpserver {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Errors: a malformed pattern, or one that conflicts with a registered one.
  base::Error Handle(std::string_view pattern, Handler handler);

  // The pattern text the request would be served by, as registered; nullopt when the
  // router would answer by itself (redirect, 404, 405).
  std::optional<std::string> PatternFor(const Request& req) const;

  // Routes the request: runs the matched handler with `path_values` filled, or writes
  // the router's own answer.
  void Serve(Request& req, Response& res) const;

 private:
  struct Pattern;
  struct Match;
  Match find(const Request& req) const;

  std::vector<std::unique_ptr<Pattern>> patterns_;
};

// The clean form of a path: one slash between segments, no "." or ".." segments, a
// leading slash, and the trailing slash kept.
std::string CleanPath(std::string_view path);
// Whether CleanPath(path) == path, without making it.
bool IsCleanPath(std::string_view path);

}  // namespace qov::httpserver
