// Fans records out to an ordered list of handlers, each with its own level.
#pragma once

#include <memory>
#include <vector>

#include "logging/handler.h"

namespace qov::logging {

class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> children);

  // True when any child is enabled for the level.
  bool Enabled(Level level) const override;
  // Hands the record to each child enabled for its level, in order. A child's error is
  // ignored and the next child still gets the record; reports none. The record is
  // immutable, so every child sees it exactly as logged.
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<Handler>> children_;
};

}  // namespace qov::logging
