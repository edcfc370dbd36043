/*
 * Checks how an export upload is taken out of a multipart request. The upload helper builds a body
 * by hand from parts and a tail, ParseArtifactUpload turns the request into a reader or refuses
 * it, and drain reads that reader to its end. A wrong content type fails at the parse, while a
 * wrong number of files or a damaged body shows only in the reads. These failures share
 * kErrNotSingleFileUpload, but artifactPartCountRefused holds just for the wrong count.
 */
#include "httpserver/dashboardhandler/artifact_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/import.h"

namespace qov::httpserver::dashboardhandler {
namespace {

// One body part: disposition is the header's value without the header's name, and content is the
// raw bytes after the blank line.
struct Part {
  std::string disposition;
  std::string content;
};

// The tail follows the last part's CRLF directly. With no parts and the default tail the body is
// the closing delimiter alone; another tail lets a test damage the end of the body.
Request upload(const std::vector<Part>& parts, std::string tail = "--B--\r\n") {
  Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=B");
  for (const Part& p : parts)
    req.body += "--B\r\nContent-Disposition: " + p.disposition + "\r\n\r\n" + p.content + "\r\n";
  req.body += tail;
  return req;
}

// Reads the upload to its end in small reads, as the bounded copy does.
base::Result<std::string> drain(ArtifactUpload& in) {
  std::string out;
  // The twelve bytes of PK-zip-bytes take at least four reads, plus one that returns the 0 for the
  // end, so the reader has to keep its place between calls.
  char buf[3];
  while (true) {
    auto n = in.Read(buf, sizeof buf);
    // Bytes collected so far are dropped, so a refusal that comes after file content still fails
    // the whole drain.
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

const Part kFile{"form-data; name=\"file\"; filename=\"sales.zip\"", "PK-zip-bytes"};
const Part kOtherFile{"form-data; name=\"more\"; filename=\"other.zip\"", "other"};
const Part kField{"form-data; name=\"note\"", std::string(100000, 'x')};

TEST(ArtifactUploadTest, ExactlyOneFilePart) {
  const std::string prefix = "the export file upload is not a single-file multipart request: ";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string bytes;  // the file's bytes when accepted
    std::string error;  // the refusal's text otherwise
  };
  std::vector<Case> cases = {
      {"the file alone", {kFile}, "PK-zip-bytes", ""},
      {"the file between large plain fields", {kField, kFile, kField}, "PK-zip-bytes", ""},
      {"an empty file part is still the file", {{kFile.disposition, ""}}, "", ""},
      {"only a plain field", {kField}, "", prefix + "the request carries no export file"},
      {"no parts at all", {}, "", prefix + "the request carries no export file"},
      {"a part with an empty file name is a field",
       {{"form-data; name=\"file\"; filename=\"\"", "x"}},
       "",
       prefix + "the request carries no export file"},
      {"two files",
       {kFile, kOtherFile},
       "",
       prefix + "the request carries more than one export file"},
      {"two files apart, among fields",
       {kField, kFile, kField, kOtherFile, kField},
       "",
       prefix + "the request carries more than one export file"},
  };
  for (const Case& c : cases) {
    Request req = upload(c.parts);
    auto in = ParseArtifactUpload(req);
    // The parse succeeds in every case, even with no part or with two files; the count is judged
    // in the reads.
    ASSERT_TRUE(in) << c.name;
    auto got = drain(*in);
    // The error text tells the two kinds of case apart; bytes could not, since the accepted empty
    // file also expects none.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(artifactPartCountRefused(got.error())) << c.name;
    EXPECT_TRUE(base::Is(got.error(), kErrNotSingleFileUpload)) << c.name;
    // The intake passes an upload's refusal on unchanged only when it is marked so.
    EXPECT_NE(base::As<dashboard::ImportSourceError>(got.error()), nullptr) << c.name;
    // The refusal sticks: a later read gives it again.
    char b[4];
    auto again = in->Read(b, sizeof b);
    ASSERT_FALSE(again) << c.name;
    EXPECT_TRUE(again.error().SameAs(got.error())) << c.name;
  }
}

TEST(ArtifactUploadTest, MalformedBodiesAreNotPartCountRefusals) {
  struct Case {
    std::string name;
    Request req;
  };
  Request truncated_after_file = upload({kFile}, "");  // the body stops after the file
  Request garbage_after_file = upload({kFile}, "this is no delimiter\r\n");
  Request no_delimiter = upload({}, "");
  // The header still names boundary B, so the parse goes through and the failure has to come from
  // the body.
  no_delimiter.body = "just text";
  std::vector<Case> cases = {
      {"cut off after the file", truncated_after_file},
      {"junk where the next delimiter belongs", garbage_after_file},
      {"no delimiter at all", no_delimiter},
  };
  for (Case& c : cases) {
    auto in = ParseArtifactUpload(c.req);
    ASSERT_TRUE(in) << c.name;
    auto got = drain(*in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), kErrNotSingleFileUpload)) << c.name;
    // One whole file before the damage does not turn this into a count refusal.
    EXPECT_FALSE(artifactPartCountRefused(got.error())) << c.name;
    EXPECT_NE(base::As<dashboard::ImportSourceError>(got.error()), nullptr) << c.name;
  }
}

TEST(ArtifactUploadTest, OnlyMultipartRequestsWithABoundary) {
  // The empty string stands for no Content-Type header. The others are a type that is not
  // multipart, a multipart type without a boundary, and a boundary on the wrong type.
  for (std::string type :
       {"", "application/zip", "multipart/form-data", "text/plain; boundary=B"}) {
    Request req;
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    // The same body passes the parse under a right header, as the case with no parts shows, so the
    // header alone causes the refusal here.
    req.body = "--B--\r\n";
    auto in = ParseArtifactUpload(req);
    ASSERT_FALSE(in) << type;
    EXPECT_TRUE(in.error().Message().starts_with(
        "the export file upload is not a single-file multipart request: "))
        << in.error().Message();
    EXPECT_TRUE(base::Is(in.error(), kErrNotSingleFileUpload));
    EXPECT_FALSE(artifactPartCountRefused(in.error()));
  }
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
