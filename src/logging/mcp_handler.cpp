/*
 * Sends each record as one text line to the registered client sessions. Handle copies the session
 * list under one lock, formats into the shared buffer under another, and sends with neither held,
 * so a slow session does not block Add, Remove or formatting. Derived handlers differ in their
 * formatter alone.
 */
#include "logging/mcp_handler.h"

#include <algorithm>

namespace qov::logging {

LogNotifier::~LogNotifier() = default;

Level SlogLevel(std::string_view name) {
  // Names match exactly and case counts: "warn" and "INFO" both fall through to kDebug.
  if (name == "info" || name == "notice") return Level::kInfo;
  if (name == "warning") return Level::kWarn;
  if (name == "error" || name == "critical" || name == "alert" || name == "emergency")
    return Level::kError;
  return Level::kDebug;
}

namespace {
std::string_view mcpLevel(Level level) {
  // Tested from the top down, so in-between levels round down: kError - 1 gives "warning".
  if (level >= Level::kError) return "error";
  if (level >= Level::kWarn) return "warning";
  return "info";
}
}  // namespace

MCPHandler::MCPHandler(Level level, std::shared_ptr<const Formatter> inner)
    : shared_(std::make_shared<Shared>(level)), inner_(std::move(inner)) {}

std::shared_ptr<MCPHandler> NewMCPHandler(Level level) {
  return std::make_shared<MCPHandler>(level);
}

void MCPHandler::Add(std::shared_ptr<LogNotifier> session) {
  if (!session) return;
  std::lock_guard lock(shared_->sessions_mu);
  auto& s = shared_->sessions;
  // Duplicates are found by pointer, so adding a session twice does not double its messages.
  if (std::find(s.begin(), s.end(), session) == s.end()) s.push_back(std::move(session));
}

void MCPHandler::Remove(const LogNotifier* session) {
  std::lock_guard lock(shared_->sessions_mu);
  std::erase_if(shared_->sessions, [&](const auto& s) { return s.get() == session; });
}

void MCPHandler::SetLevel(Level level) { shared_->level.store(int(level)); }

Level MCPHandler::CurrentLevel() const { return Level(shared_->level.load()); }

bool MCPHandler::Enabled(Level level) const { return int(level) >= shared_->level.load(); }

base::Error MCPHandler::Handle(const base::Context& ctx, const Record& record) const {
  std::vector<std::shared_ptr<LogNotifier>> sessions;
  {
    std::lock_guard lock(shared_->sessions_mu);
    if (shared_->sessions.empty()) return {};
    // The copied pointers keep a session alive if it is removed during the sends; it can still
    // receive this record.
    sessions = shared_->sessions;
  }
  std::string text;
  {
    std::lock_guard lock(shared_->buf_mu);
    shared_->buf.clear();
    inner_->Append(shared_->buf, record);
    // Copied out while locked, because the next record clears the buffer.
    text = shared_->buf;
  }
  std::string_view level = mcpLevel(record.level);
  for (const auto& s : sessions) (void)s->SendLog(ctx, level, kMCPLoggerName, text);
  return {};
}

std::shared_ptr<Handler> MCPHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::shared_ptr<Handler>(new MCPHandler(shared_, inner_->WithAttrs(attrs)));
}

std::shared_ptr<Handler> MCPHandler::WithGroup(std::string_view name) const {
  return std::shared_ptr<Handler>(new MCPHandler(shared_, inner_->WithGroup(name)));
}

}  // namespace qov::logging
