/*
 * Takes the process from its arguments to an exit code: parse flags, set up logging and
 * directories, prune savings, build the graph, serve its root, then clean up. Run supplies the
 * real graph builder and pruner to runWith, which takes them as parameters so that others can be
 * passed in. The context carries cancellation and also optional overrides, such as the savings
 * directory and the output writer. A reported failure before serving prints a "startup:" line and
 * returns 1, while cleanup follows whatever error Serve returns.
 */
#include "app/run.h"

#include <chrono>
#include <exception>

#include "app/build_info.h"
#include "app/flags.h"
#include "app/signals.h"
#include "base/channel.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "config/dirs.h"
#include "logging/logger.h"
#include "logging/setup.h"
#include "metrics/savings/retention.h"

namespace qov::app {

using base::Error;
using logging::Logger;

// safeCleanup attaches this as the cause, so a thrown exception can be told apart from an error
// that cleanup returned.
const Error kErrCleanupPanic = Error::New("cleanup panic");

namespace {

// The savings store's start-up retention.
class storeRetention final : public SavingsPruner {
 public:
  Error Prune(const std::string& savings_dir) override {
    return metrics::savings::Prune(savings_dir);
  }
};

using SystemTime = std::chrono::system_clock::time_point;

}  // namespace

// An override in the context wins as it stands, even if it is an empty string.
std::string SavingsDir(const base::Context& ctx) {
  if (const std::string* dir = ctx.Value(kSavingsDirKey)) return *dir;
  return config::MetricsSavingsDir();
}

std::shared_ptr<base::Writer> ProvideViewProcessOutput(const base::Context& ctx) {
  // Both the key and the pointer stored under it are checked, so a null writer falls back to
  // standard error.
  if (const auto* out = ctx.Value(kProcessOutputKey); out && *out) return *out;
  return std::make_shared<base::FdWriter>(2);
}

Error openBrowser(const std::string& url) {
  base::ProcessSpec command;
  command.path = "xdg-open";
  command.args = {url};
  return base::StartDetached(command);
}

// Turns an exception into an Error so that runWith can still log the end of the shutdown and
// return its code. An exception saying "boom" becomes "cleanup panic: boom", and a returned Error
// passes through unchanged. An empty function also lands here, since calling it throws
// std::bad_function_call.
Error safeCleanup(const std::function<Error()>& cleanup) {
  try {
    return cleanup();
  } catch (const std::exception& e) {
    return Error::WithCause(fmt::format("{}: {}", kErrCleanupPanic.Message(), e.what()),
                            kErrCleanupPanic);
  } catch (...) {
    return Error::WithCause(kErrCleanupPanic.Message() + ": unknown exception", kErrCleanupPanic);
  }
}

int runWith(const base::Context& ctx, const std::vector<std::string>& raw_args,
            const GraphBuilder& build_graph, SavingsPruner& pruner) {
  std::shared_ptr<base::Writer> out = ProvideViewProcessOutput(ctx);
  auto startupFailed = [&](const Error& err) {
    out->Write("startup: " + err.Message() + "\n");
    return 1;
  };

  std::vector<std::string> args = raw_args;
  // Only a leading "view" selects this mode, and it is removed before flag parsing. A later "view"
  // stays among the arguments.
  bool view_mode = !args.empty() && args.front() == "view";
  if (view_mode) args.erase(args.begin());

  base::FdWriter usage_out(2);
  auto flags = parseFlags(args, usage_out);
  if (!flags) return startupFailed(flags.error());
  // Answered before the logger, directories or graph are touched, so asking for the version leaves
  // no trace on disk.
  if (flags->version) {
    out->Write(fmt::format(
        "qov {}\n", fmt::format("{} ({}, {})", kBuildVersion, kBuildDistribution, kBuildCommit)));
    return 0;
  }

  auto working_dir = resolveWorkingDir(flags->working_directory);
  if (!working_dir) return startupFailed(working_dir.error());

  auto logs = logging::SetupLogger(flags->log_level, flags->log_format, flags->log_file,
                                   flags->log_stderr, flags->log_mcp);
  if (!logs) return startupFailed(Wrap(logs.error(), "configuring logger"));
  // The log file stays open until every record of the shutdown is written.
  base::ScopeExit close_logs([&closer = logs->closer] { (void)closer.Close(); });
  Logger log = logging::Default();
  // The watch error arrives through the context because it can be logged only once the logger
  // exists.
  if (const Error* why = ctx.Value(kParentWatchErrorKey))
    log.Debug("parent process not watched", logging::Err(*why));

  if (Error err = config::EnsureGlobalDirs())
    return startupFailed(Wrap(err, "bootstrapping global directories"));

  std::string savings_dir = SavingsDir(ctx);
  // Unlike a directory failure, a retention failure is only a warning. The graph below receives
  // the same savings directory.
  if (Error err = pruner.Prune(savings_dir))
    log.Component("savings").Warn("savings store retention failed; startup continues",
                                  logging::Err(err));

  auto graph = build_graph(ctx, GraphInputs{*working_dir, savings_dir, logs->mcp, view_mode});
  if (!graph) return startupFailed(graph.error());

  // "shutdown initiated" is logged the moment the context ends (on the thread that
  // ends it), and its time is where the shutdown's duration is measured from.
  base::Channel<SystemTime> initiated(1);
  // The channel has room for one value, so the callback can leave its time while this thread is
  // still inside Serve.
  base::DoneCallback on_shutdown = ctx.OnDone([&initiated, log] {
    log.Info("shutdown initiated");
    initiated.TryOffer(std::chrono::system_clock::now());
  });

  out->Write("running\n");
  log.Info("supervisor started");
  Error served = graph->root->Serve(ctx);
  int code = 0;
  // An error counts as a normal stop only if the context has ended and the error matches the
  // context's own. A different error during cancellation, or any error without cancellation,
  // returns 1.
  if (served && !(ctx.Done() && base::Is(served, ctx.Err()))) {
    out->Write(fmt::format("fatal: {}\n", served));
    code = 1;
  }

  SystemTime start;
  // The wait uses a fresh context because ctx has already ended and cannot bound it.
  if (ctx.Done()) {
    // The callback has run or is running on the cancelling thread; its time comes.
    start = initiated.Receive(base::Context()).value_or(std::chrono::system_clock::now());
  } else {
    // Serve returned without cancellation, so the callback is withdrawn and its record and time
    // are produced here instead.
    on_shutdown.Stop();
    start = std::chrono::system_clock::now();
    log.Info("shutdown initiated");
  }
  // A cleanup error is logged but leaves the exit code as Serve's outcome set it.
  if (Error err = safeCleanup(graph->cleanup))
    log.Warn("shutdown cleanup error", logging::Err(err));
  log.Info("shutdown complete",
           logging::Duration("duration", std::chrono::system_clock::now() - start));
  return code;
}

int Run(const base::Context& ctx, const std::vector<std::string>& args) {
  // runWith holds the pruner by reference, so it lives here for the whole call.
  storeRetention pruner;
  return runWith(ctx, args, initApp, pruner);
}

}  // namespace qov::app
