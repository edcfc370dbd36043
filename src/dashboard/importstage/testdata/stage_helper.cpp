// A qov process of the project, as far as the staging area goes, for tests that need a
// second real process beside the test itself.
//
//   stage_helper <working dir> stage <count>   sweeps at start, stages and promotes
//                                              <count> imports one after another, prints
//                                              the current import's id, then keeps it
//                                              until standard input closes and discards
//                                              it as a shutdown would
//   stage_helper <working dir> sweep           sweeps at start, prints "swept", exits
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "dashboard/importstage/area.h"
#include "logging/logger.h"

using namespace qov;
using dashboard::importstage::Area;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string working_dir = argv[1];
  const std::string mode = argv[2];
  base::Context ctx;
  auto provided = dashboard::importstage::ProvideArea(
      ctx, dashboard::importstage::Root(working_dir), working_dir, logging::Default());
  if (mode == "sweep") {
    std::printf("swept\n");
    return 0;
  }
  if (mode != "stage" || argc < 4) return 2;
  const int count = std::atoi(argv[3]);
  std::string current;
  for (int i = 0; i < count; ++i) {
    auto staged = provided.area->Stage(ctx);
    if (!staged) {
      std::fprintf(stderr, "stage: %s\n", staged.error().Message().c_str());
      return 1;
    }
    if (base::Error err = base::WriteFileAtomic((*staged)->Dir() + "/artifact.zip", "zip", 0600)) {
      std::fprintf(stderr, "write: %s\n", err.Message().c_str());
      return 1;
    }
    current = (*staged)->ID();
    if (base::Error err = provided.area->Promote(*staged, dashboard::importstage::Gate{}, {})) {
      std::fprintf(stderr, "promote: %s\n", err.Message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", current.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  provided.cleanup();
  return 0;
}
