// URL references, parsed the way Go's net/url.Parse parses them.
//
// The program's URLs (server addresses, registry sources, callback targets) were
// specified with Go's parser in mind, so `ParseUrl` accepts and refuses exactly what
// it does (as of Go 1.25, including its checks of bracketed IP literals) and phrases
// failures the same way:
//
//   parse "http://a b.com/": invalid character " " in host name
//
// Both absolute URLs and relative references parse; `String` reassembles a URL in
// Go's canonical form, so parse -> String -> parse is stable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::base {

struct Url {
  std::string scheme;     // lower-cased
  std::string opaque;     // the rest after "scheme:" when it does not start with '/'
  std::string user;       // the userinfo as written ("name:pa%40ss"); empty when absent
  std::string host;       // host or host:port, decoded; IPv6 in brackets ("[fe80::1%en0]:80")
  std::string path;       // decoded
  std::string raw_path;   // the path as written, kept only when it is not path's default encoding
  std::string raw_query;  // without the '?', still encoded
  std::string fragment;   // decoded, without the '#'
  std::string raw_fragment;  // as written, kept only when it is not fragment's default encoding
  bool force_query = false;  // a '?' with nothing after it
  bool omit_host = false;    // "scheme:/path": no "//" authority was written

  // The host without port and brackets ("fe80::1%en0").
  std::string Hostname() const;
  // The port digits, or "" (also for "host:").
  std::string Port() const;
  // raw_path when it is a valid encoding of path, else path encoded.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  std::string String() const;
};

// Why a URL did not parse, as Go's *url.Error carries it; Message() is the full text.
struct UrlError {
  std::string op;      // "parse"
  std::string url;     // the text that was refused
  std::string reason;  // "missing protocol scheme"
  std::string Message() const;
};

// Parses an absolute URL or a relative reference. Errors carry a UrlError payload.
Result<Url> ParseUrl(std::string_view text);

}  // namespace qov::base
