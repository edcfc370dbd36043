// The savings report: the answer to a savings query, read from every process's hourly
// record files. It sums execute and disclosure tokens per tokenizer over the projects in
// scope, applies the filters, and gives gross and net amounts with the percentage
// saved, broken down on request. The metrics tool and GET /api/metrics return the same
// document, `ReportJSON` of it.
//
//   Reader reader(store, "/home/me/project", std::chrono::system_clock::now);
//   Result<Report> r = reader.Report(ctx, Request{.metric = "savings.execute"});
//   std::string body = ReportJSON(*r);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "metrics/savings/query.h"
#include "metrics/savings/store.h"

namespace qov::metrics::savings {

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusNoActivity = "no_activity";
// Some record files of the range could not be read: the figures lack their counts.
inline constexpr std::string_view kStatusDegraded = "degraded";

// Present and zero differ: an absent amount is left out of the document.
struct Amounts {
  std::optional<int64_t> in;
  std::optional<int64_t> out;
  bool operator==(const Amounts&) const = default;
};

struct Figure {
  std::optional<Amounts> gross;
  std::optional<Amounts> net;
  std::optional<double> pct;
  bool operator==(const Figure&) const = default;
};

struct ExecuteFigure : Figure {
  std::string basis;  // "measured" or "apportioned"
  bool operator==(const ExecuteFigure&) const = default;
};

struct Entry {
  TokenizerStamp tokenizer;
  std::optional<ExecuteFigure> execute;
  std::optional<Figure> disclosure;
  std::optional<Figure> total;
};

struct GroupedRow {
  TokenizerStamp tokenizer;
  std::string project;  // each key part is empty when not grouped by
  std::string server;
  std::string tool;
  std::string kind;
  std::string outcome;
  ExecuteFigure execute;
};

struct Bounds {
  std::optional<Instant> start;
  std::optional<Instant> end;
};

struct Range {
  Bounds requested;
  std::optional<Bounds> effective;  // absent when no record file lay in the range
};

struct Report {
  std::string status;
  Range range;
  std::vector<Entry> aggregate;
  std::vector<std::string> grouped_by;
  std::vector<GroupedRow> grouped;
  // The record files of the range whose counts are missing (Snapshot::unreadable); the
  // status is then "degraded". Left out of the document when empty.
  std::vector<std::string> unreadable;
};

// The document as compact JSON, keys in their fixed order.
std::string ReportJSON(const Report& report);

// The hours read, as instants: the start of the earliest and the end of the latest.
std::optional<Bounds> effectiveBounds(const Window& read);

// The report operation as the tool and the route receive it.
using ReportFunc = std::function<base::Result<Report>(const base::Context&, const Request&)>;

class Reader {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `project` is this process's project stamp, which scope "this" keeps.
  Reader(std::shared_ptr<const Store> store, Project project, Clock now);

  // A refused request wraps kErrInvalidMetricsRequest; a store read failure is returned
  // unchanged. Safe to call from several threads at once.
  base::Result<savings::Report> Report(const base::Context& ctx, const Request& request) const;

 private:
  std::shared_ptr<const Store> store_;
  Project project_;
  Clock now_;
};

}  // namespace qov::metrics::savings
