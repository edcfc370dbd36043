/*
 * Turns token counts of tool disclosure, explore traffic and code execution into hourly counters
 * and hands them to the store. Each public method checks its input or takes a finalized buffer,
 * builds a Counters value and passes it to record, which picks the hour from the clock; bad input
 * is logged and records nothing. Disclosure also keeps state under mu_: a latch for the management
 * schemas and the set of tools already counted, so repeated calls add only what is new.
 */
#include "metrics/savings/meter.h"

#include <limits>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::metrics::savings {

using base::Error;
using logging::Err;
using logging::Int;
using logging::String;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Runs before any state changes, so a rejected call neither uses up the latch nor marks a tool as
// counted. The first bad value decides the error.
Error checkDisclosureInput(const std::vector<EnabledTool>& tools,
                           const std::vector<int64_t>& management) {
  for (const EnabledTool& tool : tools) {
    if (!validPrimitive(tool.identity.primitive))
      return notWritable(kErrInvalidDimensionValue,
                         fmt::format("{} gross point: primitive={}", kFamilyDisclosure,
                                     base::Quote(tool.identity.primitive)));
    if (tool.tokens < 0)
      return notWritable(kErrNegativeCount,
                         fmt::format("{} gross point for {}/{}: {}", kFamilyDisclosure,
                                     base::Quote(tool.identity.alias),
                                     base::Quote(tool.identity.entity), tool.tokens));
  }
  for (int64_t count : management)
    if (count < 0)
      return notWritable(kErrNegativeCount, fmt::format("{} net point: {}: {}", kFamilyDisclosure,
                                                        kComponentManagementSchema, count));
  int64_t sum = 0;
  for (int64_t count : management) {
    // Tests for overflow without causing it: counts are known to be non-negative here, so the
    // subtraction is in range. With sum at kMax - 10, a count of 10 still fits and 11 is refused.
    if (kMax - count < sum)
      return notWritable(kErrCountOutOfRange,
                         fmt::format("{} net point: {} totals more than an int64 holds",
                                     kFamilyDisclosure, kComponentManagementSchema));
    sum += count;
  }
  return {};
}

}  // namespace

Meter::Meter(std::shared_ptr<Store> store, std::optional<logging::Logger> logger, Clock now)
    : store_(std::move(store)),
      logger_(logger.value_or(logging::Default()).Component("savings")),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void Meter::record(const base::Context& ctx, std::string_view client, const Counters& counters) {
  Hour hour;
  {
    // Covers the clock call alone, so the lock is not held while the store applies the counters.
    std::lock_guard lock(mu_);
    hour = HourOf(now_());
  }
  // A request that has already ended or been cancelled is still recorded.
  store_->Apply(base::WithoutCancel(ctx), hour, std::string(client), counters);
}

Counters Meter::accrueSetDifference(const std::vector<EnabledTool>& tools,
                                    const std::vector<int64_t>& management) {
  Counters counters;
  std::lock_guard lock(mu_);
  // The management schemas are counted once per Meter, whichever client comes first. An empty list
  // also sets the latch, with a point of 0.
  if (!latched_) {
    latched_ = true;
    int64_t sum = 0;
    for (int64_t count : management) sum += count;
    counters.disclosure_net[{std::string(kDirectionIn), std::string(kComponentManagementSchema)}] =
        sum;
  }
  for (const EnabledTool& tool : tools) {
    // The key joins identity and schema hash: the same tool offered again adds nothing, while a
    // changed schema counts anew. A tool listed with texts of 40 and 50 tokens gives one point of
    // 90.
    accruedTool key{tool.identity, base::Sha256(tool.schema)};
    if (!accrued_.insert(std::move(key)).second) continue;
    const ToolIdentity& id = tool.identity;
    // A new point starts at 0, and the reference lets several schemas of one identity add to it.
    int64_t& point = counters.disclosure_gross[{std::string(kDirectionIn), id.source, id.alias,
                                                id.primitive, id.entity}];
    // Checked non-negative; the sum of one identity offered under several texts stays
    // within range, or the store refuses the merge.
    if (kMax - tool.tokens < point)
      point = kMax;
    else
      point += tool.tokens;
  }
  return counters;
}

void Meter::AccrueDisclosure(const base::Context& ctx, std::string_view client,
                             const std::vector<EnabledTool>& tools,
                             const std::vector<int64_t>& management) {
  if (Error err = checkDisclosureInput(tools, management)) {
    logger_.Error("savings disclosure accrual failed", Int("enabled_tools", int64_t(tools.size())),
                  Int("management_schemas", int64_t(management.size())), Err(err));
    return;
  }
  // Marks the tools as counted before the store sees them. When nothing is new the counters are
  // empty and are still passed on.
  Counters counters = accrueSetDifference(tools, management);
  record(ctx, client, counters);
}

void Meter::MeterExplore(const base::Context& ctx, std::string_view client, Tokens tokens) {
  // One negative direction rejects both, so a half-valid pair is never recorded.
  if (tokens.in < 0 || tokens.out < 0) {
    logger_.Error("savings explore net accrual failed", Int("net_in", tokens.in),
                  Int("net_out", tokens.out),
                  Err(notWritable(kErrNegativeCount,
                                  fmt::format("{} net point: {}: in={} out={}", kFamilyDisclosure,
                                              kComponentExplore, tokens.in, tokens.out))));
    return;
  }
  Counters counters;
  counters.disclosure_net[{std::string(kDirectionIn), std::string(kComponentExplore)}] = tokens.in;
  counters.disclosure_net[{std::string(kDirectionOut), std::string(kComponentExplore)}] =
      tokens.out;
  record(ctx, client, counters);
}

void Meter::FinalizeExecute(const base::Context& ctx, std::string_view client,
                            const ExecuteBuffer* buffer, std::string_view outcome, Tokens net) {
  // Without a buffer there is no execution to account for, so this returns without logging.
  if (!buffer) return;
  // Finalize either yields the complete counters or an error; on an error nothing of the execution
  // is recorded.
  auto counters = buffer->Finalize(outcome, net);
  if (!counters) {
    logger_.Error("savings execute finalize failed", String("outcome", outcome),
                  Int("net_in", net.in), Int("net_out", net.out), Err(counters.error()));
    return;
  }
  record(ctx, client, *counters);
}

std::shared_ptr<Meter> NewMeter(std::shared_ptr<Store> store,
                                std::optional<logging::Logger> logger) {
  return std::make_shared<Meter>(std::move(store), std::move(logger));
}

}  // namespace qov::metrics::savings
