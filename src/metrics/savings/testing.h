// Helpers shared by the savings tests and their writer process (header only; production
// code does not include it).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/handler.h"
#include "logging/logger.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings::testing {

// Keeps every record it is handed, at every level.
class RecordingHandler final : public logging::Handler,
                               public std::enable_shared_from_this<RecordingHandler> {
 public:
  struct Line {
    logging::Level level;
    std::string msg;
    std::vector<logging::Attr> attrs;
    // The text attribute `key`, or "" when there is none.
    std::string Text(std::string_view key) const {
      for (const auto& a : attrs)
        if (a.key == key)
          if (const auto* s = a.value.If<std::string>()) return *s;
      return "";
    }
    // The attribute "error", or no error.
    base::Error Err() const {
      for (const auto& a : attrs)
        if (a.key == "error")
          if (const auto* e = a.value.If<base::Error>()) return *e;
      return {};
    }
  };

  bool Enabled(logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, r.msg, r.attrs});
    return {};
  }
  // Attributes added by a derived logger ("component") are kept with each line.
  std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    return std::make_shared<derived>(std::const_pointer_cast<RecordingHandler>(shared_from_this()),
                                     std::move(attrs));
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
    return std::const_pointer_cast<RecordingHandler>(shared_from_this());
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<Line> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Line> With(std::string_view msg) const {
    std::vector<Line> out;
    for (Line& l : All())
      if (l.msg == msg) out.push_back(std::move(l));
    return out;
  }
  // Records at WARN or above.
  std::vector<Line> Problems() const {
    std::vector<Line> out;
    for (Line& l : All())
      if (l.level >= logging::Level::kWarn) out.push_back(std::move(l));
    return out;
  }

 private:
  class derived final : public logging::Handler {
   public:
    derived(std::shared_ptr<RecordingHandler> root, std::vector<logging::Attr> attrs)
        : root_(std::move(root)), attrs_(std::move(attrs)) {}
    bool Enabled(logging::Level) const override { return true; }
    base::Error Handle(const base::Context& ctx, const logging::Record& r) const override {
      logging::Record with = r;
      with.attrs.insert(with.attrs.begin(), attrs_.begin(), attrs_.end());
      return root_->Handle(ctx, with);
    }
    std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
      std::vector<logging::Attr> all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<derived>(root_, std::move(all));
    }
    std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<derived>(root_, attrs_);
    }

   private:
    std::shared_ptr<RecordingHandler> root_;
    std::vector<logging::Attr> attrs_;
  };

  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

// What the writer process adds with each of its writes: one point in each map, with
// counts that differ so that a point counted into the wrong map shows.
inline Counters WriterIncrement() {
  Counters c;
  c.execute_tokens[{.kind = "gross",
                    .direction = "in",
                    .source = "com.example/files",
                    .alias = "files",
                    .primitive = "tool",
                    .entity = "read",
                    .outcome = "ok"}] = 3;
  c.execute_tokens[{.kind = "net",
                    .direction = "in",
                    .source = "com.example/files",
                    .alias = "files",
                    .primitive = "tool",
                    .entity = "read",
                    .outcome = "ok",
                    .basis = "measured"}] = 1;
  c.calls[{.source = "com.example/files",
           .alias = "files",
           .primitive = "tool",
           .entity = "read",
           .call_outcome = "ok"}] = 2;
  c.executes[{.outcome = "ok"}] = 1;
  c.disclosure_gross[{.direction = "in",
                      .source = "com.example/files",
                      .alias = "files",
                      .primitive = "tool",
                      .entity = "read"}] = 5;
  c.disclosure_net[{.direction = "in", .component = "explore"}] = 7;
  return c;
}

// `increment` added `times` times over.
inline Counters Times(const Counters& increment, int64_t times) {
  Counters out = increment;
  auto scale = [times](auto& map) {
    for (auto& [key, count] : map) count *= times;
  };
  scale(out.execute_tokens);
  scale(out.calls);
  scale(out.executes);
  scale(out.disclosure_gross);
  scale(out.disclosure_net);
  return out;
}

}  // namespace qov::metrics::savings::testing
