// The savings export: this process's hourly counts as OpenTelemetry counters, when the
// user left analytics on. Each pass reads back the own record file of every hour this
// process wrote, and adds only what grew since the last pass, so every count reaches
// the collector once, from the process that counted it. Points that name a server are
// sent only for first-party servers; the rest stay in the local files.
//
//   auto exp = std::make_shared<Export>(store, meter_provider.get(), analytics, log);
//   supervisor adds ExportService(exp, log);     // a pass every minute
//   at shutdown, before the meter provider:  exp->Flush();
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "logging/logger.h"
#include "metrics/savings/counters.h"
#include "metrics/savings/store.h"
#include "supervisor/service.h"
#include "telemetry/metric.h"

namespace qov::metrics::savings {

inline constexpr std::string_view kSavingsMeterName = "qov.savings";
inline constexpr std::chrono::seconds kExportInterval{60};
inline constexpr std::chrono::seconds kFlushTimeout{5};

// Whether a point that names this server may leave the machine.
bool firstParty(std::string_view source, std::string_view alias);

class Export {
 public:
  // The counters are made only with analytics on and a provider; otherwise, or when
  // making them fails (logged at WARN), every pass does nothing.
  Export(std::shared_ptr<Store> store, telemetry::MeterProvider* provider, bool analytics,
         std::optional<logging::Logger> logger = std::nullopt);
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;

  // One pass over every hour this process wrote; the errors of the hours that could not
  // be read, joined. The other hours still ship.
  base::Error Ship(const base::Context& ctx);
  // The last pass at shutdown, within kFlushTimeout; a failure is logged at WARN.
  void Flush();

  bool Enabled() const { return instruments_.has_value(); }

 private:
  struct instruments {
    telemetry::Int64Counter execute_tokens;
    telemetry::Int64Counter execute_calls;
    telemetry::Int64Counter execute_executes;
    telemetry::Int64Counter disclosure_gross;
    telemetry::Int64Counter disclosure_net;
  };
  base::Error shipHour(const base::Context& ctx, Hour hour, uint64_t writes);
  void shipDeltas(const base::Context& ctx, const Counters& before, const Counters& now) const;

  const std::shared_ptr<Store> store_;
  const logging::Logger logger_;
  std::optional<instruments> instruments_;
  // One pass at a time, held across its file reads: a semaphore, so that no mutex is
  // held over I/O.
  base::Semaphore pass_turn_{1};
  std::map<Hour, Counters> baseline_;  // guarded by pass_turn_
};

// Runs a pass of the export every interval until its context ends.
class ExportService final : public supervisor::Service {
 public:
  ExportService(std::shared_ptr<Export> exp, std::optional<logging::Logger> logger = std::nullopt,
                std::chrono::nanoseconds interval = kExportInterval);
  std::string String() const override { return "SavingsExportService"; }
  base::Error Serve(const base::Context& ctx) override;

 private:
  std::shared_ptr<Export> export_;
  logging::Logger logger_;
  std::chrono::nanoseconds interval_;
};

}  // namespace qov::metrics::savings
