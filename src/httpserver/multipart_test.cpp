/*
 * Runs small hand-written requests through the multipart reader and compares the outcome with a
 * table or a fixed list. Each body goes through multipartRequest into a Request, and readAll walks
 * it to the end or to the first error. Two tests leave readAll out: one needs the reader itself
 * after it has failed, the other looks only at whether a reader can be made. The file name test
 * needs no body, since it fills in a part's headers by hand.
 */
#include "httpserver/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov::httpserver {
namespace {

// An empty `content_type` leaves the header out altogether, so the "" row of the media-type table
// tests a request without Content-Type, not one with a blank value.
Request multipartRequest(std::string content_type, std::string body) {
  Request req;
  req.method = "POST";
  if (!content_type.empty()) req.headers.emplace("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

// Owns its strings, because a part's content is only a view into the request body and must not be
// kept past it.
struct Seen {
  std::string file_name;
  std::string form_name;
  std::string content;
};

// Every part of the body, or the error that stopped the walk.
base::Result<std::vector<Seen>> readAll(const Request& req) {
  // The request has to outlive the reader, whose parts point into its body.
  auto reader = NewMultipartReader(req);
  if (!reader) return base::Fail(reader.error());
  std::vector<Seen> out;
  while (true) {
    auto part = reader->NextPart();
    // NextPart has three outcomes: an error, an empty optional at the end of the body, or a part.
    // An error drops the parts already read, so a caller sees all of them or none.
    if (!part) return base::Fail(part.error());
    if (!*part) return out;
    out.push_back({(*part)->FileName(), (*part)->FormName(), std::string((*part)->content)});
  }
}

TEST(MultipartReaderTest, ReadsThePartsBrowsersWrite) {
  // The shape Chromium sends for a FormData with a field and a file.
  std::string body =
      "------WebKitFormBoundaryAbC\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\n"
      "------WebKitFormBoundaryAbC\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"sales.zip\"\r\n"
      "Content-Type: application/zip\r\n"
      "\r\n"
      "PK\x03\x04\r\n--not-a-delimiter\r\n"
      "------WebKitFormBoundaryAbC--\r\n";
  // The header's boundary starts with four dashes and the delimiter lines with six, as a delimiter
  // is "--" followed by the boundary.
  auto parts =
      readAll(multipartRequest("multipart/form-data; boundary=----WebKitFormBoundaryAbC", body));
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].form_name, "note");
  EXPECT_EQ((*parts)[0].file_name, "");
  EXPECT_EQ((*parts)[0].content, "hello");
  EXPECT_EQ((*parts)[1].file_name, "sales.zip");
  // A line that only starts like the delimiter is content.
  EXPECT_EQ((*parts)[1].content, std::string("PK\x03\x04\r\n--not-a-delimiter"));
}

// The line break before a delimiter belongs to the delimiter. In "empty content" the blank line
// ends the headers and the next line break is the delimiter's, which leaves one part holding "".
TEST(MultipartReaderTest, BodyShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> contents;  // empty with `error` set
    // Tells a failed walk from a body without parts: "--b--" must succeed with an empty list,
    // while an empty body must fail.
    bool error = false;
  };
  std::vector<Case> cases = {
      {"preamble skipped, epilogue ignored",
       "junk line\r\n--b\r\nX-A: 1\r\n\r\none\r\n--b--\r\ntrailing",
       {"one"}},
      {"bare line feeds", "--b\nX-A: 1\n\nfirst\n--b\n\nsecond\n--b--\n", {"first", "second"}},
      {"blanks after delimiters", "--b  \r\n\r\nx\r\n--b-- \r\n", {"x"}},
      {"empty content", "--b\r\n\r\n\r\n--b--", {""}},
      {"no parts at all", "--b--\r\n", {}},
      {"header continuation", "--b\r\nX-A: 1\r\n  2\r\n\r\nv\r\n--b--", {"v"}},
      {"no closing delimiter", "--b\r\n\r\ncontent without end", {}, true},
      {"cut inside the headers", "--b\r\nContent-Disposition: form", {}, true},
      {"no delimiter anywhere", "just some text\r\n", {}, true},
      {"malformed header", "--b\r\nno colon here\r\n\r\nx\r\n--b--", {}, true},
      {"empty body", "", {}, true},
  };
  for (const Case& c : cases) {
    auto parts = readAll(multipartRequest("multipart/mixed; boundary=b", c.body));
    if (c.error) {
      EXPECT_FALSE(parts) << c.name;
      continue;
    }
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().Message();
    std::vector<std::string> got;
    for (const Seen& s : *parts) got.push_back(s.content);
    EXPECT_EQ(got, c.contents) << c.name;
  }
}

TEST(MultipartReaderTest, AfterAFailureEveryCallFails) {
  // The body never reaches a closing "--b--", which shows only while reading: making the reader
  // succeeds and the first NextPart fails.
  Request req = multipartRequest("multipart/form-data; boundary=b", "--b\r\n\r\nx\r\nnope");
  auto reader = NewMultipartReader(req);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->NextPart());
  EXPECT_FALSE(reader->NextPart());
}

TEST(MultipartReaderTest, ContentTypeMustBeMultipartWithABoundary) {
  struct Case {
    std::string content_type;
    bool ok;
  };
  std::vector<Case> cases = {
      {"multipart/form-data; boundary=b", true},
      {"Multipart/Mixed; BOUNDARY=\"b\"", true},
      {"multipart/form-data; charset=utf-8; boundary=\"quoted b\"", true},
      {"", false},
      {"application/zip", false},
      {"multipart/related; boundary=b", false},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data; boundary=\"unterminated", false},
      {"multipart", false},
  };
  for (const Case& c : cases) {
    // NextPart is never called here, so the body need not match the boundary; the row with "quoted
    // b" passes all the same.
    Request req = multipartRequest(c.content_type, "--b--\r\n");
    auto reader = NewMultipartReader(req);
    EXPECT_EQ(static_cast<bool>(reader), c.ok) << c.content_type;
  }
}

// An absent name, an empty one and a disposition that does not parse all give "". When both forms
// are present `filename*` wins over `filename`, and its percent escapes become bytes: caf%C3%A9
// ends in the two bytes C3 A9.
TEST(MultipartPartTest, FileNameFromTheDisposition) {
  struct Case {
    std::string disposition;
    std::string file_name;
  };
  std::vector<Case> cases = {
      {"form-data; name=\"f\"; filename=\"a.zip\"", "a.zip"},
      {"attachment; filename=plain.zip", "plain.zip"},
      {"form-data; name=\"f\"; filename=\"with \\\"quote\\\".zip\"", "with \"quote\".zip"},
      {"form-data; name=\"f\"; filename*=UTF-8''caf%C3%A9.zip", "caf\xC3\xA9.zip"},
      {"form-data; name=\"f\"; filename=\"old.zip\"; filename*=utf-8''new.zip", "new.zip"},
      {"form-data; name=\"f\"", ""},
      {"form-data; name=\"f\"; filename=\"\"", ""},
      {"form-data; filename=\"a.zip\"; filename=\"b.zip\"", ""},  // does not parse
      {"; filename=a.zip", ""},
  };
  for (const Case& c : cases) {
    MultipartPart part;
    part.headers.emplace("content-disposition", c.disposition);
    EXPECT_EQ(part.FileName(), c.file_name) << c.disposition;
  }
  EXPECT_EQ(MultipartPart{}.FileName(), "");
}

}  // namespace
}  // namespace qov::httpserver
