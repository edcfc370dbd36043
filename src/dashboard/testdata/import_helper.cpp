// A qov process of the project, as far as importing goes, for tests that need a second
// real process beside the test itself.
//
//   import_helper <working dir> <artifact file> <count>
//
// Sweeps the staging root at start, takes the artifact in <count> times one upload
// after another through the dashboard service, prints the current import's id, keeps it
// until standard input closes and then discards it as a shutdown would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "dashboard/artifact/zip.h"
#include "dashboard/import_testing.h"
#include "dashboard/service.h"
#include "dashboard/testing.h"
#include "logging/logger.h"

using namespace qov;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string working_dir = argv[1];
  base::Result<std::string> bytes = base::ReadWholeFile(argv[2]);
  if (!bytes) return 2;
  const int count = std::atoi(argv[3]);
  base::Context ctx;

  auto provided = dashboard::importstage::ProvideArea(
      ctx, dashboard::importstage::Root(working_dir), working_dir, logging::Logger::Discard());
  auto servers = std::make_shared<std::vector<dashboard::importgate::Candidate>>();
  dashboard::ServiceOptions options = dashboard::testing::Project::Options(working_dir);
  options.import = dashboard::testing::FakeImportDeps(working_dir, servers);
  options.import.area = std::shared_ptr<dashboard::importstage::Area>(std::move(provided.area));
  auto service = dashboard::NewService(options);

  std::string current;
  for (int i = 0; i < count; ++i) {
    dashboard::artifact::StringSource in(*bytes);
    base::Result<std::string> id = service->IngestImport(ctx, in);
    if (!id) {
      std::fprintf(stderr, "ingest: %s\n", id.error().Message().c_str());
      return 1;
    }
    current = *id;
  }
  std::printf("%s\n", current.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  provided.cleanup();
  return 0;
}
