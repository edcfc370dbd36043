#include "mcp/http_shared.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/wait.h"
#include "mcp/transport.h"

namespace qov::mcp::internal {

bool Inbox::Put(const base::Context& ctx, std::string message) {
  std::unique_lock lock(mu_);
  if (!base::WaitOrDone(ctx, lock, cv_,
                        [&] { return closed_ || failure_ || queue_.size() < capacity_; }))
    return false;
  if (closed_ || failure_) return false;
  queue_.push_back(std::move(message));
  cv_.notify_all();
  return true;
}

void Inbox::Fail(base::Error why) {
  std::lock_guard lock(mu_);
  if (failure_ || closed_) return;
  failure_ = std::move(why);
  cv_.notify_all();
}

base::Error Inbox::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void Inbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

base::Result<std::string> Inbox::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!base::WaitOrDone(ctx, lock, cv_, [&] { return closed_ || failure_ || !queue_.empty(); }))
    return base::Fail(ctx.Err());
  if (closed_) return base::Fail(kErrConnectionClosed);
  if (!queue_.empty()) {
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return message;
  }
  return base::Fail(failure_);
}

LinkedContext::LinkedContext(const base::Context& primary, const base::Context& secondary,
                             base::Error cause) {
  auto c = base::WithCancel(primary);
  ctx = c.ctx;
  cancel = c.cancel;
  link = secondary.OnDone([cancel = c.cancel, cause] { cancel(cause); });
}

std::string MediaType(const httpclient::Headers& headers) {
  std::string type = headers.Get("Content-Type");
  type = base::ToLowerAscii(type.substr(0, type.find(';')));
  return std::string(base::json::Trim(type));
}

std::string BodyExcerpt(std::string_view body) {
  return std::string(base::json::Trim(base::CutAtCharBoundary(body, kBodyExcerptBytes)));
}

base::Error StatusError(const base::Context& ctx, std::string_view what,
                        httpclient::Response& response) {
  std::string text = fmt::format("{}: server answered {}", what, response.status);
  if (auto reason = httpclient::StatusText(response.status); !reason.empty())
    text += " " + std::string(reason);
  // One byte more than the excerpt shows whether its last character is whole.
  constexpr size_t kReadBytes = kBodyExcerptBytes + 1;
  std::string body;
  char chunk[kReadBytes];
  while (body.size() < kReadBytes) {
    auto n = response.body->Read(ctx, std::span<char>(chunk, kReadBytes - body.size()));
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  response.body->Close();
  if (auto excerpt = BodyExcerpt(body); !excerpt.empty()) text += ": " + excerpt;
  return base::Error::New(std::move(text));
}

}  // namespace qov::mcp::internal
