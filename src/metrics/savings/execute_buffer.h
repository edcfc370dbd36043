// Execute accounting: the tokens one qov__execute call moved, per called tool. Without
// code mode every callTool's arguments and result would have passed through the model
// (the gross); with it the model only wrote the script and read its final text (the
// net). The net is split among the called tools in proportion to their gross.
//
//   ExecuteBuffer buffer;                                // one per qov__execute call
//   buffer.Dispatched(tool, {.in = 40, .out = 5}, "ok");  // once per dispatched callTool
//   Result<Counters> c = buffer.Finalize("ok", {.in = 30, .out = 20});
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings {

// The tokens of one exchange: `in` received by the model side (results, returned text),
// `out` sent by it (arguments, script).
struct Tokens {
  int64_t in = 0;
  int64_t out = 0;
  bool operator==(const Tokens&) const = default;
};

// One tool's part of a net total.
struct entityShare {
  ToolIdentity identity;
  int64_t share = 0;
  bool operator==(const entityShare&) const = default;
};

// The largest-remainder split of `net` over the identities with a total above 0, in
// identity order: the shares add up to `net` exactly. The basis is "measured" when one
// identity takes it all, "apportioned" when several share it, "" when none can (then
// there are no shares). net × every total must fit in 64 bits.
std::pair<std::vector<entityShare>, std::string> allocateNet(
    int64_t net, const std::map<ToolIdentity, int64_t>& totals);

class ExecuteBuffer {
 public:
  // Adds one tool call that reached a downstream server; `call_outcome` is "ok" or
  // "error". Safe from the script's concurrent callTool tasks. Never fails: counts are
  // checked by Finalize.
  void Dispatched(const ToolIdentity& identity, Tokens tokens, std::string_view call_outcome);

  // The counters of the whole call (`outcome` of the call, `net` exchanged with the
  // model), or the first arithmetic or validation fault (wrapping
  // kErrCountersNotWritable). Empty counters when no call was dispatched. The buffer is
  // left as it was.
  base::Result<Counters> Finalize(std::string_view outcome, Tokens net) const;

 private:
  struct grossKey {
    std::string direction;
    ToolIdentity identity;
    auto operator<=>(const grossKey&) const = default;
  };

  base::Error checkArithmeticLocked(Tokens net) const;

  mutable std::mutex mu_;
  std::map<grossKey, int64_t> gross_;  // guarded by mu_
  std::map<CallKey, int64_t> calls_;   // guarded by mu_
};

}  // namespace qov::metrics::savings
