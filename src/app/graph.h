// The component graph's seams for tests: the constructors whose failure ends start-up
// can be replaced, and every step reports itself once built, so a test can fail one
// step and see what was built and what was closed again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/run.h"
#include "base/error.h"
#include "telemetry/providers.h"

namespace qov::telemetry {
struct Resource;
}

namespace qov::app {

struct GraphHooks {
  // Default: the installation ID of the data directory (created on first use).
  std::function<base::Result<std::string>()> load_install_id;
  // Default: the providers of the telemetry module.
  std::function<base::Result<telemetry::TracerProviderResult>(
      const base::Context&, const telemetry::Resource&, bool analytics)>
      tracer_provider;
  std::function<base::Result<telemetry::MeterProviderResult>(
      const base::Context&, const telemetry::Resource&, bool analytics)>
      meter_provider;
  // Called with each step's name once it is built.
  std::function<void(std::string_view step)> built;
  // Called once the shutdown's savings flush has run.
  std::function<void()> savings_flushed;
};

base::Result<AppGraph> initAppWith(const base::Context& ctx, const GraphInputs& in,
                                   const GraphHooks& hooks);

}  // namespace qov::app
