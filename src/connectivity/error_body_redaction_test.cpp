#include "connectivity/error_body_redaction.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qov::connectivity {
namespace {

// A body that gives out at most `step` bytes a read, so values fall across reads.
class TricklingBody final : public httpclient::Body {
 public:
  TricklingBody(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> Read(const base::Context&, std::span<char> buffer) override {
    size_t n = std::min({step_, buffer.size(), text_.size() - at_});
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

// Answers every request with one status and body.
class Answering final : public httpclient::RoundTripper {
 public:
  Answering(int status, std::string body, size_t step)
      : status_(status), body_(std::move(body)), step_(step) {}
  base::Result<httpclient::Response> RoundTrip(const base::Context&, httpclient::Request) override {
    httpclient::Response r;
    r.status = status_;
    r.body = std::make_unique<TricklingBody>(body_, step_);
    return r;
  }

 private:
  int status_;
  std::string body_;
  size_t step_;
};

TEST(RedactErrorBodies, ErrorAnswersAreReadRedactedSuccessfulOnesUnchanged) {
  const std::string body = R"({"authorization":"Bearer tok-123","note":"tok-123"})";
  const std::string redacted = R"({"authorization":"[redacted]","note":"[redacted]"})";
  struct Case {
    int status;
    std::string want;
  } cases[] = {{500, redacted}, {400, redacted}, {404, redacted},
               {302, redacted}, {200, body},     {202, body}};
  auto redactor =
      std::make_shared<const base::Redactor>(std::vector<std::string>{"tok-123", "Bearer tok-123"});
  for (const Case& c : cases) {
    for (size_t step : {1, 3, 7, 4096}) {
      RedactErrorBodies http(std::make_shared<Answering>(c.status, body, step), redactor);
      auto response = http.RoundTrip(base::Context::Background(), {});
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status);
      // Read a little at a time, as the error excerpt does.
      std::string got;
      char small[5];
      for (;;) {
        auto n = response->body->Read(base::Context::Background(), small);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(small, *n);
      }
      EXPECT_EQ(got, c.want) << c.status << " in steps of " << step;
    }
  }
}

}  // namespace
}  // namespace qov::connectivity
