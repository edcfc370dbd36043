/*
 * Turns the bytes of a server-sent event stream into events. SseParser gathers bytes into lines
 * and hands each to line(), which fills the pending event; a blank line or Finish passes that
 * event to dispatch(). SseReader pulls chunks from a body, feeds the parser and gives out the
 * queued events one by one before it reads again, so a Next call may need several reads or none.
 */
#include "mcp/sse.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "httpclient/client.h"

namespace qov::mcp {
namespace {

base::Error readError(base::Error cause) {
  return base::Error::WithCauses(fmt::format("{}: {}", kErrSseRead.Message(), cause.Message()),
                                 {kErrSseRead, cause});
}

}  // namespace

base::Error SseParser::Feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return readError(base::Error::New("event stream already failed"));
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    // A line that lies whole in this chunk is parsed in place; only a line cut by a chunk end is
    // copied.
    if (partial_.empty()) {
      line(bytes.substr(0, nl), out);
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, out);
    }
    bytes.remove_prefix(nl + 1);
    // Checked after each line, so an oversized event stops here before a blank line later in the
    // same chunk could dispatch it.
    if (event_.data.size() > max_event_bytes_) break;
  }
  if (partial_.size() + event_.data.size() > max_event_bytes_) {
    failed_ = true;
    return readError(base::Errorf("event larger than {} bytes",
                                  static_cast<unsigned long long>(max_event_bytes_)));
  }
  return {};
}

void SseParser::Finish(std::vector<SseEvent>& out) {
  if (failed_) return;
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, out);
  }
  dispatch(out);
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) {
    dispatch(out);
    return;
  }
  size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos
                               ? std::string_view()
                               : base::TrimSpace(text.substr(colon + 1));
  if (name == "event") {
    event_.name = value;
  } else if (name == "id") {
    event_.id = value;
  } else if (name == "retry") {
    event_.retry = value;
  } else if (name == "data") {
    // has_data_, not data.empty(), decides on the separator, so "data" followed by "data: x" gives
    // "\nx".
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (!event_.name.empty() || !event_.id.empty() || !event_.data.empty() || !event_.retry.empty()) {
    out.push_back(std::move(event_));
  }
  event_ = SseEvent();
  has_data_ = false;
}

base::Result<std::optional<SseEvent>> SseReader::Next(const base::Context& ctx) {
  std::array<char, 4096> chunk;
  while (true) {
    if (next_ < ready_.size()) return std::optional<SseEvent>(std::move(ready_[next_++]));
    ready_.clear();
    next_ = 0;
    // Taking the error out reports it once; the next call then finds ended_ set and returns
    // nullopt.
    if (failure_) return base::Fail(std::exchange(failure_, {}));
    if (ended_) return std::optional<SseEvent>();
    auto n = body_.Read(ctx, chunk);
    if (!n) {
      ended_ = true;
      return base::Fail(readError(n.error()));
    }
    if (*n == 0) {
      ended_ = true;
      parser_.Finish(ready_);
      continue;
    }
    if (base::Error err = parser_.Feed(std::string_view(chunk.data(), *n), ready_)) {
      // The events completed before the failure still come out first.
      ended_ = true;
      failure_ = err;
    }
  }
}

}  // namespace qov::mcp
