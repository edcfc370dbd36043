// The handler behind standard error and the log file: formats each record once as a
// text or JSON line and writes it to every writer in order, one Write call each.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/handler.h"

namespace qov::logging {

class LineHandler final : public Handler {
 public:
  // Records below `level` are not wanted. Each line goes to `writers` in their order.
  LineHandler(std::shared_ptr<const Formatter> formatter, Level level,
              std::vector<std::shared_ptr<base::Writer>> writers);

  bool Enabled(Level level) const override;
  // Formats outside the lock, then writes the whole line to each writer under the lock
  // shared with every derived handler, so lines never interleave. Never fails.
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

 private:
  struct Output {
    std::mutex mu;
    std::vector<std::shared_ptr<base::Writer>> writers;  // written under mu
  };
  LineHandler(std::shared_ptr<const Formatter> formatter, Level level,
              std::shared_ptr<Output> output)
      : formatter_(std::move(formatter)), level_(level), output_(std::move(output)) {}

  std::shared_ptr<const Formatter> formatter_;
  Level level_;
  std::shared_ptr<Output> output_;
};

}  // namespace qov::logging
