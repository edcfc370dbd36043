/*
 * Renders a record into a local string through the const formatter, then takes the output lock and
 * passes the finished line to the writers in turn. Deriving replaces the formatter; level and
 * output carry over.
 */
#include "logging/line_handler.h"

namespace qov::logging {

LineHandler::LineHandler(std::shared_ptr<const Formatter> formatter, Level level,
                         std::vector<std::shared_ptr<base::Writer>> writers)
    : formatter_(std::move(formatter)), level_(level), output_(std::make_shared<Output>()) {
  output_->writers = std::move(writers);
}

bool LineHandler::Enabled(Level level) const { return level >= level_; }

base::Error LineHandler::Handle(const base::Context&, const Record& record) const {
  std::string line;
  line.reserve(256);
  formatter_->Append(line, record);
  std::lock_guard lock(output_->mu);
  for (const auto& w : output_->writers) w->Write(line);
  return {};
}

std::shared_ptr<Handler> LineHandler::WithAttrs(std::vector<Attr> attrs) const {
  // Passing the existing Output makes parent and child lock the same mutex; a fresh one would let
  // their lines overlap.
  return std::shared_ptr<Handler>(new LineHandler(formatter_->WithAttrs(attrs), level_, output_));
}

std::shared_ptr<Handler> LineHandler::WithGroup(std::string_view name) const {
  return std::shared_ptr<Handler>(new LineHandler(formatter_->WithGroup(name), level_, output_));
}

}  // namespace qov::logging
