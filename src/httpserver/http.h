// One HTTP exchange as the routes see it: the request, already read whole, and the
// answer, written whole when the handler returns. Independent of the HTTP library so that
// routes and guards are tested without a socket.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace qov::httpserver {

// Header names compare without regard to case, as HTTP wants.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method;
  // The target's path as sent (still escaped) and the query without its "?".
  std::string raw_path;
  std::string raw_query;
  Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;
  // Ends when the server shuts down.
  base::Context ctx;
  // Filled by the router: the wildcard values of the matched pattern, unescaped.
  std::map<std::string, std::string, std::less<>> path_values;

  // The first value of a header, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, unescaped; "" when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// The plain-text refusal of the guards and the router: the text with a newline,
// "text/plain; charset=utf-8" and "nosniff", nothing else set.
void WritePlainError(Response& res, int status, std::string_view text);
// The JSON API's answer: `json_text` made safe wherever it is pasted (base::json::HtmlSafe)
// and a newline, as application/json.
void WriteJSON(Response& res, int status, std::string_view json_text);
// The JSON API's simple error answer: {"error": message}.
void WriteJSONError(Response& res, int status, std::string_view message);

// Percent-decoding of one path segment or query component; `plus_is_space` for queries.
// Malformed escapes stay as they are.
std::string Unescape(std::string_view text, bool plus_is_space = false);

// Percent-encoding of one path segment or query component as the browser's
// encodeURIComponent writes it: every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped,
// so that an address made here and one a page's script makes are the same text.
std::string EscapeComponent(std::string_view text);

}  // namespace qov::httpserver
