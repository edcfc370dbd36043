#include "metrics/sandboxmeter/adapter.h"

#include <limits>

namespace qov::metrics::sandboxmeter {

namespace {

savings::ToolIdentity identityOf(const sandbox::ToolIdentity& id) {
  return {id.source, id.alias, std::string(savings::kPrimitiveTool), id.tool};
}

// Whether the meter's input checks pass: it refuses a negative count and a management
// total beyond an int64, logging each time and keeping nothing.
bool meterTakes(const std::vector<savings::EnabledTool>& tools,
                const std::vector<int64_t>& management) {
  for (const savings::EnabledTool& tool : tools)
    if (tool.tokens < 0) return false;
  int64_t sum = 0;
  for (int64_t count : management) {
    if (count < 0 || std::numeric_limits<int64_t>::max() - count < sum) return false;
    sum += count;
  }
  return true;
}

std::string_view outcomeOf(bool failed) {
  return failed ? savings::kOutcomeError : savings::kOutcomeOk;
}

// The accounting of one qov__execute call.
class executeMeter final : public sandbox::ExecuteMeter {
 public:
  executeMeter(std::shared_ptr<Adapter> adapter, std::string client)
      : adapter_(std::move(adapter)), client_(std::move(client)) {}

  void MeterCall(const sandbox::MeteredCall& call) override {
    buffer_.Dispatched(identityOf(call.identity),
                       {.in = adapter_->countAll(call.in), .out = adapter_->countAll(call.out)},
                       outcomeOf(call.failed));
  }

  void Finalize(const base::Context& ctx, const sandbox::MeteredExecute& exchange) override {
    adapter_->meter()->FinalizeExecute(
        ctx, client_, &buffer_, outcomeOf(exchange.failed),
        {.in = adapter_->count(exchange.in), .out = adapter_->count(exchange.out)});
  }

 private:
  const std::shared_ptr<Adapter> adapter_;
  const std::string client_;
  savings::ExecuteBuffer buffer_;
};

}  // namespace

Adapter::Adapter(std::shared_ptr<savings::Meter> meter, std::shared_ptr<const Tokenizer> tokenizer,
                 std::shared_ptr<const ManagementSchemaLookup> management)
    : meter_(std::move(meter)),
      tokenizer_(std::move(tokenizer)),
      management_(std::move(management)) {}

int64_t Adapter::countAll(const std::vector<std::string>& texts) const {
  int64_t sum = 0;
  for (const std::string& text : texts) sum += tokenizer_->Count(text);
  return sum;
}

std::optional<std::vector<int64_t>> Adapter::managementCounts() {
  std::lock_guard lock(mu_);
  if (management_counts_) return management_counts_;
  std::vector<int64_t> counts;
  if (management_) {
    auto [schemas, published] = management_->ManagementSchemas();
    if (!published) return std::nullopt;  // not ready: the next call tries again
    if (schemas)
      for (const std::string& text : *schemas) counts.push_back(tokenizer_->Count(text));
  }
  management_counts_ = counts;
  return counts;
}

int64_t Adapter::schemaCount(const std::string& text) {
  base::Sha256Digest digest = base::Sha256(text);
  std::lock_guard lock(mu_);
  auto [it, fresh] = schemas_.try_emplace(digest, 0);
  if (fresh) it->second = tokenizer_->Count(text);
  return it->second;
}

void Adapter::AccrueDisclosure(const base::Context& ctx, std::string_view client,
                               const std::vector<sandbox::EnabledTool>& tools) {
  auto management = managementCounts();
  if (!management) return;
  {
    // The meter's memory only grows: what it took once it would take as nothing again,
    // whoever else it has been told about since.
    std::lock_guard lock(mu_);
    if (settled_ == tools) return;
  }
  std::vector<savings::EnabledTool> offered;
  offered.reserve(tools.size());
  for (const sandbox::EnabledTool& tool : tools)
    offered.push_back({identityOf(tool.identity), tool.schema, schemaCount(tool.schema)});
  meter_->AccrueDisclosure(ctx, client, offered, *management);
  if (!meterTakes(offered, *management)) return;
  std::lock_guard lock(mu_);
  settled_ = tools;
}

std::shared_ptr<sandbox::ExecuteMeter> Adapter::BeginExecute(std::string_view client) {
  return std::make_shared<executeMeter>(shared_from_this(), std::string(client));
}

void Adapter::MeterExplore(const base::Context& ctx, std::string_view client,
                           const sandbox::MeteredExplore& exchange) {
  meter_->MeterExplore(ctx, client, {.in = count(exchange.in), .out = count(exchange.out)});
}

}  // namespace qov::metrics::sandboxmeter
