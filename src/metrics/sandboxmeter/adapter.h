// The sandbox metering adapter: what code mode reports as texts (tool schemas offered,
// each dispatched callTool's arguments and results, each script and its returned text)
// counted in tokens and handed to the savings meter and to one execute buffer per
// qov__execute call. It adds no policy beyond which texts are summed into which count;
// every check and failure is the meter's.
//
//   auto adapter = std::make_shared<Adapter>(meter, counter, native_schemas);
//   deps.savings_meter = adapter;   // the sandbox's SavingsMeter
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "metrics/savings/meter.h"
#include "metrics/tokenizer/tokenizer.h"
#include "sandbox/global_deps.h"

namespace qov::metrics::sandboxmeter {

// Counts a text's tokens.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual int64_t Count(std::string_view text) const = 0;
};

// The o200k_base counter as the adapter sees it.
class O200kCounter final : public Tokenizer {
 public:
  explicit O200kCounter(tokenizer::Tokenizer tok) : tok_(std::move(tok)) {}
  int64_t Count(std::string_view text) const override { return tok_.Count(text); }

 private:
  tokenizer::Tokenizer tok_;
};

// The JSON texts of the gateway's own tool definitions, once the stdio surface has
// published them (the flag false before that).
class ManagementSchemaLookup {
 public:
  virtual ~ManagementSchemaLookup() = default;
  virtual std::pair<std::optional<std::vector<std::string>>, bool> ManagementSchemas() const = 0;
};

class Adapter final : public sandbox::SavingsMeter, public std::enable_shared_from_this<Adapter> {
 public:
  // `management` may be null: the gateway then has no own schemas to count.
  Adapter(std::shared_ptr<savings::Meter> meter, std::shared_ptr<const Tokenizer> tokenizer,
          std::shared_ptr<const ManagementSchemaLookup> management);

  // Gross disclosure of `tools` and, once, the net of the management schemas; nothing
  // while the stdio surface has not published its schemas yet. The same tools as the
  // last call the meter took cost one comparison: the meter would record nothing new.
  void AccrueDisclosure(const base::Context& ctx, std::string_view client,
                        const std::vector<sandbox::EnabledTool>& tools) override;
  std::shared_ptr<sandbox::ExecuteMeter> BeginExecute(std::string_view client) override;
  void MeterExplore(const base::Context& ctx, std::string_view client,
                    const sandbox::MeteredExplore& exchange) override;

  int64_t count(std::string_view text) const { return tokenizer_->Count(text); }
  // The sum of each text's own count (never the count of their concatenation).
  int64_t countAll(const std::vector<std::string>& texts) const;
  const std::shared_ptr<savings::Meter>& meter() const { return meter_; }

 private:
  // The management counts, computed at the first call after publication and kept;
  // nullopt while unpublished.
  std::optional<std::vector<int64_t>> managementCounts();
  // The count of a schema text, tokenised once per distinct text.
  int64_t schemaCount(const std::string& text);

  const std::shared_ptr<savings::Meter> meter_;
  const std::shared_ptr<const Tokenizer> tokenizer_;
  const std::shared_ptr<const ManagementSchemaLookup> management_;

  // Counting happens under mu_, so two accruals never tokenise one text twice.
  std::mutex mu_;
  std::map<base::Sha256Digest, int64_t> schemas_;          // guarded by mu_; only grows
  std::optional<std::vector<int64_t>> management_counts_;  // guarded by mu_
  // The tools of the last accrual the meter took, with the management counts ready:
  // every pair of them is counted and the management total latched, so offering them
  // again would record nothing.
  std::optional<std::vector<sandbox::EnabledTool>> settled_;  // guarded by mu_
};

}  // namespace qov::metrics::sandboxmeter
