/*
 * Answers a savings query by resolving the request against the clock, reading the store's hours,
 * summing the counters and rendering the outcome as JSON. Reader::Report drives the flow. It hands
 * the snapshot to buildFromSnapshot, which fills per-tokenizer totals and, when grouping, per-key
 * rows in the same pass. The sums then become figures through figureOf, where the query's scope
 * decides which amounts are present and whether a percentage can be given. Rendering is a separate
 * step: ReportJSON takes a finished Report and leaves out the parts that are absent.
 */
#include "metrics/savings/report.h"

#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

namespace qov::metrics::savings {

namespace {

using ordered_json = nlohmann::ordered_json;

// Sums of many processes' counts: saturate rather than wrap.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  // Overflow needs both operands on the same side of zero, so the sign of b alone tells which
  // limit was crossed: the largest value plus 1 stays the largest value.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

struct directionSums {
  int64_t in = 0;
  int64_t out = 0;
  // Any direction other than kDirectionOut is counted as in.
  void Add(const std::string& direction, int64_t count) {
    int64_t& slot = direction == kDirectionOut ? out : in;
    slot = addSaturating(slot, count);
  }
};

struct executeTotals {
  directionSums gross;
  directionSums net;
  // One apportioned net point marks the whole sum; nothing clears the flag again.
  bool apportioned = false;
  void Add(const ExecuteTokenKey& point, int64_t count) {
    if (point.kind == kKindNet) {
      net.Add(point.direction, count);
      if (point.basis == kBasisApportioned) apportioned = true;
    } else {
      gross.Add(point.direction, count);
    }
  }
};

struct tokenizerTotals {
  executeTotals execute;
  directionSums disclosure_gross;
  directionSums disclosure_net;
  // Set by the first point that is counted, even one with a count of zero, so a sum of zero still
  // differs from no activity.
  bool matched = false;
};

// tokenizer, project, server, tool, kind, outcome: the order rows sort in.
using groupKey =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

// An empty filter field lets every point through. The server filter is compared with the point's
// alias. Only execute points are tested here; disclosure points are summed without these filters.
bool passes(const query& q, const ExecuteTokenKey& point) {
  return (q.kind.empty() || q.kind == point.kind) &&
         (q.outcome.empty() || q.outcome == point.outcome) &&
         (q.server.empty() || q.server == point.alias) &&
         (q.source.empty() || q.source == point.source);
}

Amounts both(const directionSums& sums) { return Amounts{sums.in, sums.out}; }

int64_t totalOf(const std::optional<Amounts>& a) {
  if (!a) return 0;
  return addSaturating(a->in.value_or(0), a->out.value_or(0));
}

// Leaves pct unset unless both sides are in scope and the gross total is not zero, which also
// avoids dividing by zero. Gross 1000 in and 200 out against net 150 in and 50 out gives (1200 -
// 200) / 1200 * 100, about 83.33. A net above the gross gives a negative percentage.
Figure figureOf(const Amounts& gross, const Amounts& net, bool gross_in_scope, bool net_in_scope) {
  Figure f;
  if (gross_in_scope) f.gross = gross;
  if (net_in_scope) f.net = net;
  if (f.gross && f.net) {
    const int64_t gross_total = totalOf(f.gross);
    const int64_t net_total = totalOf(f.net);
    if (gross_total != 0) {
      // Both totals are converted before the subtraction, so saturated values cannot overflow
      // int64_t here.
      f.pct = (static_cast<double>(gross_total) - static_cast<double>(net_total)) /
              static_cast<double>(gross_total) * 100;
    }
  }
  return f;
}

// The sum is absent only when both sides are; otherwise an absent side counts as zero.
std::optional<int64_t> sumAmount(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a && !b) return std::nullopt;
  return addSaturating(a.value_or(0), b.value_or(0));
}

Amounts sumAmounts(const Amounts& a, const Amounts& b) {
  return Amounts{sumAmount(a.in, b.in), sumAmount(a.out, b.out)};
}

ExecuteFigure executeFigureOf(const Figure& f, bool apportioned) {
  ExecuteFigure out;
  // Assigns just the Figure part of the derived object; basis is filled in separately.
  static_cast<Figure&>(out) = f;
  out.basis = apportioned ? std::string(kBasisApportioned) : std::string(kBasisMeasured);
  return out;
}

Entry entryOf(const query& q, const std::string& tokenizer, const tokenizerTotals& t) {
  Entry entry;
  entry.tokenizer = tokenizer;
  const Amounts execute_gross = both(t.execute.gross);
  const Amounts execute_net = both(t.execute.net);
  // Disclosure gross shows an out amount only when it is not zero, whereas the other sums always
  // carry both directions.
  Amounts disclosure_gross{t.disclosure_gross.in, std::nullopt};
  if (t.disclosure_gross.out != 0) disclosure_gross.out = t.disclosure_gross.out;
  const Amounts disclosure_net = both(t.disclosure_net);
  if (q.includesExecute()) {
    // Apportioned points change the stated basis only under a server or source filter. Without one
    // the aggregate reads as measured even if such points were summed.
    const bool filtered = !q.server.empty() || !q.source.empty();
    entry.execute =
        executeFigureOf(figureOf(execute_gross, execute_net, q.grossInScope(), q.netInScope()),
                        t.execute.apportioned && filtered);
  }
  if (q.includesDisclosure()) {
    entry.disclosure = figureOf(disclosure_gross, disclosure_net, q.grossInScope(), q.netInScope());
  }
  // A total needs both families. It adds the amounts rather than the percentages, so its pct is
  // weighted by token counts.
  if (entry.execute && entry.disclosure) {
    entry.total =
        figureOf(sumAmounts(execute_gross, disclosure_gross),
                 sumAmounts(execute_net, disclosure_net), q.grossInScope(), q.netInScope());
  }
  return entry;
}

struct built {
  std::vector<Entry> aggregate;
  std::vector<GroupedRow> grouped;
};

built buildFromSnapshot(const query& q, const Project& project, const Snapshot& snapshot) {
  std::map<std::string, tokenizerTotals> totals;  // ordered by stamp, byte-wise
  std::map<groupKey, executeTotals> rows;
  const bool grouping = !q.group_by.empty() && q.includesExecute();
  for (const StampedCounters& group : snapshot.groups) {
    if (!q.crossProject() && group.stamps.project != project) continue;
    // Creates the tokenizer's entry even if no point passes later, which is why matched is checked
    // before an entry is reported.
    tokenizerTotals& t = totals[group.stamps.tokenizer];
    if (q.includesExecute()) {
      for (const auto& [point, count] : group.counters.execute_tokens) {
        if (!passes(q, point)) continue;
        t.matched = true;
        t.execute.Add(point, count);
        if (!grouping) continue;
        // A dimension that is not grouped by stays empty in the key, so points differing only
        // there fall into one row.
        groupKey key{group.stamps.tokenizer,
                     q.groupedBy(kDimensionProject) ? group.stamps.project : "",
                     q.groupedBy(kDimensionServer) ? point.alias : "",
                     q.groupedBy(kDimensionTool) ? point.entity : "",
                     q.groupedBy(kDimensionKind) ? point.kind : "",
                     q.groupedBy(kDimensionOutcome) ? point.outcome : ""};
        rows[key].Add(point, count);
      }
    }
    if (q.includesDisclosure()) {
      if (q.grossInScope()) {
        for (const auto& [point, count] : group.counters.disclosure_gross) {
          t.matched = true;
          t.disclosure_gross.Add(point.direction, count);
        }
      }
      if (q.netInScope()) {
        for (const auto& [point, count] : group.counters.disclosure_net) {
          t.matched = true;
          t.disclosure_net.Add(point.direction, count);
        }
      }
    }
  }

  built out;
  for (const auto& [tokenizer, t] : totals)
    if (t.matched) out.aggregate.push_back(entryOf(q, tokenizer, t));
  // Every row's point also set matched on its tokenizer, so with no aggregate there are no rows to
  // build either.
  if (out.aggregate.empty()) return out;

  const bool by_kind = q.groupedBy(kDimensionKind);
  // Rows use a wider test than the aggregate: grouping by server or tool also lets apportioned
  // points show in the basis.
  const bool entity_grouped = !q.server.empty() || !q.source.empty() ||
                              q.groupedBy(kDimensionServer) || q.groupedBy(kDimensionTool);
  for (const auto& [key, sums] : rows) {
    GroupedRow row;
    // The members must be listed in the order of groupKey; all six are strings, so a swap would
    // still compile.
    std::tie(row.tokenizer, row.project, row.server, row.tool, row.kind, row.outcome) = key;
    bool gross_shown = q.grossInScope();
    bool net_shown = q.netInScope();
    // A row grouped by kind holds points of one kind. Showing the other side as zero would give a
    // gross row a false saving of 100 percent.
    if (by_kind) {
      gross_shown = row.kind == kKindGross;
      net_shown = row.kind == kKindNet;
    }
    row.execute =
        executeFigureOf(figureOf(both(sums.gross), both(sums.net), gross_shown, net_shown),
                        sums.apportioned && entity_grouped);
    out.grouped.push_back(std::move(row));
  }
  return out;
}

ordered_json instantJSON(const std::optional<Instant>& instant) {
  if (!instant) return nullptr;
  return FormatInstant(*instant);
}

ordered_json boundsJSON(const Bounds& bounds) {
  return ordered_json{{"start", instantJSON(bounds.start)}, {"end", instantJSON(bounds.end)}};
}

ordered_json amountsJSON(const Amounts& a) {
  ordered_json out = ordered_json::object();
  if (a.in) out["in"] = *a.in;
  if (a.out) out["out"] = *a.out;
  return out;
}

// The shortest form that reads back to the same value; a whole number without a
// fraction (-30, not -30.0).
ordered_json pctJSON(double pct) {
  // The bound on the magnitude keeps the cast well inside the range of int64_t.
  if (std::isfinite(pct) && std::floor(pct) == pct && std::fabs(pct) < 1e15)
    return static_cast<int64_t>(pct);
  return pct;
}

ordered_json figureJSON(const Figure& f) {
  ordered_json out = ordered_json::object();
  if (f.gross) out["gross"] = amountsJSON(*f.gross);
  if (f.net) out["net"] = amountsJSON(*f.net);
  if (f.pct) out["pct"] = pctJSON(*f.pct);
  return out;
}

ordered_json executeFigureJSON(const ExecuteFigure& f) {
  ordered_json out = figureJSON(f);
  out["basis"] = f.basis;
  return out;
}

// Keys appear in the order they are inserted, so moving a statement here changes the document's
// text. Empty lists are left out, while missing range bounds are written as null.
ordered_json reportJSON(const Report& report) {
  ordered_json out = ordered_json::object();
  out["status"] = report.status;
  ordered_json range = ordered_json::object();
  range["requested"] = boundsJSON(report.range.requested);
  range["effective"] =
      report.range.effective ? boundsJSON(*report.range.effective) : ordered_json(nullptr);
  out["range"] = std::move(range);
  if (!report.aggregate.empty()) {
    ordered_json entries = ordered_json::array();
    for (const Entry& e : report.aggregate) {
      ordered_json entry = ordered_json::object();
      entry["tokenizer"] = e.tokenizer;
      if (e.execute) entry["execute"] = executeFigureJSON(*e.execute);
      if (e.disclosure) entry["disclosure"] = figureJSON(*e.disclosure);
      if (e.total) entry["total"] = figureJSON(*e.total);
      entries.push_back(std::move(entry));
    }
    out["aggregate"] = std::move(entries);
  }
  if (!report.grouped_by.empty()) out["grouped_by"] = report.grouped_by;
  if (!report.grouped.empty()) {
    ordered_json rows = ordered_json::array();
    for (const GroupedRow& r : report.grouped) {
      ordered_json row = ordered_json::object();
      row["tokenizer"] = r.tokenizer;
      if (!r.project.empty()) row["project"] = r.project;
      if (!r.server.empty()) row["server"] = r.server;
      if (!r.tool.empty()) row["tool"] = r.tool;
      if (!r.kind.empty()) row["kind"] = r.kind;
      if (!r.outcome.empty()) row["outcome"] = r.outcome;
      row["execute"] = executeFigureJSON(r.execute);
      rows.push_back(std::move(row));
    }
    out["grouped"] = std::move(rows);
  }
  if (!report.unreadable.empty()) out["unreadable"] = report.unreadable;
  return out;
}

}  // namespace

