// Pieces the HTTP connections share (not for use outside src/mcp): the queue their
// streams deliver into and their session reader takes from, a context that ends with
// either of two, and the texts of their errors.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace qov::mcp::internal {

// Incoming messages between the HTTP streams (several producers) and the session's
// reader. Producers wait for room, so a slow reader slows the streams down.
class Inbox {
 public:
  explicit Inbox(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false (and the message dropped) when the inbox closed or failed,
  // or `ctx` ended first.
  bool Put(const base::Context& ctx, std::string message);
  // Ends the inbox with `why` once the messages already queued are taken; the first
  // failure wins.
  void Fail(base::Error why);
  base::Error Failure() const;
  // Take then fails with kErrConnectionClosed at once; Put fails.
  void Close();
  // The next message, or the failure, or kErrConnectionClosed after Close.
  base::Result<std::string> Take(const base::Context& ctx);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;     // with mu_
  std::deque<std::string> queue_;  // guarded by mu_
  base::Error failure_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// A context with `primary`'s values and deadline that is also cancelled, with cause
// `cause`, when `secondary` ends. Keep the object for as long as the context is used.
struct LinkedContext {
  LinkedContext(const base::Context& primary, const base::Context& secondary, base::Error cause);
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  ~LinkedContext() { cancel(); }

  base::Context ctx;
  base::CancelFunc cancel;
  base::DoneCallback link;
};

// The media type of a response, lower-cased, without parameters.
std::string MediaType(const httpclient::Headers& headers);
// How much of an error answer's body an error quotes: enough to tell what went wrong,
// little enough for a log line.
inline constexpr size_t kBodyExcerptBytes = 512;
// At most kBodyExcerptBytes of `body`, cut at a character boundary, trimmed.
std::string BodyExcerpt(std::string_view body);
// "<what>: server answered 500 Internal Server Error: <the start of the body>"; closes
// the body.
base::Error StatusError(const base::Context& ctx, std::string_view what,
                        httpclient::Response& response);

}  // namespace qov::mcp::internal
