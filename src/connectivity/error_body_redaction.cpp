#include "connectivity/error_body_redaction.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qov::connectivity {
namespace {

// A body read through a redacting stream: what the stream holds back is read on from
// the inner body until it can be given out, or the body ends.
class RedactingBody final : public httpclient::Body {
 public:
  RedactingBody(std::unique_ptr<httpclient::Body> inner,
                std::shared_ptr<const base::Redactor> redactor)
      : inner_(std::move(inner)), stream_(std::move(redactor)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    while (pending_.empty() && !ended_) {
      char chunk[4096];
      auto n = inner_->Read(ctx, chunk);
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        pending_ = stream_.Finish();
        ended_ = true;
      } else {
        pending_ = stream_.Feed(std::string_view(chunk, *n));
      }
    }
    size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<httpclient::Body> inner_;
  base::RedactingStream stream_;
  std::string pending_;  // redacted, not yet read
  bool ended_ = false;
};

}  // namespace

RedactErrorBodies::RedactErrorBodies(std::shared_ptr<httpclient::RoundTripper> base,
                                     std::shared_ptr<const base::Redactor> redactor)
    : base_(std::move(base)), redactor_(std::move(redactor)) {}

base::Result<httpclient::Response> RedactErrorBodies::RoundTrip(const base::Context& ctx,
                                                             httpclient::Request request) {
  auto response = base_->RoundTrip(ctx, std::move(request));
  if (!response || (response->status >= 200 && response->status <= 299)) return response;
  response->body = std::make_unique<RedactingBody>(std::move(response->body), redactor_);
  return response;
}

}  // namespace qov::connectivity
