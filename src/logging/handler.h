// The handler interface every log destination implements, and the discarding handler.
//
// A handler decides whether a level is wanted (`Enabled`, asked before a record is
// built), consumes records (`Handle`), and derives handlers that add attributes or
// open a group for everything handled afterwards. Derived handlers share their
// parent's destination. Handlers are used from any thread at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/record.h"

namespace qov::logging {

class Handler {
 public:
  virtual ~Handler();

  virtual bool Enabled(Level level) const = 0;
  // The context is the one the record was logged with (it is handed on to senders).
  virtual base::Error Handle(const base::Context& ctx, const Record& record) const = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // An empty name opens no group.
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Enabled for no level; drops everything.
std::shared_ptr<Handler> NewDiscardHandler();

}  // namespace qov::logging
