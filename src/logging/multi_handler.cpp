/*
 * Passes each logging call on to a fixed list of child handlers in list order; deriving builds a
 * new list and leaves this one as it was.
 */
#include "logging/multi_handler.h"

namespace qov::logging {

MultiHandler::MultiHandler(std::vector<std::shared_ptr<Handler>> children)
    : children_(std::move(children)) {}

bool MultiHandler::Enabled(Level level) const {
  for (const auto& c : children_)
    if (c->Enabled(level)) return true;
  return false;
}

base::Error MultiHandler::Handle(const base::Context& ctx, const Record& record) const {
  // Each child is asked again, because a true from Enabled only means that at least one of them
  // wants the level.
  for (const auto& c : children_)
    if (c->Enabled(record.level)) (void)c->Handle(ctx, record);
  return {};
}

std::shared_ptr<Handler> MultiHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(children_.size());
  // attrs is passed without a move, since the next child needs the full list too.
  for (const auto& c : children_) derived.push_back(c->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(derived));
}

std::shared_ptr<Handler> MultiHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(children_.size());
  for (const auto& c : children_) derived.push_back(c->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(derived));
}

}  // namespace qov::logging
