// The logger handle components log through, and the process default logger.
//
// A `Logger` is a cheap, copyable handle over a shared handler. A component receives
// its logger at construction and derives its own with `Component("name")`; only code
// that was given none falls back to `Default()`.
//
//   Logger log = parent.Component("secrets");
//   log.Info("secret backend selected", String("backend", name));
//
// The level is checked before anything is built: a record below every handler's level
// costs one virtual call (its attribute arguments are still the caller's to make).
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "logging/handler.h"
#include "logging/record.h"

namespace qov::logging {

class Logger {
 public:
  // A logger that discards every record.
  Logger();
  // A null handler gives the discarding logger.
  explicit Logger(std::shared_ptr<logging::Handler> handler);
  static Logger Discard() { return Logger(); }

  const std::shared_ptr<logging::Handler>& Handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) void Debug(std::string_view msg,
                                                          As&&... attrs) const {
    Log(base::Context::Background(), Level::kDebug, msg, std::forward<As>(attrs)...);
  }
  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) void Info(std::string_view msg,
                                                         As&&... attrs) const {
    Log(base::Context::Background(), Level::kInfo, msg, std::forward<As>(attrs)...);
  }
  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) void Warn(std::string_view msg,
                                                         As&&... attrs) const {
    Log(base::Context::Background(), Level::kWarn, msg, std::forward<As>(attrs)...);
  }
  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) void Error(std::string_view msg,
                                                          As&&... attrs) const {
    Log(base::Context::Background(), Level::kError, msg, std::forward<As>(attrs)...);
  }

  // `ctx` reaches the handlers (an MCP send uses it).
  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) void Log(const base::Context& ctx, Level level,
                                                        std::string_view msg, As&&... attrs) const {
    if (!handler_->Enabled(level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(As));
    (list.emplace_back(std::forward<As>(attrs)), ...);
    emit(ctx, level, msg, std::move(list));
  }
  void Log(const base::Context& ctx, Level level, std::string_view msg,
           std::vector<Attr> attrs) const {
    if (!handler_->Enabled(level)) return;
    emit(ctx, level, msg, std::move(attrs));
  }

  // A logger whose records all carry `attrs` (rendered once, here).
  template <class... As>
  requires(std::convertible_to<As, Attr>&&...) Logger With(As&&... attrs)
  const {
    std::vector<Attr> list;
    list.reserve(sizeof...(As));
    (list.emplace_back(std::forward<As>(attrs)), ...);
    return WithAttrs(std::move(list));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;
  // A logger whose later attributes sit in group `name`.
  Logger WithGroup(std::string_view name) const;
  // The logger of a component: every record carries component=<name>.
  Logger Component(std::string_view name) const;

 private:
  void emit(const base::Context& ctx, Level level, std::string_view msg,
            std::vector<Attr> attrs) const;

  std::shared_ptr<logging::Handler> handler_;  // never null
};

// The process logger, for code that was given none. Until `SetDefault` is called it
// writes text lines at INFO and above to standard error.
Logger Default();
// Replaces the process logger; safe from any thread.
void SetDefault(Logger logger);

}  // namespace qov::logging
