// Server-sent events as the MCP HTTP transports read them.
//
// The rules are deliberately simpler than a browser's event source, and every consumer
// of event streams here (the streamable-HTTP answers, the standalone stream, the legacy
// SSE client) shares them, so one server's stream reads the same everywhere:
//   - a line ends at a line feed; all trailing carriage returns and line feeds are cut;
//   - an empty line ends the event;
//   - a line splits at its first ":" into name and value (no ":" means an empty value);
//     "event", "id" and "retry" take the value trimmed of white space at both ends (a
//     later line replaces an earlier one); "data" appends the trimmed value, with a line
//     feed between the data lines of one event; any other name, comment lines (an empty
//     name) included, is ignored;
//   - an event whose four fields are all empty is not reported;
//   - at the end of the input the pending line and event count as complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::httpclient {
class Body;
}  // namespace qov::httpclient

namespace qov::mcp {

// A read of the event stream failed; wrapped together with the cause.
inline const base::Error kErrSseRead = base::Error::New("SSE read error");

struct SseEvent {
  std::string name;  // the "event" field
  std::string id;
  std::string data;
  std::string retry;
  bool operator==(const SseEvent&) const = default;
};

// Limits the memory one event may hold; MCP messages are one event each.
inline constexpr size_t kDefaultMaxSseEventBytes = 64u << 20;

// Bytes in, events out; the stream may be cut anywhere.
class SseParser {
 public:
  explicit SseParser(size_t max_event_bytes = kDefaultMaxSseEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Appends the events completed by `bytes` to `out`. Fails (wrapping kErrSseRead) when
  // the pending line and event together grow past the limit; the parser is then spent.
  base::Error Feed(std::string_view bytes, std::vector<SseEvent>& out);
  // The end of the input: dispatches what is pending.
  void Finish(std::vector<SseEvent>& out);

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  const size_t max_event_bytes_;
  std::string partial_;  // the current line, not yet ended
  SseEvent event_;
  bool has_data_ = false;
  bool failed_ = false;
};

// Events read from a response body, one at a time.
class SseReader {
 public:
  explicit SseReader(httpclient::Body& body, size_t max_event_bytes = kDefaultMaxSseEventBytes)
      : body_(body), parser_(max_event_bytes) {}

  // The next event; nullopt at the end of the body. A failed read (the transfer failed,
  // its context or `ctx` ended, the event was too large) is an error wrapping kErrSseRead
  // and the cause, and ends the stream: later calls return nullopt.
  base::Result<std::optional<SseEvent>> Next(const base::Context& ctx);

 private:
  httpclient::Body& body_;
  SseParser parser_;
  std::vector<SseEvent> ready_;
  size_t next_ = 0;
  bool ended_ = false;
  base::Error failure_;  // reported once the events before it are out
};

}  // namespace qov::mcp
