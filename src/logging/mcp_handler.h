// Forwards records to the AI client as MCP logging messages.
//
// The client sessions that want log notifications register themselves with `Add` and
// leave with `Remove`; with none registered nothing is formatted at all. The MCP
// server session implements `LogNotifier`, which keeps this module free of the MCP
// layer. The forwarding threshold follows the client's `logging/setLevel` through
// `SetLevel(SlogLevel(name))`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/formatter.h"
#include "logging/handler.h"

namespace qov::logging {

// The logger name the messages carry.
inline constexpr std::string_view kMCPLoggerName = "qov.operational";

// One client session able to receive logging messages.
class LogNotifier {
 public:
  virtual ~LogNotifier();
  // `mcp_level` is "info", "warning" or "error"; `data` is the record's text line with
  // its trailing newline, to be sent as one JSON string.
  virtual base::Error SendLog(const base::Context& ctx, std::string_view mcp_level,
                              std::string_view logger, std::string_view data) = 0;
};

// The level of an MCP logging level name: "info"/"notice" INFO, "warning" WARN,
// "error"/"critical"/"alert"/"emergency" ERROR, anything else DEBUG.
Level SlogLevel(std::string_view mcp_level);

class MCPHandler final : public Handler {
 public:
  // Starts with no sessions and the threshold at `level`. `inner` renders the lines
  // (the text format unless a test watches the formatting).
  explicit MCPHandler(Level level, std::shared_ptr<const Formatter> inner = NewTextFormatter());

  // The session set, the threshold and the format buffer are shared with every handler
  // derived from this one.
  void Add(std::shared_ptr<LogNotifier> session);
  void Remove(const LogNotifier* session);
  void Remove(const std::shared_ptr<LogNotifier>& session) { Remove(session.get()); }
  void SetLevel(Level level);
  Level CurrentLevel() const;

  bool Enabled(Level level) const override;
  // Formats the record once (as a text line) when at least one session is registered
  // and sends it to each session outside every lock, with `ctx`. A failed send is
  // dropped and the next session still gets its message. Reports no error.
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

 private:
  struct Shared {
    explicit Shared(Level l) : level(int(l)) {}
    std::mutex sessions_mu;
    std::vector<std::shared_ptr<LogNotifier>> sessions;  // guarded by sessions_mu
    std::mutex buf_mu;
    std::string buf;  // guarded by buf_mu; reused for every record
    std::atomic<int> level;
  };
  MCPHandler(std::shared_ptr<Shared> shared, std::shared_ptr<const Formatter> inner)
      : shared_(std::move(shared)), inner_(std::move(inner)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Formatter> inner_;  // a text formatter
};

std::shared_ptr<MCPHandler> NewMCPHandler(Level level);

}  // namespace qov::logging
