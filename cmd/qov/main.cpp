// qov: a local gateway for MCP servers. The entry point only: the process's
// cancellation by signal, then the run.
#include <malloc.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "app/signals.h"
#include "base/writer.h"

int main(int argc, char** argv) {
  // glibc gives every thread that meets a locked arena a new one, up to eight per core;
  // the gateway's threads mostly wait, and each arena keeps its free memory resident.
  // Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);
  auto signals = qov::app::SignalContext::Install();
  if (!signals) {
    qov::base::FdWriter(2).Write("startup: " + signals.error().Message() + "\n");
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = qov::app::Run((*signals)->Ctx(), args);
  signals->reset();
  return code;
}
