/*
 * Registers on a surface's MCP server the capabilities that the side index holds for the
 * downstream servers. RegisterFromSharedIndex does so once, from a snapshot; the two registrars
 * keep it up to date through a shared core, whose Serve loop turns surface events, configuration
 * changes and a timer into reconciles. A reconcile registers an alias's current entry and then
 * removes what was registered last time but no longer belongs. One thread at a time does that work
 * while others only queue aliases. Resource updates go another way, sent to the subscribed
 * sessions by background tasks that Serve waits for, up to a limit, before it returns.
 */
#include "proxy/registrar.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/json.h"
#include "base/task_group.h"
#include "lifecycle/reconciler.h"
#include "logging/logger.h"
#include "proxy/names.h"

namespace qov::proxy {
namespace {

// Both paths go through orNoopAdmit, so a missing factory and an empty admit returned by the
// factory are treated alike.
admission::Admit surfaceAdmit(const AdmitFor& admit_for, lifecycle::Surface surface) {
  if (!admit_for) return orNoopAdmit({});
  return orNoopAdmit(admit_for(surface));
}

logging::Logger loggerOf(const SurfaceDeps& deps) {
  return deps.logger ? *deps.logger : logging::Default();
}

// `keys` copied from `from` in that order, when present.
void copyMembers(const mcp::JsonObject& from, mcp::JsonObject& to,
                 std::initializer_list<std::string_view> keys) {
  // Values are passed on as raw JSON, so a nested "inputSchema" arrives as the downstream wrote
  // it. An absent key is left out rather than set to null.
  for (std::string_view key : keys) {
    if (auto value = from.Get(key)) to.Set(key, base::json::RawJson(*value));
  }
}

// The downstream prompt name: what follows the first "__" of the surface name.
std::string downstreamPromptName(const std::string& surface_name) {
  // "pg__review" gives "review"; a name that cannot be split is used whole.
  auto split = UnprefixName(surface_name);
  return split ? split->name : surface_name;
}

// Each registers one side-index record on `server` and returns the name (URI, URI
// template) it registered under, or nullopt when the server refused the definition.
std::optional<std::string> addTool(mcp::Server& server, const HandlerDeps& deps,
                                   const mcp::JsonObject& tool, const std::string& name,
                                   const logging::Logger& logger) {
  // Tools are indexed under their downstream name, so two names are in play: clients see the
  // prefixed `name`, while the handler is given the original one to call the downstream with.
  mcp::JsonObject def;
  def.SetString("name", name);
  copyMembers(tool, def, {"description", "inputSchema", "annotations"});
  if (base::Error err =
          server.AddTool(std::move(def), NewToolHandler(deps, tool.GetString("name")))) {
    // A refused definition is logged and left out, and the caller goes on with the next one. Its
    // name does not reach the registered set either, so an earlier registration under that name is
    // later removed as stale.
    logger.Warn("downstream tool not registered", logging::String("server", deps.alias),
                logging::String("tool", name), logging::Err(err));
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> addPrompt(mcp::Server& server, const HandlerDeps& deps,
                                     const mcp::JsonObject& prompt, const logging::Logger& logger) {
  // Prompts, unlike tools, are indexed with the prefix already on. The name is registered as it
  // stands and only the handler gets the stripped one.
  std::string name = prompt.GetString("name");
  mcp::JsonObject def;
  def.SetString("name", name);
  copyMembers(prompt, def, {"description", "arguments"});
  if (base::Error err =
          server.AddPrompt(std::move(def), NewPromptHandler(deps, downstreamPromptName(name)))) {
    logger.Warn("downstream prompt not registered", logging::String("server", deps.alias),
                logging::String("prompt", name), logging::Err(err));
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> addResource(mcp::Server& server, const HandlerDeps& deps,
                                       const mcp::JsonObject& resource,
                                       const logging::Logger& logger) {
  std::string uri = resource.GetString("uri");
  mcp::JsonObject def;
  // The URI is registered exactly as the record has it, so the record must already hold the form
  // that clients use. Nothing here adds a prefix.
  copyMembers(resource, def, {"uri", "name", "description", "mimeType"});
  if (base::Error err = server.AddResource(std::move(def), NewResourceHandler(deps))) {
    logger.Warn("downstream resource not registered", logging::String("server", deps.alias),
                logging::String("uri", uri), logging::Err(err));
    return std::nullopt;
  }
  return uri;
}

std::optional<std::string> addTemplate(mcp::Server& server, const HandlerDeps& deps,
                                       const mcp::JsonObject& tmpl, const logging::Logger& logger) {
  // Returned as the key for later removal, so it has to be the very string that was registered.
  std::string uri_template = tmpl.GetString("uriTemplate");
  mcp::JsonObject def;
  copyMembers(tmpl, def, {"uriTemplate", "name", "description", "mimeType"});
  if (base::Error err =
          server.AddResourceTemplate(std::move(def), NewResourceTemplateHandler(deps))) {
    logger.Warn("downstream resource template not registered",
                logging::String("server", deps.alias), logging::String("uriTemplate", uri_template),
                logging::Err(err));
    return std::nullopt;
  }
  return uri_template;
}

// Used in log and fatal messages only; whatever is not stdio reads as "dashboard".
std::string_view surfaceName(lifecycle::Surface surface) {
  return surface == lifecycle::Surface::kStdio ? "stdio" : "dashboard";
}

}  // namespace

// Adds only: it removes nothing and keeps no record of the names it registered. Without a server
// it does nothing.
void RegisterFromSharedIndex(const SideIndex& index, const RegistrationDeps& deps,
                             const SessionProviderQuerier& querier) {
  if (!deps.server) return;
  mcp::Server& server = *deps.server;
  const admission::Admit admit = surfaceAdmit(deps.admit_for, deps.surface.surface);
  const logging::Logger logger = loggerOf(deps.surface);
  // Applies to tools alone; prompts, resources and templates are registered on either surface.
  const bool lists_tools = surfaceListsToolDescriptors(deps.surface.surface);
  // Registering announces list changes to the clients, and the filter is the caller's:
  // neither runs under the index's lock, so a client slow to read holds up no lookup.
  // The clients hear of the whole registration once per list.
  mcp::Server::AnnounceBatch batch(server);
  for (const auto& [alias, record] : index.Snapshot()) {
    auto provider = querier.GetSessionProvider(alias);
    // Without a session provider the handlers would have nothing to call, so the whole alias is
    // passed over.
    if (!provider) continue;
    const HandlerDeps handler_deps{deps.surface, admit, provider, alias};
    if (lists_tools) {
      for (const auto& tool : record.tools) {
        std::string name = PrefixName(alias, tool.GetString("name"));
        // The filter is asked about the prefixed name, the one clients see, not the downstream's
        // own.
        if (EvalVisibility(deps.filter, CapabilityType::kTool, name) ==
            CapabilityVisibility::kVisible)
          (void)addTool(server, handler_deps, tool, name, logger);
      }
    }
    for (const auto& prompt : record.prompts) (void)addPrompt(server, handler_deps, prompt, logger);
    for (const auto& resource : record.resources)
      (void)addResource(server, handler_deps, resource, logger);
    for (const auto& tmpl : record.resource_templates)
      (void)addTemplate(server, handler_deps, tmpl, logger);
  }
}

// The body both registrars share.
class RegistrarCore {
 public:
  // Members are initialised in the order they are declared, and deps_ comes first. That is why
  // admit_ and logger_ read deps_ and not the parameter, which has been moved from by then.
  RegistrarCore(RegistrarDeps deps, FilterFunc filter,
                std::shared_ptr<lifecycle::ConfigProvider> config, lifecycle::Surface surface)
      : deps_(std::move(deps)),
        filter_(std::move(filter)),
        config_(std::move(config)),
        admit_(surfaceAdmit(deps_.admit_for, surface)),
        logger_(loggerOf(deps_.surface)),
        surface_name_(surfaceName(surface)) {
    // Wiring mistakes end the process at construction instead of showing up later as a surface
    // that stays empty. The server and the querier are not checked, because both may be null and
    // each use allows for that.
    if (deps_.surface.surface != surface)
      base::Fatal(
          fmt::format("proxy: the {} registrar was built for another surface", surface_name_));
    if (!deps_.subscriber_ch)
      base::Fatal(
          fmt::format("proxy: the {} registrar was built without its channel", surface_name_));
    if (!deps_.side_index)
      base::Fatal(
          fmt::format("proxy: the {} registrar was built without a side index", surface_name_));
  }

  base::Error Serve(const base::Context& ctx);

  // May be called from any thread, also while Serve is running; the queue in reconcile() sorts out
  // who does the work.
  void Reconcile(std::string_view alias) { reconcile({std::string(alias)}); }

 private:
  // What the server accepted for one alias, by the name, URI or template it was registered under.
  // Refused definitions are not in it.
  struct RegisteredSet {
    std::set<std::string> tools, prompts, resources, resource_templates;
  };

  // Null when there is no querier or it knows no session for the alias. The reconcile steps take
  // that as "nothing to serve this with".
  std::shared_ptr<lifecycle::SessionProvider> providerFor(const std::string& alias) const {
    return deps_.querier ? deps_.querier->GetSessionProvider(alias) : nullptr;
  }
  // Looks the provider up on every call, so handlers registered by a later reconcile get the
  // provider current at that time.
  HandlerDeps handlerDeps(const std::string& alias) const {
    return {deps_.surface, admit_, providerFor(alias), alias};
  }

  // Queues `aliases` and, unless another thread is reconciling, reconciles until nothing
  // is queued. Registering announces list changes to the clients, so no lock is held
  // while it runs.
  void reconcile(std::vector<std::string> aliases);
  // What follows runs only on the thread that is reconciling.
  void reconcileOne(const std::string& alias, const FilterFunc& filter);
  void reconcileTools(const std::string& alias, const ServerCapabilities& entry, RegisteredSet& set,
                      const FilterFunc& filter);
  void reconcilePrompts(const std::string& alias, const ServerCapabilities& entry,
                        RegisteredSet& set);
  void reconcileResources(const std::string& alias, const ServerCapabilities& entry,
                          RegisteredSet& set);
  void reconcileResourceTemplates(const std::string& alias, const ServerCapabilities& entry,
                                  RegisteredSet& set);
  void removeStaleEntries(const std::string& alias, const RegisteredSet& now);
  void removeAllForAlias(const std::string& alias);
  void removeSet(const RegisteredSet& gone);
  void reEvaluateFilter();
  void handle(const base::Context& ctx, const SurfaceEvent& event);
  void forwardResourceUpdated(const base::Context& ctx, const std::string& alias,
                              const std::string& uri);
  void awaitForwards();

  const RegistrarDeps deps_;
  const FilterFunc filter_;
  const std::shared_ptr<lifecycle::ConfigProvider> config_;
  const admission::Admit admit_;
  const logging::Logger logger_;
  const std::string_view surface_name_;

  std::mutex mu_;
  std::deque<std::string> pending_;  // guarded by mu_; aliases to reconcile, each once
  bool reconciling_ = false;         // guarded by mu_; a thread is working off pending_
  // Created at the first reconcile; used only by the thread that is reconciling.
  std::optional<std::map<std::string, RegisteredSet, std::less<>>> registered_;

  std::mutex forwards_mu_;
  std::condition_variable forwards_done_;  // with forwards_mu_
  int forwards_ = 0;                       // guarded by forwards_mu_
  // Last: destroyed first, joining the forwards still running before what they use goes.
  base::TaskGroup tasks_{base::Context::Background()};
};

void RegistrarCore::reconcile(std::vector<std::string> aliases) {
  {
    std::lock_guard lock(mu_);
    // An alias already waiting is not queued twice, since its entry is read only when its turn
    // comes. One being worked on has left the queue, so it is queued again and reconciled once
    // more with the newer entry.
    for (std::string& alias : aliases)
      if (std::find(pending_.begin(), pending_.end(), alias) == pending_.end())
        pending_.push_back(std::move(alias));
    if (reconciling_) return;  // that thread takes them up next
    reconciling_ = true;
  }
  // What the queued aliases change reaches the clients once per list, after all of them.
  // The announcing is still this thread's turn: callers meanwhile queue and go, and what
  // they queued is taken up after it.
  std::optional<mcp::Server::AnnounceBatch> batch;
  // With "a" and "b" queued, two turns reconcile them, a third finds the queue empty and
  // announces, and a fourth finds the batch gone as well and leaves. An alias queued during the
  // announcement is picked up by that fourth turn, which opens a new batch.
  for (;;) {
    std::string alias;
    bool announce = false;
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) {
        alias = std::move(pending_.front());
        pending_.pop_front();
      } else if (batch) {
        announce = true;
      } else {
        // Cleared under the same lock that found the queue empty. Were the lock released in
        // between, another caller could queue an alias, see the flag still set and go, leaving the
        // alias with no thread to take it up.
        reconciling_ = false;
        return;
      }
    }
    if (announce) {
      // Ending the batch is what announces. It happens outside mu_, so callers are not held up by
      // a slow client.
      batch.reset();
      continue;
    }
    // Without a server there is no batch, and the loop ends as soon as the queue is empty.
    if (!batch && deps_.server) batch.emplace(*deps_.server);
    reconcileOne(alias, filter_);
  }
}

void RegistrarCore::reconcileOne(const std::string& alias, const FilterFunc& filter) {
  auto entry = deps_.side_index->LookupAlias(alias);
  // The alias has left the index, so everything this registrar put up for it comes down.
  if (!entry) {
    removeAllForAlias(alias);
    return;
  }
  if (!registered_) registered_.emplace();
  RegisteredSet now;
  reconcileTools(alias, *entry, now, filter);
  reconcilePrompts(alias, *entry, now);
  reconcileResources(alias, *entry, now);
  reconcileResourceTemplates(alias, *entry, now);
  // Runs after registering, so a name that stays is not taken down in between, and before the
  // assignment below, because it compares with the set stored last time. With {a, b} before and
  // {b, c} now, only a is removed.
  removeStaleEntries(alias, now);
  (*registered_)[alias] = std::move(now);
}

void RegistrarCore::reconcileTools(const std::string& alias, const ServerCapabilities& entry,
                                   RegisteredSet& set, const FilterFunc& filter) {
  if (!surfaceListsToolDescriptors(deps_.surface.surface)) return;
  const HandlerDeps deps = handlerDeps(alias);
  for (const auto& tool : entry.tools) {
    std::string name = PrefixName(alias, tool.GetString("name"));
    if (EvalVisibility(filter, CapabilityType::kTool, name) == CapabilityVisibility::kHidden) {
      // Removed by name whether or not registered_ lists it, and before the provider is looked at,
      // so a hidden tool goes even while its server has no session.
      if (deps_.server) deps_.server->RemoveTools({name});
      continue;
    }
    // With no session nothing enters `set`, and removeStaleEntries then takes down the tools
    // registered earlier.
    if (!deps.provider || !deps_.server) continue;
    if (auto added = addTool(*deps_.server, deps, tool, name, logger_))
      set.tools.insert(std::move(*added));
  }
}

void RegistrarCore::reconcilePrompts(const std::string& alias, const ServerCapabilities& entry,
                                     RegisteredSet& set) {
  // An empty list may return early: `set` stays empty, so prompts from an earlier reconcile are
  // still removed as stale.
  if (entry.prompts.empty() || !deps_.server) return;
  const HandlerDeps deps = handlerDeps(alias);
  for (const auto& prompt : entry.prompts) {
    if (!deps.provider) {
      // Without a session the indexed prompts are withdrawn and not recorded; the next reconcile
      // that finds a provider registers them again.
      deps_.server->RemovePrompts({prompt.GetString("name")});
    } else if (auto added = addPrompt(*deps_.server, deps, prompt, logger_)) {
      set.prompts.insert(std::move(*added));
    }
  }
}

void RegistrarCore::reconcileResources(const std::string& alias, const ServerCapabilities& entry,
                                       RegisteredSet& set) {
  if (entry.resources.empty() || !deps_.server) return;
  const HandlerDeps deps = handlerDeps(alias);
  for (const auto& resource : entry.resources) {
    // Follows the rule for prompts: withdrawn while there is no session, otherwise registered and
    // recorded. The filter is not consulted.
    if (!deps.provider) {
      deps_.server->RemoveResources({resource.GetString("uri")});
    } else if (auto added = addResource(*deps_.server, deps, resource, logger_)) {
      set.resources.insert(std::move(*added));
    }
  }
}

void RegistrarCore::reconcileResourceTemplates(const std::string& alias,
                                               const ServerCapabilities& entry,
                                               RegisteredSet& set) {
  if (entry.resource_templates.empty() || !deps_.server) return;
  const HandlerDeps deps = handlerDeps(alias);
  for (const auto& tmpl : entry.resource_templates) {
    // As for resources, but keyed by the template string, which is also what a later removal has
    // to name.
    if (!deps.provider) {
      deps_.server->RemoveResourceTemplates({tmpl.GetString("uriTemplate")});
    } else if (auto added = addTemplate(*deps_.server, deps, tmpl, logger_)) {
      set.resource_templates.insert(std::move(*added));
    }
  }
}

void RegistrarCore::removeSet(const RegisteredSet& gone) {
  if (!deps_.server) return;
  // The sets become vectors for the server's calls; a kind with nothing to remove gets no call at
  // all.
  auto list = [](const std::set<std::string>& s) {
    return std::vector<std::string>(s.begin(), s.end());
  };
  if (!gone.tools.empty()) deps_.server->RemoveTools(list(gone.tools));
  if (!gone.prompts.empty()) deps_.server->RemovePrompts(list(gone.prompts));
  if (!gone.resources.empty()) deps_.server->RemoveResources(list(gone.resources));
  if (!gone.resource_templates.empty())
    deps_.server->RemoveResourceTemplates(list(gone.resource_templates));
}

void RegistrarCore::removeStaleEntries(const std::string& alias, const RegisteredSet& now) {
  // Needs registered_ to exist, which reconcileOne sees to first. An alias seen for the first time
  // has no earlier set, hence nothing stale.
  auto it = registered_->find(alias);
  if (it == registered_->end()) return;
  auto minus = [](const std::set<std::string>& before, const std::set<std::string>& after) {
    std::set<std::string> out;
    for (const auto& name : before)
      if (!after.contains(name)) out.insert(name);
    return out;
  };
  const RegisteredSet& before = it->second;
  removeSet({minus(before.tools, now.tools), minus(before.prompts, now.prompts),
             minus(before.resources, now.resources),
             minus(before.resource_templates, now.resource_templates)});
}

void RegistrarCore::removeAllForAlias(const std::string& alias) {
  // Unlike removeStaleEntries, this can run before the first registration, when registered_ has
  // not been created yet.
  if (!registered_) return;
  auto it = registered_->find(alias);
  if (it == registered_->end()) return;
  // The set lives inside the map node, so it must be used before the erase.
  removeSet(it->second);
  registered_->erase(it);
}

void RegistrarCore::reEvaluateFilter() {
  // The filter governs tools only, and only the dashboard lists tools.
  if (deps_.surface.surface != lifecycle::Surface::kDashboard) return;
  // The filter object stays the same but its answers may change, so every alias in the index is
  // reconciled again, and tools appear or go accordingly.
  reconcile(deps_.side_index->Aliases());
}

void RegistrarCore::handle(const base::Context& ctx, const SurfaceEvent& event) {
  // Each case returns and there is no default, so the fatal error below is reached only by a
  // variant that has no case here.
  switch (event.variant) {
    case SurfaceEventVariant::kCapabilitiesChanged:
      Reconcile(event.alias);
      return;
    case SurfaceEventVariant::kResourceUpdated:
      forwardResourceUpdated(ctx, event.alias, event.uri);
      return;
  }
  base::Fatal(fmt::format("proxy: unhandled SurfaceEventVariant({}) on the {} surface",
                          static_cast<int>(event.variant), surface_name_));
}

void RegistrarCore::forwardResourceUpdated(const base::Context& ctx, const std::string& alias,
                                           const std::string& uri) {
  if (!deps_.server) return;
  {
    std::lock_guard lock(forwards_mu_);
    // Counted before the task is started, so awaitForwards cannot see zero while a forward is on
    // its way.
    ++forwards_;
  }
  // Sending happens in a task so that a slow client does not hold up the event loop. The alias and
  // URI are copied, because the event they come from is gone once Serve moves on.
  tasks_.Go([this, ctx, server = deps_.server, alias, uri](const base::Context&) {
    const std::string prefixed = PrefixURI(alias, uri);
    base::json::Writer params;
    params.BeginObject().Member("uri", prefixed).EndObject();
    for (const auto& session : server->Sessions()) {
      // Compared in prefixed form, the same form the notification carries.
      if (!session->Subscribed(prefixed)) continue;
      if (base::Error err =
              session->Notify(ctx, "notifications/resources/updated", params.Text())) {
        // A failed session is only logged; the remaining ones are still notified, and the task
        // itself reports success.
        logger_.Warn("forward resource update failed", logging::String("server", alias),
                     logging::String("uri", uri), logging::String("surface", surface_name_),
                     logging::Err(err));
      }
    }
    {
      // Lowered under the mutex the waiter checks with, so the last forward cannot finish
      // unnoticed between its check and its sleep.
      std::lock_guard lock(forwards_mu_);
      --forwards_;
    }
    forwards_done_.notify_all();
    return base::Error{};
  });
}

void RegistrarCore::awaitForwards() {
  std::unique_lock lock(forwards_mu_);
  // Returns at once when no forward is running. After the timeout only a warning is logged, and
  // forwards still running are joined when the core is destroyed.
  if (forwards_done_.wait_for(lock, kForwardDrainTimeout, [&] { return forwards_ == 0; })) return;
  logger_.Warn("resource-update fan-out did not finish before shutdown",
               logging::String("surface", surface_name_),
               logging::Duration("timeout", std::chrono::nanoseconds(kForwardDrainTimeout)));
}

base::Error RegistrarCore::Serve(const base::Context& ctx) {
  // Each pass is one round: subscribe, handle events until the round ends, clean up, then
  // re-evaluate the filter. The subscription is made anew every time, as a closed signal cannot
  // report a second change.
  for (;;) {
    config::ConfigService::Subscription sub;
    if (config_) sub = config_->On(ctx);
    // Ends at the timer, at the configuration change, or with `ctx`.
    base::CancelableContext round = base::WithTimeout(ctx, kFilterReevaluationInterval);
    base::DoneCallback on_change;
    // Cancelling the round is what wakes a Receive that is blocked below. Without a configuration
    // provider there is no signal, and only the timer or `ctx` ends the round.
    if (sub.signal) on_change = sub.signal->OnClosed([end = round.cancel] { end(); });
    for (;;) {
      auto event = deps_.subscriber_ch->Receive(round.ctx);
      if (event) {
        // Gets `ctx` and not round.ctx: a resource update sent in the background must not be cut
        // off when the round ends.
        handle(ctx, *event);
        continue;
      }
      // A closed channel brings no more events; the timer and configuration still do.
      if (base::Is(event.error(), base::kErrChannelClosed)) round.ctx.Wait();
      break;
    }
    on_change.Stop();
    round.cancel();
    if (sub.cancel) sub.cancel();
    // The round also ends when `ctx` does, so this is checked before re-evaluating: at shutdown
    // the running forwards are awaited and no new reconcile is started.
    if (ctx.Done()) {
      awaitForwards();
      return ctx.Err();
    }
    reEvaluateFilter();
  }
}

// The two public registrars differ only in the surface they pass. The core compares it with the
// one in `deps` and ends the process if they disagree.
StdioRegistrar::StdioRegistrar(RegistrarDeps deps, FilterFunc filter,
                               std::shared_ptr<lifecycle::ConfigProvider> config)
    : core_(std::make_unique<RegistrarCore>(std::move(deps), std::move(filter), std::move(config),
                                            lifecycle::Surface::kStdio)) {}
// Defined here, where RegistrarCore is a complete type, as the unique_ptr needs in order to delete
// it.
StdioRegistrar::~StdioRegistrar() = default;
base::Error StdioRegistrar::Serve(const base::Context& ctx) { return core_->Serve(ctx); }
// If another thread is reconciling, this only queues the alias and returns, so the handlers may
// not be in place yet when the call comes back.
void StdioRegistrar::ReconcileHandlers(std::string_view alias) { core_->Reconcile(alias); }

// The only surface whose rounds end in a re-evaluation with effect, as reEvaluateFilter returns at
// once on any other.
DashboardRegistrar::DashboardRegistrar(RegistrarDeps deps, FilterFunc filter,
                                       std::shared_ptr<lifecycle::ConfigProvider> config)
    : core_(std::make_unique<RegistrarCore>(std::move(deps), std::move(filter), std::move(config),
                                            lifecycle::Surface::kDashboard)) {}
DashboardRegistrar::~DashboardRegistrar() = default;
base::Error DashboardRegistrar::Serve(const base::Context& ctx) { return core_->Serve(ctx); }
// Shares one queue with the events that Serve handles, so a direct call and an event for the same
// waiting alias lead to a single reconcile.
void DashboardRegistrar::ReconcileHandlers(std::string_view alias) { core_->Reconcile(alias); }

}  // namespace qov::proxy
