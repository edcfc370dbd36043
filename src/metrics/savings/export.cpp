/*
 * Ships the growth of the store's hourly counts as increments on telemetry counters. A pass takes
 * the single turn, settles the store, then loads the record of each written hour and adds its
 * difference from the baseline held in memory for that hour; the record then becomes the new
 * baseline. Baselines start empty, so the first pass over an hour ships its full first-party
 * counts. ExportService runs passes on a timer and Flush runs one under a deadline, both through
 * Ship, so they share the turn and the baselines.
 */
#include "metrics/savings/export.h"

#include <vector>

#include "config/model.h"
#include "telemetry/settings.h"

namespace qov::metrics::savings {

using base::Error;
using telemetry::Attribute;

namespace {

// An absent key counts as 0, so a point seen for the first time ships its whole count. The lookup
// uses find because the map is const and must not gain entries.
template <class Key>
int64_t countOf(const std::map<Key, int64_t>& counts, const Key& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Adds the growth of every point of `now` over `before`; a point that did not grow (or
// fell, when a file was replaced by a smaller one) sends nothing.
template <class Key, class Attrs, class Pass>
void shipCounter(const base::Context& ctx, const telemetry::Int64Counter& counter,
                 const std::map<Key, int64_t>& before, const std::map<Key, int64_t>& now,
                 Attrs attributes, Pass passes) {
  // Walks the new counts only: a key that was in the earlier record and is gone from this one
  // sends nothing.
  for (const auto& [key, count] : now) {
    // With 5 before and 8 now the counter gets 3; with 8 before and 5 now the delta is -3 and is
    // skipped, because an OpenTelemetry counter takes no negative increments.
    const int64_t delta = count - countOf(before, key);
    if (delta <= 0 || !passes(key)) continue;
    counter.Add(ctx, delta, attributes(key));
  }
}

}  // namespace

bool firstParty(std::string_view source, std::string_view alias) {
  // Either test is enough: a reserved alias passes even when its source is not first-party.
  return telemetry::IsFirstPartySource(source) || config::IsReservedAlias(alias);
}

Export::Export(std::shared_ptr<Store> store, telemetry::MeterProvider* provider, bool analytics,
               std::optional<logging::Logger> logger)
    : store_(std::move(store)), logger_(logger.value_or(logging::Default()).Component("savings")) {
  if (!analytics || !provider) return;
  const telemetry::Meter meter = provider->GetMeter(kSavingsMeterName);
  // Filled in a local and copied to instruments_ after the loop, so a failure part way leaves the
  // optional empty and a pass never meets a half-made set.
  instruments made;
  struct instrumentDef {
    telemetry::Int64Counter* field;
    std::string_view name, unit, description;
  };
  // Ties each field of the local to its name, unit and description; a new counter needs a field in
  // the struct and a row here.
  const instrumentDef defs[] = {
      {&made.execute_tokens, "qov.savings.execute.tokens", "{token}",
       "Tokens the code-execution sandbox kept out of the model window (gross) and the tokens "
       "the model exchanged instead (net)"},
      {&made.execute_calls, "qov.savings.execute.calls", "{call}",
       "Downstream tool calls dispatched from inside the code-execution sandbox"},
      {&made.execute_executes, "qov.savings.execute.executes", "{execute}",
       "qov__execute calls, by the call's own outcome"},
      {&made.disclosure_gross, "qov.savings.disclosure.gross_tokens", "{token}",
       "Tokens of downstream tool schema the model never loaded at connect"},
      {&made.disclosure_net, "qov.savings.disclosure.net_tokens", "{token}",
       "Tokens progressive disclosure cost the model: management schemas and qov__explore "
       "traffic"},
  };
  for (const instrumentDef& s : defs) {
    auto counter = meter.NewInt64Counter(
        s.name, {.description = std::string(s.description), .unit = std::string(s.unit)});
    if (!counter) {
      logger_.Warn("savings OTLP export disabled: instrument creation failed",
                   logging::Err(counter.error()));
      return;
    }
    *s.field = *counter;
  }
  instruments_ = made;
}

void Export::shipDeltas(const base::Context& ctx, const Counters& before,
                        const Counters& now) const {
  // Needs instruments_ to be set; Ship returns early when it is not.
  const instruments& in = *instruments_;
  // For points that carry just an outcome, or a direction and component, and so name no server.
  auto always = [](const auto&) { return true; };
  shipCounter(
      ctx, in.execute_tokens, before.execute_tokens, now.execute_tokens,
      [](const ExecuteTokenKey& k) {
        std::vector<Attribute> attrs = {
            {"qov.savings.kind", k.kind},           {"qov.savings.direction", k.direction},
            {"qov.server.source", k.source},        {"qov.server.alias", k.alias},
            {"qov.savings.primitive", k.primitive}, {"qov.savings.entity", k.entity},
            {"qov.savings.outcome", k.outcome}};
        // The basis is left off when empty, so such a point has seven attributes instead of eight.
        if (!k.basis.empty()) attrs.push_back({"qov.savings.basis", k.basis});
        return attrs;
      },
      [](const ExecuteTokenKey& k) { return firstParty(k.source, k.alias); });
  shipCounter(
      ctx, in.execute_calls, before.calls, now.calls,
      [](const CallKey& k) {
        return std::vector<Attribute>{{"qov.server.source", k.source},
                                      {"qov.server.alias", k.alias},
                                      {"qov.savings.primitive", k.primitive},
                                      {"qov.savings.entity", k.entity},
                                      {"qov.savings.call_outcome", k.call_outcome}};
      },
      [](const CallKey& k) { return firstParty(k.source, k.alias); });
  shipCounter(
      ctx, in.execute_executes, before.executes, now.executes,
      [](const ExecuteKey& k) {
        return std::vector<Attribute>{{"qov.savings.outcome", k.outcome}};
      },
      always);
  shipCounter(
      ctx, in.disclosure_gross, before.disclosure_gross, now.disclosure_gross,
      [](const DisclosureGrossKey& k) {
        return std::vector<Attribute>{{"qov.savings.direction", k.direction},
                                      {"qov.server.source", k.source},
                                      {"qov.server.alias", k.alias},
                                      {"qov.savings.primitive", k.primitive},
                                      {"qov.savings.entity", k.entity}};
      },
      [](const DisclosureGrossKey& k) { return firstParty(k.source, k.alias); });
  shipCounter(
      ctx, in.disclosure_net, before.disclosure_net, now.disclosure_net,
      [](const DisclosureNetKey& k) {
        return std::vector<Attribute>{{"qov.savings.direction", k.direction},
                                      {"qov.savings.component", k.component}};
      },
      always);
}

// Returns no error when the hour was shipped, skipped or found gone. The writes value is the count
// listed with the hour, which retireHour needs to tell whether a later write came in.
Error Export::shipHour(const base::Context& ctx, Hour hour, uint64_t writes) {
  auto record = store_->loadOwn(ctx, hour);
  if (!record) {
    if (base::Is(record.error(), kErrNotInterpretable)) {
      // Left as it was: the hour stays written and the next pass tries again.
      logger_.Debug("skipping an uninterpretable own savings store file in the OTLP export",
                    logging::String("hour", hour.String()), logging::Err(record.error()));
      return {};
    }
    // The baseline stays untouched on a failed read, so a later pass that can read the file ships
    // the whole growth since the last good one.
    return record.error();
  }
  // A missing file is a successful load that holds nothing. Its baseline is dropped too, or a new
  // file for the hour would be compared with the counts of the old one.
  if (!*record) {
    // The file is gone (another process's retention); a write after the list was taken
    // keeps the hour written, and the next pass finds the new file.
    baseline_.erase(hour);
    (void)store_->retireHour(hour, writes);
    return {};
  }
  auto it = baseline_.find(hour);
  shipDeltas(ctx, it == baseline_.end() ? Counters{} : it->second, (*record)->counters);
  // Replaced only after the deltas were added, and as a whole: points that were held back or fell
  // are included, so a count that fell from 8 to 5 and then grows to 6 ships 1.
  baseline_[hour] = std::move((*record)->counters);
  return {};
}

Error Export::Ship(const base::Context& ctx) {
  if (!instruments_) return {};
  // Waits for a running pass, within the context's limits. On failure no turn was taken, so there
  // is nothing to release.
  if (Error err = pass_turn_.Acquire(ctx, 1)) return err;
  // From here to the Release errors are collected, not returned: an early return would keep the
  // turn, and later passes could not start.
  std::vector<Error> errs;
  // The hours written so far include what is still queued (the shutdown flush ships the
  // last increments too).
  if (Error err = store_->Settle(ctx)) errs.push_back(std::move(err));
  for (const auto& [hour, writes] : store_->Written())
    if (Error err = shipHour(ctx, hour, writes)) errs.push_back(std::move(err));
  pass_turn_.Release(1);
  if (errs.empty()) return {};
  return base::Join(std::move(errs));
}

void Export::Flush() {
  // Built on the background context, so no caller's cancellation cuts the flush short. The timeout
  // also bounds the wait for a pass that is still running.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFlushTimeout);
  Error err = Ship(ctx);
  cancel();
  if (err) {
    logger_.Warn("savings OTLP export shutdown flush failed; the unshipped tail stays local",
                 logging::Err(err));
  }
}

ExportService::ExportService(std::shared_ptr<Export> exp, std::optional<logging::Logger> logger,
                             std::chrono::nanoseconds interval)
    : export_(std::move(exp)),
      logger_(logger.value_or(logging::Default()).Component("savings")),
      interval_(interval) {}

Error ExportService::Serve(const base::Context& ctx) {
  // Ticks on a fixed schedule from the start; the first pass is one interval in.
  auto next = base::Clock::now();
  for (;;) {
    // Counted from the previous tick, not from the end of the pass: with a 60 s interval, a 10 s
    // pass leaves 50 s to wait. After a 150 s pass next is moved up to the present, and the
    // following pass starts 60 s later.
    next += std::chrono::duration_cast<base::Clock::duration>(interval_);
    if (ctx.WaitUntil(next)) return {};
    if (Error err = export_->Ship(ctx)) {
      // An error from a pass cut off by the end of the context is a normal stop, not a failure to
      // log.
      if (ctx.Err()) return {};
      logger_.Warn("savings OTLP export pass failed; the counts ship on a later pass",
                   logging::Err(err));
    }
    // A pass that overran its tick does not make the next ones pile up.
    if (const auto now = base::Clock::now(); next < now) next = now;
  }
}

}  // namespace qov::metrics::savings
