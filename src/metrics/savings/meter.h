// The savings meter: the accrual front of the savings store. It receives the three
// metering events of code mode, already counted in tokens (the tool schemas disclosed
// to a client, one qov__explore exchange, the end of one qov__execute call), turns each
// into counters and adds them to this process's record of the current hour. Metering
// never fails or delays a caller beyond its own lock: a faulty event is logged with its
// counts and dropped whole.
//
//   auto meter = NewMeter(store, log);
//   meter->MeterExplore(ctx, "claude-code", {.in = 120, .out = 35});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "logging/logger.h"
#include "metrics/savings/counters.h"
#include "metrics/savings/execute_buffer.h"
#include "metrics/savings/store.h"

namespace qov::metrics::savings {

// One downstream tool offered for disclosure: its identity, the bytes of its list-entry
// text and that text's token count.
struct EnabledTool {
  ToolIdentity identity;
  std::string schema;
  int64_t tokens = 0;
};

class Meter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Without a logger the process's default logger is used; either way records carry
  // component=savings. `now` is the clock that picks the hour (the system clock).
  Meter(std::shared_ptr<Store> store, std::optional<logging::Logger> logger = std::nullopt,
        Clock now = {});

  // Gross disclosure of every (identity, schema text) pair not counted before in this
  // process, and once per process the net disclosure of the gateway's own schemas
  // (`management`, one count per schema).
  void AccrueDisclosure(const base::Context& ctx, std::string_view client,
                        const std::vector<EnabledTool>& tools,
                        const std::vector<int64_t>& management);
  // The net disclosure of one qov__explore exchange (in: the text returned; out: the
  // script).
  void MeterExplore(const base::Context& ctx, std::string_view client, Tokens tokens);
  // The counters of one qov__execute call: `buffer` its accounting (null: nothing),
  // `outcome` "ok" or "error", `net` its exchange with the model.
  void FinalizeExecute(const base::Context& ctx, std::string_view client,
                       const ExecuteBuffer* buffer, std::string_view outcome, Tokens net);

 private:
  struct accruedTool {
    ToolIdentity identity;
    base::Sha256Digest schema;
    auto operator<=>(const accruedTool&) const = default;
  };

  // Adds `counters` to the current hour's record, also after the caller's request ended.
  void record(const base::Context& ctx, std::string_view client, const Counters& counters);
  Counters accrueSetDifference(const std::vector<EnabledTool>& tools,
                               const std::vector<int64_t>& management);

  const std::shared_ptr<Store> store_;
  const logging::Logger logger_;
  const Clock now_;

  std::mutex mu_;
  bool latched_ = false;           // guarded by mu_: the management schemas were counted
  std::set<accruedTool> accrued_;  // guarded by mu_; only grows
};

std::shared_ptr<Meter> NewMeter(std::shared_ptr<Store> store,
                                std::optional<logging::Logger> logger = std::nullopt);

}  // namespace qov::metrics::savings
