/*
 * Gathers token and call counts per tool while a script runs and turns them into Counters at the
 * end. Dispatched adds to both maps under the lock; Finalize takes the same lock, has
 * checkArithmeticLocked prove that the later sums and products fit, copies the gross and lets
 * allocateNet split the net of each direction. That order matters, as allocateNet multiplies
 * without a check of its own.
 */
#include "metrics/savings/execute_buffer.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::metrics::savings {

using base::Error;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Adds without wrapping: a sum past either end stays at that end, where Finalize's
// range checks catch it.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  // Two numbers overflow only when their signs agree, so the sign of b tells which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

// Each identity gets net * total / sum rounded down, and the units lost to rounding go to the
// largest remainders. A net of 7 over totals 5 and 3 gives 35 / 8 and 21 / 8: shares 4 and 2,
// remainders 3 and 5, so the one left over goes to the second, for 4 and 3.
std::pair<std::vector<entityShare>, std::string> allocateNet(
    int64_t net, const std::map<ToolIdentity, int64_t>& totals) {
  std::vector<std::pair<ToolIdentity, int64_t>> kept;  // map order is identity order
  int64_t sum = 0;
  for (const auto& [identity, total] : totals)
    if (total > 0) {
      kept.emplace_back(identity, total);
      sum += total;
    }
  if (sum == 0) return {{}, ""};
  std::vector<entityShare> shares;
  std::vector<int64_t> remainders;
  int64_t given = 0;
  for (const auto& [identity, total] : kept) {
    int64_t product = net * total;
    shares.push_back({identity, product / sum});
    remainders.push_back(product % sum);
    given += product / sum;
  }
  std::vector<size_t> order(shares.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indexes leaves shares in identity order, and the stable sort gives ties to the earlier
  // identity.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });
  int64_t leftover = net - given;
  // For a net of 0 or more the leftover is smaller than the number of shares, so one unit each is
  // enough.
  for (size_t i = 0; leftover >= 1 && i < order.size(); ++i, --leftover) ++shares[order[i]].share;
  std::string basis(shares.size() == 1 ? kBasisMeasured : kBasisApportioned);
  return {std::move(shares), std::move(basis)};
}

void ExecuteBuffer::Dispatched(const ToolIdentity& identity, Tokens tokens,
                               std::string_view call_outcome) {
  std::lock_guard lock(mu_);
  int64_t& in = gross_[{std::string(kDirectionIn), identity}];
  in = addSaturating(in, tokens.in);
  int64_t& out = gross_[{std::string(kDirectionOut), identity}];
  out = addSaturating(out, tokens.out);
  int64_t& calls = calls_[{identity.source, identity.alias, identity.primitive, identity.entity,
                           std::string(call_outcome)}];
  calls = addSaturating(calls, 1);
}

Error ExecuteBuffer::checkArithmeticLocked(Tokens net) const {
  if (net.in < 0 || net.out < 0)
    return notWritable(kErrNegativeCount, fmt::format("net in={} out={}", net.in, net.out));
  std::map<std::string, int64_t> totals;
  for (const auto& [key, count] : gross_) {
    int64_t& total = totals[key.direction];
    if (count < 0)
      return notWritable(kErrNegativeCount, fmt::format("gross {} for {}/{} is {}", key.direction,
                                                        base::Quote(key.identity.alias),
                                                        base::Quote(key.identity.entity), count));
    // Written as a subtraction because total + count could itself overflow; count is known to be 0
    // or more here.
    if (kMax - count < total)
      return notWritable(kErrCountOutOfRange,
                         fmt::format("gross {} totals more than an int64 holds", key.direction));
    total += count;
  }
  for (auto [direction, value] :
       {std::pair{kDirectionIn, net.in}, std::pair{kDirectionOut, net.out}}) {
    int64_t total = totals[std::string(direction)];
    // Division tests value * total without computing it. As no single identity exceeds the
    // direction's total, this also covers every product in allocateNet.
    if (value > 0 && total > kMax / value)
      return notWritable(
          kErrCountOutOfRange,
          fmt::format("net {} of {} against a gross total of {}", direction, value, total));
  }
  return {};
}

base::Result<Counters> ExecuteBuffer::Finalize(std::string_view outcome, Tokens net) const {
  std::lock_guard lock(mu_);
  Counters counters;
  // A script whose tool calls never reached a server records nothing at all.
  if (calls_.empty()) return counters;
  if (Error err = checkArithmeticLocked(net)) return base::Fail(std::move(err));
  counters.executes[{std::string(outcome)}] += 1;
  counters.calls = calls_;
  std::map<std::string, std::map<ToolIdentity, int64_t>> per_direction;
  for (const auto& [key, count] : gross_) {
    const ToolIdentity& id = key.identity;
    counters.execute_tokens[{std::string(kKindGross), key.direction, id.source, id.alias,
                             id.primitive, id.entity, std::string(outcome), ""}] += count;
    per_direction[key.direction][id] += count;
  }
  for (auto [direction, value] :
       {std::pair{kDirectionIn, net.in}, std::pair{kDirectionOut, net.out}}) {
    // With no positive gross in a direction the shares are empty and its net isn't recorded.
    auto [shares, basis] = allocateNet(value, per_direction[std::string(direction)]);
    for (const auto& s : shares)
      counters.execute_tokens[{std::string(kKindNet), std::string(direction), s.identity.source,
                               s.identity.alias, s.identity.primitive, s.identity.entity,
                               std::string(outcome), basis}] += s.share;
  }
  // Dispatched stores the dimension texts as given, so a bad one is first refused here.
  if (Error err = counters.validate()) return base::Fail(std::move(err));
  return counters;
}

}  // namespace qov::metrics::savings
