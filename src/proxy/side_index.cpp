/*
 * Keeps per-alias listings in maps behind one mutex, with optimistic writes and readers that get
 * values, never references into the maps. A writer reads the alias's counter, does its slow work
 * unlocked, then hands the counter back to Commit, which stores record and provenance together or
 * refuses. Commit and Remove both move the counter and swap the change signal inside the lock,
 * then close the old signal outside it.
 */
#include "proxy/side_index.h"

#include <algorithm>
#include <utility>

#include "proxy/names.h"

namespace qov::proxy {

SideIndex::SideIndex() : changed_(std::make_shared<base::Signal>()) {}

std::shared_ptr<const base::Signal> SideIndex::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

uint64_t SideIndex::Generation(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = writes_.find(alias);
  return it == writes_.end() ? 0 : it->second;
}

// Call with mu_ held. Swapping in the same critical section as the map writes means that whoever
// picks up the new signal also reads the new data.
std::shared_ptr<base::Signal> SideIndex::renewSignalLocked() {
  return std::exchange(changed_, std::make_shared<base::Signal>());
}

base::Error SideIndex::Commit(std::string_view alias, uint64_t expected, ServerCapabilities record,
                              EntryProvenance provenance) {
  std::shared_ptr<base::Signal> changed;
  {
    std::lock_guard lock(mu_);
    auto it = writes_.find(alias);
    uint64_t current = it == writes_.end() ? 0 : it->second;
    // If two writers both read 4, the first commit makes it 5 and the second, still expecting 4,
    // stops here before any map or the signal is touched.
    if (current != expected) return kErrStaleCommit;
    std::string key(alias);
    entries_.insert_or_assign(key, std::move(record));
    provenance_.insert_or_assign(key, std::move(provenance));
    writes_[key] = current + 1;
    changed = renewSignalLocked();
  }
  // Closing runs the waiters' callbacks: never under the lock.
  changed->Close();
  return {};
}

std::optional<uint64_t> SideIndex::SessionGeneration(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = provenance_.find(alias);
  if (it == provenance_.end() || it->second.generation == 0) return std::nullopt;
  return it->second.generation;
}

void SideIndex::Remove(std::string_view alias) {
  std::shared_ptr<base::Signal> changed;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(alias); it != entries_.end()) entries_.erase(it);
    if (auto it = provenance_.find(alias); it != provenance_.end()) provenance_.erase(it);
    // The counter outlives the record. Were it erased, a writer that read 0 before the first
    // commit could still commit after the removal and bring the alias back.
    ++writes_[std::string(alias)];
    changed = renewSignalLocked();
  }
  changed->Close();
}

std::vector<std::string> SideIndex::Aliases() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [alias, _] : entries_) out.push_back(alias);
  return out;
}

std::optional<ToolLookup> SideIndex::LookupTool(std::string_view surface_name) const {
  // The candidates point into entries_, so the lock has to last until the matching tool has been
  // copied out.
  std::lock_guard lock(mu_);
  // Longest alias first, so an ambiguous name always resolves the same way.
  std::vector<const decltype(entries_)::value_type*> candidates;
  for (const auto& entry : entries_) {
    const std::string& alias = entry.first;
    // This length check keeps both substr positions below within the name.
    if (surface_name.size() < alias.size() + kNameSeparator.size()) continue;
    if (surface_name.substr(0, alias.size()) != alias) continue;
    if (surface_name.substr(alias.size(), kNameSeparator.size()) != kNameSeparator) continue;
    candidates.push_back(&entry);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  // A longer alias without the tool does not end the search: for "a___x", if "a_" lists no "x",
  // then "_x" is tried under "a".
  for (const auto* entry : candidates) {
    std::string_view rest = surface_name.substr(entry->first.size() + kNameSeparator.size());
    for (const mcp::JsonObject& tool : entry->second.tools) {
      if (tool.GetString("name") == rest) return ToolLookup{tool, entry->first};
    }
  }
  return std::nullopt;
}

std::optional<ServerCapabilities> SideIndex::LookupAlias(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(alias);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<ToolSnapshotEntry> SideIndex::SnapshotTools() const {
  std::lock_guard lock(mu_);
  std::vector<ToolSnapshotEntry> out;
  out.reserve(entries_.size());
  for (const auto& [alias, record] : entries_) {
    auto p = provenance_.find(alias);
    out.push_back({alias, record.tools, p == provenance_.end() ? "" : p->second.description});
  }
  return out;  // std::map keeps byte order
}

std::vector<ResourceSnapshotEntry> SideIndex::SnapshotResources() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceSnapshotEntry> out;
  out.reserve(entries_.size());
  for (const auto& [alias, record] : entries_)
    out.push_back({alias, record.resources, record.resource_templates});
  return out;
}

std::vector<RecordSnapshotEntry> SideIndex::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<RecordSnapshotEntry> out;
  out.reserve(entries_.size());
  for (const auto& [alias, record] : entries_) out.push_back({alias, record});
  return out;
}

}  // namespace qov::proxy
