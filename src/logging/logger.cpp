#include "logging/logger.h"

#include <unistd.h>

#include <mutex>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"

namespace qov::logging {

Logger::Logger() : handler_(NewDiscardHandler()) {}

Logger::Logger(std::shared_ptr<logging::Handler> handler)
    : handler_(handler ? std::move(handler) : NewDiscardHandler()) {}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

Logger Logger::Component(std::string_view name) const { return With(String("component", name)); }

void Logger::emit(const base::Context& ctx, Level level, std::string_view msg,
                  std::vector<Attr> attrs) const {
  Record record{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(ctx, record);
}

namespace {

// The process logger: the one piece of process-wide state the program keeps.
struct DefaultLogger {
  std::mutex mu;
  Logger logger;  // guarded by mu
};

DefaultLogger& defaultLogger() {
  static DefaultLogger* d = [] {
    auto* p = new DefaultLogger;  // never destroyed: logging may happen during exit
    p->logger =
        Logger(std::make_shared<LineHandler>(NewTextFormatter(), Level::kInfo,
                                             std::vector<std::shared_ptr<base::Writer>>{
                                                 std::make_shared<base::FdWriter>(STDERR_FILENO)}));
    return p;
  }();
  return *d;
}

}  // namespace

Logger Default() {
  DefaultLogger& d = defaultLogger();
  std::lock_guard lock(d.mu);
  return d.logger;
}

void SetDefault(Logger logger) {
  DefaultLogger& d = defaultLogger();
  {
    std::lock_guard lock(d.mu);
    std::swap(d.logger, logger);
  }
  // `logger` now holds the previous one and is released outside the lock.
}

}  // namespace qov::logging
