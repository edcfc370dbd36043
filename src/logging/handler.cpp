/*
 * Provides a handler that drops records: it reports every level as disabled, returns no error when
 * handed one anyway, and derives plain copies, since it has no attributes or groups to keep.
 */
#include "logging/handler.h"

namespace qov::logging {

Handler::~Handler() = default;

namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Error Handle(const base::Context&, const Record&) const override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

}  // namespace qov::logging
