// The process run of qov: start-up, serving the root supervisor, and shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/writer.h"
#include "supervisor/service.h"

namespace qov::logging {
class MCPHandler;
}

namespace qov::app {

// Optional overrides of process-wide resources, read once at start from the run context.
inline const base::ContextKey<std::shared_ptr<base::Writer>> kProcessOutputKey{"process-output"};
inline const base::ContextKey<std::string> kSavingsDirKey{"savings-dir"};
using BrowserOpener = std::function<base::Error(const std::string& url)>;
inline const base::ContextKey<BrowserOpener> kBrowserOpenerKey{"browser-opener"};

// Runs qov with the arguments after the program name; returns the exit code (0 or 1).
int Run(const base::Context& ctx, const std::vector<std::string>& args);

// The savings directory: the override in the context, else the data directory's.
std::string SavingsDir(const base::Context& ctx);
// The writer for the process's own messages: the override, else standard error.
std::shared_ptr<base::Writer> ProvideViewProcessOutput(const base::Context& ctx);

// Starts `xdg-open url`, detached from every cancellation; reports only whether it started.
base::Error openBrowser(const std::string& url);

// --- seams for the component graph and for tests ---

// The start-up retention of the token-savings store.
class SavingsPruner {
 public:
  virtual ~SavingsPruner() = default;
  virtual base::Error Prune(const std::string& savings_dir) = 0;
};

struct AppGraph {
  std::unique_ptr<supervisor::Service> root;
  // Closes what the graph opened, after the root has stopped.
  std::function<base::Error()> cleanup;
};

struct GraphInputs {
  std::string working_dir;
  std::string savings_dir;
  std::shared_ptr<logging::MCPHandler> mcp_log_handler;
  bool view_mode = false;
};

using GraphBuilder =
    std::function<base::Result<AppGraph>(const base::Context&, const GraphInputs&)>;

// The component graph of the running program.
base::Result<AppGraph> initApp(const base::Context& ctx, const GraphInputs& in);

// Run with its collaborators given: the graph builder and the savings pruner.
int runWith(const base::Context& ctx, const std::vector<std::string>& args,
            const GraphBuilder& build_graph, SavingsPruner& pruner);

extern const base::Error kErrCleanupPanic;  // "cleanup panic"
// Runs the cleanup; an exception escaping it becomes "cleanup panic: <what>".
base::Error safeCleanup(const std::function<base::Error()>& cleanup);

}  // namespace qov::app
