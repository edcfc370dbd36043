/*
 * Asks a set of downstream servers for their tools, prompts, resources and resource templates.
 * Each server gets a task that waits for a session, then fetches the wanted lists one after
 * another, each under its own admission hold. A complete listing goes to the caller's store hook,
 * which decides whether it is kept, and then its record goes to the record callback. The tasks
 * share the kept results and the counters under one mutex, but call the hooks outside it, so hooks
 * can run at the same time for different servers.
 */
#include "proxy/discovery.h"

#include <mutex>

#include "base/json.h"
#include "base/task_group.h"
#include "mcp/client.h"
#include "proxy/names.h"
#include "proxy/side_index.h"

namespace qov::proxy {

// Starts with an empty cursor and follows next_cursor until a page comes without one. An error on
// a later page discards the items already read, so the caller gets the whole list or the error.
// The loop sets no page limit, so `ctx` has to carry the deadline.
base::Result<std::vector<mcp::JsonObject>> ListPaged(const base::Context& ctx,
                                                     mcp::ClientSession& session,
                                                     mcp::ListKind kind) {
  std::vector<mcp::JsonObject> items;
  std::string cursor;
  for (;;) {
    auto page = session.List(ctx, kind, cursor);
    if (!page) return base::Fail(page.error());
    for (auto& item : page->items) items.push_back(std::move(item));
    if (page->next_cursor.empty()) return items;
    cursor = std::move(page->next_cursor);
  }
}

void DropTooDeepTools(std::vector<mcp::JsonObject>& tools, std::string_view alias,
                      const logging::Logger& logger) {
  std::erase_if(tools, [&](const mcp::JsonObject& tool) {
    base::Error err = base::json::Validate(tool.Encode());
    // An empty error means the tool passed and stays; returning true below is what removes it.
    if (!err) return false;
    logger.Warn("tool left out of the listing", logging::String("server", alias),
                logging::String("tool", tool.GetString("name")), logging::Err(err));
    return true;
  });
}

namespace {

using Clock = std::chrono::steady_clock;
using Items = std::vector<mcp::JsonObject>;

// How far an attempt got. The two failures count alike in the summary, but only kListingFailed
// triggers the sink's `failed` hook.
enum class Outcome { kSessionUnavailable, kListingFailed, kListed };

// `sample` is set once a session was obtained, and `result` holds lists only for kListed. `record`
// is filled after a failed listing too, with the steps passed before it. The default outcome
// covers the early return without a session.
struct ServerOutcome {
  DiscoveryResult result;
  lifecycle::SessionSample sample;
  DiscoveryRecord record;
  Outcome outcome = Outcome::kSessionUnavailable;
};

// One list under one hold, released on every way out.
base::Result<Items> underAdmission(
    const base::Context& ctx, const admission::Admit& admit, std::string_view alias,
    std::string_view label, const std::function<base::Result<Items>(const base::Context&)>& fn,
    const logging::Logger& logger) {
  // Without an admission hook the list runs under the caller's context with a null hold, so the
  // code below needs no second path.
  auto admitted = admit ? admit(ctx, alias) : base::Result<admission::Admitted>({ctx, nullptr});
  if (!admitted) {
    logger.Warn("discovery admission not granted", logging::String("server", alias),
                logging::String("capability", label), logging::Err(admitted.error()));
    return base::Fail(admitted.error());
  }
  auto items = fn(admitted->ctx);
  admission::Release(admitted->hold);
  if (!items) {
    logger.Warn("discovery list " + std::string(label) + " failed",
                logging::String("server", alias), logging::Err(items.error()));
  }
  return items;
}

ServerOutcome discoverServer(const base::Context& ctx, std::string_view alias,
                             lifecycle::SessionProvider& provider, const admission::Admit& admit,
                             const logging::Logger& logger) {
  // The session wait and the listing both derive from the attempt's context, so neither outlasts
  // what is left of the total. If the session takes 170 s of the 300, 130 s remain and the lists
  // still get their full 15 s.
  std::chrono::nanoseconds total = kDiscoveryAttemptBudget,
                           session_budget = kDiscoverySessionBudget,
                           list_budget = kDiscoveryListBudget;
  // With an override of 50 ms, the session wait and the lists share one span of 50 ms, because the
  // attempt above them has that limit too.
  if (const auto* override_budget = ctx.Value(kDiscoveryTimeoutKey))
    total = session_budget = list_budget = *override_budget;
  auto attempt = base::WithTimeout(ctx, total);
  ServerOutcome out;

  auto start = Clock::now();
  base::Result<lifecycle::SessionSample> sample = [&] {
    auto wait = base::WithTimeout(attempt.ctx, session_budget);
    auto got = provider.AcquireClientSession(wait.ctx);
    wait.cancel();
    return got;
  }();
  if (!sample || !sample->session) {
    base::Error err = sample ? lifecycle::kErrServerUnavailable : sample.error();
    logger.Warn("server unavailable during discovery", logging::String("server", alias),
                logging::Err(err), logging::Duration("duration", Clock::now() - start),
                logging::Duration("session_wait_budget", session_budget));
    attempt.cancel();
    return out;
  }
  out.sample = *sample;
  mcp::ClientSession& session = *sample->session;

  // One deadline covers all the lists together, including the waits for admission, which run under
  // this context as well.
  auto listing = base::WithTimeout(attempt.ctx, list_budget);
  const mcp::ServerCapabilities& caps = session.Initialize().capabilities;
  // A server with no capabilities text is asked for every list, not for none.
  bool all = caps.raw.empty();
  // The order is fixed: the loop below sets the record's flags by index, so moving or inserting a
  // step would mark the wrong list as done.
  struct Step {
    bool wanted;
    std::string_view label;
    mcp::ListKind kind;
    Items* into;
  } steps[] = {
      {all || caps.tools, "tools", mcp::kListTools, &out.result.tools},
      {all || caps.prompts, "prompts", mcp::kListPrompts, &out.result.prompts},
      {all || caps.resources, "resources", mcp::kListResources, &out.result.resources},
      {all || caps.resources, "resource templates", mcp::kListResourceTemplates,
       &out.result.resource_templates},
  };
  DiscoveryRecord passed;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.wanted) {
      auto items = underAdmission(
          listing.ctx, admit, alias, step.label,
          [&](const base::Context& c) { return ListPaged(c, session, step.kind); }, logger);
      if (!items) {
        listing.cancel();
        attempt.cancel();
        // Lists fetched before the failure are dropped, so no partial result gets out; the record
        // alone tells how far it came.
        out.result = {};
        out.record = passed;
        out.outcome = Outcome::kListingFailed;
        return out;
      }
      *step.into = std::move(*items);
      if (i == 0) DropTooDeepTools(*step.into, alias, logger);
    }
    // A step that was not wanted passes as well, so a server without prompts still gets
    // prompts_listed. Resources count only after index 3, once the templates are through. If the
    // prompts list fails, tools_listed is the one flag set.
    if (i == 0) passed.tools_listed = true;
    if (i == 1) passed.prompts_listed = true;
    if (i == 3) passed.resources_listed = true;
  }
  listing.cancel();
  attempt.cancel();
  passed.completed = true;
  out.record = passed;
  out.result.alias = std::string(alias);
  out.outcome = Outcome::kListed;
  return out;
}

}  // namespace

