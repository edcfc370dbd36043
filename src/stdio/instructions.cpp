#include "stdio/instructions.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/task_group.h"
#include "mcp/client.h"
#include "mcp/protocol.h"

namespace qov::stdio {

namespace {

constexpr std::string_view kIntro =
    "QOV is a gateway proxying multiple MCP servers. Add and manage servers with QOV's own "
    "tools — qov__add_server, qov__enable_server, qov__configure_server, qov__disable_server, "
    "qov__restart_server — never by editing MCP config files.";

constexpr std::string_view kCodeMode =
    "Downstream tools are reached through qov__execute, a sandbox that runs JavaScript with "
    "callTool() bound to the proxied tools. Use qov__explore first to search the tool catalog; "
    "tool definitions stay server-side and do not enter your context until you choose to return "
    "them. Check health with qov__status; a stopped server's real error is usually in "
    "qov__server_logs.";

constexpr std::string_view kDiscoverHint =
    "When the user's task needs a capability no enabled server provides, call qov__discover for "
    "recommendations.";

constexpr std::string_view kSecrets =
    "Never accept secret values (API keys, tokens, passwords) in chat. Direct users to the "
    "dashboard for secret entry.";

constexpr std::string_view kUIBuilderAlias = "ui_builder";

constexpr std::string_view kUIBuilder =
    "UI Builder: tools prefixed ui_builder__. Dashboards are React\n"
    "components — write .jsx files, no HTML. No CSS frameworks\n"
    "(Tailwind, Bootstrap, etc.) — use qov- classes and styles.css.\n"
    "\n"
    "Workflow: ui_builder__create_dashboard (requirements: the server\n"
    "names it will call) → ui_builder__get_design_system\n"
    "→ write .jsx files to the dashboard directory →\n"
    "ui_builder__validate_dashboard → open the returned URL. Change the\n"
    "server list, or rebind a name to a different configured server,\n"
    "later: ui_builder__update_dashboard.\n"
    "\n"
    "Sharing a dashboard with another project: ui_builder__export_dashboard.\n"
    "Receiving one: ui_builder__import_dashboard — stage, review with the\n"
    "user, then publish. A dashboard with no schema_version predates the\n"
    "requirements manifest and must be upgraded first:\n"
    "ui_builder__update_dashboard with requirements.\n"
    "\n"
    "Reusable components: .qov/ui-components/. Call\n"
    "ui_builder__list_components before creating new ones. A dashboard's\n"
    "own components/ dir wins over the pool for that dashboard — write a\n"
    "file there to override a shared component.";

std::string buildPreamble(std::string_view base_url, const std::vector<EnabledSummary>& summaries,
                          std::string_view dashboard_origin) {
  std::string out;
  out.append(kIntro).append("\n\n").append(kCodeMode).append("\n\nDashboard: ").append(base_url);
  if (!dashboard_origin.empty()) out.append("\nDashboards run from: ").append(dashboard_origin);
  if (summaries.empty()) {
    out.append("\n\n");
  } else {
    out.append("\n\nEnabled servers:\n");
    for (const auto& s : summaries)
      out.append(fmt::format("- {}: {} ({} tools)\n", s.alias, s.description, s.count));
    out.append("\n");
  }
  out.append(kDiscoverHint).append("\n\n").append(kSecrets);
  bool ui_builder = std::any_of(summaries.begin(), summaries.end(),
                                [](const EnabledSummary& s) { return s.alias == kUIBuilderAlias; });
  if (ui_builder) out.append("\n\n").append(kUIBuilder);
  return out;
}

// What each server said in its handshake, in the order of `aliases`. Every session gets
// its own kSessionInstructionsWait; the waits overlap, at most kInstructionsConcurrency
// at once, so servers that are slow to hand out a session cost that bound once rather
// than once each.
std::vector<ServerInstructions> collectInstructions(const base::Context& ctx,
                                                    proxy::SessionProviderQuerier& querier,
                                                    const std::vector<std::string>& aliases) {
  std::vector<std::string> texts(aliases.size());
  auto collect = [&](const base::Context& c, size_t i) {
    auto provider = querier.GetSessionProvider(aliases[i]);
    if (!provider) return;
    auto bounded = base::WithTimeout(c, kSessionInstructionsWait);
    base::Result<lifecycle::SessionSample> sample = provider->AcquireClientSession(bounded.ctx);
    bounded.cancel();
    if (!sample || !sample->session) return;
    texts[i] = sample->session->Initialize().instructions;
  };
  const size_t tasks = std::min(aliases.size(), size_t(kInstructionsConcurrency));
  if (tasks <= 1) {
    for (size_t i = 0; i < aliases.size(); ++i) collect(ctx, i);
  } else {
    std::atomic<size_t> next{0};
    base::TaskGroup group(ctx);
    for (size_t t = 0; t < tasks; ++t) {
      group.Go([&](const base::Context& c) -> base::Error {
        for (size_t i; (i = next++) < aliases.size();) collect(c, i);
        return {};
      });
    }
    (void)group.Wait();
  }
  std::vector<ServerInstructions> kept;
  for (size_t i = 0; i < aliases.size(); ++i)
    if (!texts[i].empty()) kept.push_back({aliases[i], std::move(texts[i])});
  return kept;
}

}  // namespace

std::vector<EnabledSummary> EnabledServerSummaryFromSideIndex(const proxy::SideIndex& index,
                                                              const proxy::FilterFunc& filter) {
  std::vector<EnabledSummary> out;
  for (const proxy::ToolSnapshotEntry& entry : index.SnapshotTools()) {
    int64_t count = 0;
    for (const mcp::JsonObject& tool : entry.tools) {
      std::string surface_name = entry.alias + "__" + tool.GetString("name");
      if (proxy::EvalVisibility(filter, proxy::CapabilityType::kTool, surface_name) ==
          proxy::CapabilityVisibility::kVisible)
        ++count;
    }
    if (count == 0) continue;
    out.push_back(
        {entry.alias, entry.description.empty() ? entry.alias : entry.description, count});
  }
  return out;
}

std::string AssembleInstructions(std::string_view base_url,
                                 const std::vector<EnabledSummary>& summaries,
                                 const std::vector<ServerInstructions>& servers,
                                 std::string_view dashboard_origin) {
  std::string out = buildPreamble(base_url, summaries, dashboard_origin);
  for (const auto& s : servers)
    if (!s.instructions.empty())
      out.append(fmt::format("\n\n## {}\n\n{}", s.alias, s.instructions));
  return out;
}

void WaitForEnabledServers(const base::Context& ctx, const proxy::SideIndex& index,
                           const std::vector<std::string>& aliases,
                           const base::Signal* discovery_ready) {
  if (aliases.empty()) return;
  std::chrono::nanoseconds bound = kEnabledServersWait;
  if (const auto* d = ctx.Value(proxy::kDiscoveryTimeoutKey)) bound = *d;
  auto bounded = base::WithTimeout(ctx, bound);
  base::ScopeExit release([&] { bounded.cancel(); });
  while (true) {
    // The change signal is taken before looking, so a commit in between is not missed.
    std::shared_ptr<const base::Signal> changed = index.Changed();
    std::vector<std::string> present = index.Aliases();
    std::set<std::string_view> have(present.begin(), present.end());
    if (std::all_of(aliases.begin(), aliases.end(),
                    [&](const std::string& a) { return have.contains(a); }))
      return;
    auto woken = base::WithCancel(bounded.ctx);
    {
      base::DoneCallback on_change = changed->OnClosed([&] { woken.cancel(); });
      base::DoneCallback on_ready;
      if (discovery_ready) on_ready = discovery_ready->OnClosed([&] { woken.cancel(); });
      woken.ctx.Wait();
    }
    woken.cancel();
    if (bounded.ctx.Done()) return;
    if (discovery_ready && discovery_ready->Closed()) return;
  }
}

mcp::ReceivingMiddleware NewInstructionsMiddleware(InstructionsDeps deps) {
  auto shared = std::make_shared<const InstructionsDeps>(std::move(deps));
  return [shared](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [shared, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      base::Result<base::json::RawJson> result = next(ctx, req);
      if (req.method != "initialize" || !result) return result;
      if (!mcp::InitializeResult::Parse(*result)) return result;
      const InstructionsDeps& d = *shared;

      std::vector<std::string> enabled =
          d.enabled_aliases ? d.enabled_aliases() : std::vector<std::string>{};
      WaitForEnabledServers(ctx, *d.side_index, enabled, d.discovery_ready.get());

      std::vector<ServerInstructions> kept;
      if (d.querier) kept = collectInstructions(ctx, *d.querier, d.side_index->Aliases());
      std::string text = AssembleInstructions(
          d.dashboard_url, EnabledServerSummaryFromSideIndex(*d.side_index, d.filter), kept,
          d.dashboard_origin_url);
      return base::json::WithMember(*result, "instructions", base::json::String(text));
    };
  };
}

}  // namespace qov::stdio
