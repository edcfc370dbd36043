// Reading a multipart request body (form data or mixed) one part at a time.
//
// The router hands routes the whole body already read, so the reader walks it in place:
// a part's content is a view into the request body and nothing is copied. The rules are
// those browsers and HTTP clients write by: a preamble before the first delimiter is
// skipped, every delimiter line may carry trailing blanks, the body ends at the closing
// delimiter, and a body that stops before it is malformed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/http.h"

namespace qov::httpserver {

// One part of a multipart body.
struct MultipartPart {
  Headers headers;
  std::string_view content;  // a view into the body the reader walks

  // The `filename` parameter of the part's Content-Disposition (its `filename*` form
  // decoded), "" when there is none or the disposition does not parse.
  std::string FileName() const;
  // The `name` parameter of the Content-Disposition, "" when there is none.
  std::string FormName() const;
};

class MultipartReader {
 public:
  // `body` must outlive the reader and every part it gives.
  MultipartReader(std::string_view body, std::string boundary);

  // The next part; none at the closing delimiter. A body that does not follow the
  // multipart structure is an error, and so is every call after it.
  base::Result<std::optional<MultipartPart>> NextPart();

 private:
  std::string_view body_;
  std::string dash_boundary_;  // "--" + boundary
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  base::Error failed_;
};

// A reader over the request's body when its Content-Type is multipart/form-data or
// multipart/mixed with a boundary; otherwise an error saying which of those it lacks.
base::Result<MultipartReader> NewMultipartReader(const Request& req);

// The media type of a header value such as Content-Type or Content-Disposition, lower
// case, and its parameters (names lower case; quoted values unquoted; `name*` values of
// the extended form decoded into `name`). A value that does not parse is an error.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace qov::httpserver