std::vector<DiscoveryResult> DiscoverCapabilities(const base::Context& ctx,
                                                  const std::vector<ServerEntry>& entries,
                                                  int limit, const admission::Admit& admit,
                                                  const SinkFactory& sinks,
                                                  const RecordCallback& on_record,
                                                  logging::Logger logger) {
  logger.Info("discovering capabilities", logging::Int("server_count", int64_t(entries.size())));
  auto start = Clock::now();
  std::mutex mu;
  std::vector<DiscoveryResult> kept;  // guarded by mu
  int64_t discarded = 0, failed = 0;  // guarded by mu
  {
    base::TaskGroup group(ctx);
    // A limit of 0 or below is passed on as -1, so the group is never given 0.
    group.SetLimit(limit > 0 ? limit : -1);
    for (const ServerEntry& entry : entries) {
      // `entry` is copied into the task; the other locals are captured by reference, which holds
      // because group.Wait() runs before they go out of scope. Every branch returns an empty
      // error, so a failed server is not reported to the group as a failure.
      group.Go([&, entry](const base::Context& task_ctx) -> base::Error {
        AttemptSink sink = sinks ? sinks(entry.alias) : AttemptSink{};
        // An entry without a provider counts as failed, but neither the `failed` hook nor the
        // record callback hears of it.
        if (!entry.querier) {
          std::lock_guard lock(mu);
          ++failed;
          return {};
        }
        ServerOutcome out = discoverServer(task_ctx, entry.alias, *entry.querier, admit, logger);
        if (out.outcome == Outcome::kListed) {
          // The store hook must see the result before it is moved into `kept`. Without a hook the
          // result is kept.
          bool keep = sink.store ? sink.store(out.result, out.sample) : true;
          if (on_record) on_record(entry.alias, out.record);
          std::lock_guard lock(mu);
          if (keep)
            kept.push_back(std::move(out.result));
          else
            ++discarded;
          return {};
        }
        {
          std::lock_guard lock(mu);
          ++failed;
        }
        // An unavailable server skips this hook and reports just its default record.
        if (out.outcome == Outcome::kListingFailed && sink.failed) sink.failed();
        if (on_record) on_record(entry.alias, out.record);
        return {};
      });
    }
    (void)group.Wait();
  }
  // The counters are read without the lock because the tasks have ended by now.
  logger.Info("capabilities discovered", logging::Int("server_count", int64_t(entries.size())),
              logging::Int("ok_count", int64_t(kept.size())),
              logging::Int("discarded_count", discarded), logging::Int("failed_count", failed),
              logging::Duration("duration", Clock::now() - start));
  return kept;
}

CapabilityVisibility EvalVisibility(const FilterFunc& filter, CapabilityType type,
                                    std::string_view name) {
  return filter ? filter(type, name) : CapabilityVisibility::kVisible;
}

ServerCapabilities SurfaceRecord(std::string_view alias, const DiscoveryResult& result) {
  ServerCapabilities record;
  record.tools = result.tools;
  record.prompts.reserve(result.prompts.size());
  // The loop variable is a copy, so the renaming leaves `result` with its downstream names; the
  // two loops below do the same.
  for (mcp::JsonObject prompt : result.prompts) {
    prompt.SetString("name", PrefixName(alias, prompt.GetString("name")));
    record.prompts.push_back(std::move(prompt));
  }
  record.resources.reserve(result.resources.size());
  for (mcp::JsonObject resource : result.resources) {
    resource.SetString("uri", PrefixURI(alias, resource.GetString("uri")));
    record.resources.push_back(std::move(resource));
  }
  record.resource_templates.reserve(result.resource_templates.size());
  for (mcp::JsonObject tmpl : result.resource_templates) {
    tmpl.SetString("uriTemplate", PrefixURI(alias, tmpl.GetString("uriTemplate")));
    record.resource_templates.push_back(std::move(tmpl));
  }
  return record;
}

}  // namespace qov::proxy