std::string ReportJSON(const Report& report) {
  // Texts from record files may hold bytes that are not UTF-8; they are replaced rather
  // than failing the whole answer.
  return reportJSON(report).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<Bounds> effectiveBounds(const Window& read) {
  if (!read.present) return std::nullopt;
  Bounds b;
  b.start = Instant{read.earliest.Start(), 0};
  // The end is exclusive, the start of the hour after the latest: reading only the 10:00 hour
  // gives 10:00 to 11:00.
  b.end = Instant{Hour{read.latest.value + 1}.Start(), 0};
  return b;
}

Reader::Reader(std::shared_ptr<const Store> store, Project project, Clock now)
    : store_(std::move(store)), project_(std::move(project)), now_(std::move(now)) {}

base::Result<Report> Reader::Report(const base::Context& ctx, const Request& request) const {
  // A request that cannot be resolved is refused before the store is read.
  auto resolved = resolve(request, now_());
  if (!resolved) return base::Fail(resolved.error());
  const auto [first, last] = hours(*resolved);
  auto snapshot = store_->Read(ctx, first, last);
  if (!snapshot) return base::Fail(snapshot.error());

  savings::Report report;
  built b = buildFromSnapshot(resolved->q, project_, *snapshot);
  if (b.aggregate.empty()) {
    report.status = kStatusNoActivity;
  } else {
    report.status = kStatusOk;
    report.aggregate = std::move(b.aggregate);
    report.grouped_by = resolved->q.group_by;
    report.grouped = std::move(b.grouped);
  }
  report.range.requested = Bounds{resolved->since, resolved->until};
  report.range.effective = effectiveBounds(snapshot->read);
  // Must follow the choice between ok and no_activity, because degraded replaces either one. Any
  // figures already built are kept.
  if (!snapshot->unreadable.empty()) {
    report.status = kStatusDegraded;
    report.unreadable = std::move(snapshot->unreadable);
  }
  return report;
}

}  // namespace qov::metrics::savings
