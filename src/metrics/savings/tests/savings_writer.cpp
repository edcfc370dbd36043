// Another qov process for the tests of a shared store directory: makes its own store
// (a fresh writer id) and applies the test increment `writes` times to the given hour,
// one Apply each; exits 0 when no write logged a problem.
//
//   qov_savings_writer <store dir> <hour number> <client> <writes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "metrics/savings/store.h"
#include "metrics/savings/testing.h"

namespace savings = qov::metrics::savings;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <store dir> <hour> <client> <writes>\n", argv[0]);
    return 2;
  }
  auto log = std::make_shared<savings::testing::RecordingHandler>();
  savings::Store store(argv[1], "/srv/project", "tiktoken/o200k_base@1", savings::NewWriterID(),
                       qov::logging::Logger(log));
  savings::Hour hour{std::atoll(argv[2])};
  int writes = std::atoi(argv[4]);
  savings::Counters increment = savings::testing::WriterIncrement();
  for (int i = 0; i < writes; ++i)
    store.Apply(qov::base::Context::Background(), hour, argv[3], increment);
  if (qov::base::Error err = store.Settle(qov::base::Context::Background())) return 1;
  auto problems = log->Problems();
  for (const auto& line : problems)
    std::fprintf(stderr, "%s: %s\n", line.msg.c_str(), line.Err().Message().c_str());
  return problems.empty() ? 0 : 1;
}
