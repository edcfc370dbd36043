// One dashboard bundle build on a service that is already running and has built the same
// dashboard once (warm caches in the service, none of ours).
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/files.h"
#include "render/renderer.h"
#include "testing/base.h"

namespace qov::render {
namespace {

// Makes the parent directories first, because opening an ofstream does not create them.
void writeFile(const std::string& path, std::string_view text) {
  (void)::system(("mkdir -p '" + base::DirName(path) + "'").c_str());
  std::ofstream(path) << text;
}

// The dashboard has a shared component, a local one, a style sheet and an alias binding, so a
// build resolves through both component directories and wraps the hooks.
void BM_DashboardBundleWarm(benchmark::State& state) {
  base::testing::TempDir tmp;
  std::string dash = tmp.Path() + "/.qov/dashboards/sales";
  std::string shared = tmp.Path() + "/.qov/ui-components";
  writeFile(shared + "/Chart.jsx",
            "import { Card } from '/qov/components.js';\n"
            "export const Chart = ({ rows }) => <Card>{rows.map((r) => <div "
            "key={r.id}>{r.v}</div>)}</Card>;\n");
  writeFile(
      dash + "/components/Kpi.jsx",
      "import { TrendingUp } from 'lucide-react';\n"
      "export const Kpi = ({ label, value }) => <div><TrendingUp />{label}: {value}</div>;\n");
  writeFile(dash + "/style.css", ".kpi { display: grid; gap: 1rem; }\n");
  writeFile(dash + "/App.jsx",
            "import './style.css';\n"
            "import { useState } from 'react';\n"
            "import { useToolData } from '/qov/hooks.js';\n"
            "import { Chart } from '@components/Chart';\n"
            "import { Kpi } from '@components/Kpi';\n"
            "export default function App() {\n"
            "  const [range] = useState('7d');\n"
            "  const { data } = useToolData('sales', 'revenue', { range });\n"
            "  return <main className='kpi'><Kpi label='Revenue' value={data?.total} />"
            "<Chart rows={data?.rows ?? []} /></main>;\n"
            "}\n");
  auto path = FindEsbuild();
  if (!path) {
    // SkipWithError does not leave the function, so a return has to follow it.
    state.SkipWithError(path.error().Message().c_str());
    return;
  }
  auto renderer = Renderer::Start(*path);
  if (!renderer) {
    state.SkipWithError(renderer.error().Message().c_str());
    return;
  }
  DashboardSource src{.dashboard_dir = dash,
                      .components_dir = shared,
                      .entry = "App.jsx",
                      .bindings = {{"sales", "crm-prod"}}};
  // The service starts with the first build that needs it; this untimed build keeps that start out
  // of the loop.
  auto warm = (*renderer)->BuildDashboardBundle(base::Context::Background(), src);
  // Errors in the sources come back as diagnostics of a build that has a value, so testing the
  // result alone would let the loop time failing builds.
  if (!warm || !warm->diagnostics.empty()) {
    state.SkipWithError("warm-up build failed");
    return;
  }
  for (auto _ : state) {
    auto b = (*renderer)->BuildDashboardBundle(base::Context::Background(), src);
    // Keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(b);
  }
}
// Sets the unit of the report, not how long the loop runs.
BENCHMARK(BM_DashboardBundleWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qov::render
