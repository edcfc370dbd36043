// qov__status: how the downstream servers are doing. Without arguments a summary line per
// server, the built-in ui_builder server, a qov__execute script holding every server, the
// program version and the web app's address; with a server alias that server's state,
// message, discovery outcome, runtime, available update, last transitions, configuration,
// settings schema and, after a start that lacked its source, the missing secrets.
//
// The answer never shows a secret value: a header value that is not made only of ${NAME}
// placeholders, and an environment value whose name looks secret, are shown masked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/health.h"
#include "mcp/server.h"
#include "mgmt/deps.h"
#include "registry/catalog_entry.h"
#include "registry/per_server.h"
#include "registry/settings_schema.h"

namespace qov::mgmt {

inline constexpr std::string_view kStatusToolName = "qov__status";

// When the current process-wide admission hold was taken; the zero time when none is held.
class ProcessHoldReader {
 public:
  virtual ~ProcessHoldReader() = default;
  virtual std::chrono::system_clock::time_point ProcessHeld() const = 0;
};

using StatusClock = std::function<std::chrono::system_clock::time_point()>;

// Every dependency but `health` may be absent (an empty text or function).
struct StatusDeps {
  std::shared_ptr<const lifecycle::HealthRegistry> health;
  std::shared_ptr<const ConfigReader> config;
  std::shared_ptr<const registry::CatalogGetter> catalog;
  std::string dashboard_url;
  UIBuilderStateFunc ui_builder_enabled;  // absent: enabled
  SecretChecker secrets;
  std::shared_ptr<const registry::StoredLister> stored;
  std::string version_display;  // "<version> (<channel>, <commit>)"
  bool analytics_enabled = false;
  std::shared_ptr<const ProcessHoldReader> hold;
  StatusClock clock;  // absent: the system clock
};

// The lines naming missing secrets, with each field's description and default from
// `schema`; empty for no names.
std::string FormatSecretList(const std::vector<std::string>& names,
                             const std::vector<registry::SettingsField>& schema);
// How long a hold has lasted, as the summary shows it: whole seconds above one second,
// else whole milliseconds ("1m31s", "350ms", "0s").
std::string elapsedHold(std::chrono::nanoseconds held);

mcp::ToolEntry NewStatusTool(StatusDeps deps);

}  // namespace qov::mgmt
