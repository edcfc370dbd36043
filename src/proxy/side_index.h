// The side index: what every downstream server offers, as last listed.
//
// One shared object holds, per alias, the tools, prompts, resources and resource
// templates of that server's latest listing, with the session generation it came from.
// Writers are optimistic: they read the alias's write counter (`Generation`) before
// contacting the server and `Commit` only if nobody committed or removed the alias
// meanwhile, so a slow listing of an old session never overwrites a newer one.
//
// Readers that wait for changes take `Changed` first, then read, then wait on the
// signal: every commit or removal closes the current signal and installs a fresh one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "mcp/protocol.h"

namespace qov::proxy {

// One server's record. Tools keep their downstream names; prompts, resources and
// templates already carry their surface names and URIs. Lists keep the server's order.
struct ServerCapabilities {
  std::vector<mcp::JsonObject> tools;
  std::vector<mcp::JsonObject> prompts;
  std::vector<mcp::JsonObject> resources;
  std::vector<mcp::JsonObject> resource_templates;
};

struct EntryProvenance {
  uint64_t generation = 0;  // of the session sample listed; 0 means none
  std::string description;
};

struct ToolSnapshotEntry {
  std::string alias;
  std::vector<mcp::JsonObject> tools;
  std::string description;
};

struct ResourceSnapshotEntry {
  std::string alias;
  std::vector<mcp::JsonObject> resources;
  std::vector<mcp::JsonObject> resource_templates;
};

struct RecordSnapshotEntry {
  std::string alias;
  ServerCapabilities record;
};

struct ToolLookup {
  mcp::JsonObject tool;  // under its downstream name
  std::string alias;
};

// What a refused commit returns; compare by identity.
inline const base::Error kErrStaleCommit =
    base::Error::New("side index: alias generation changed since the query began");

class SideIndex {
 public:
  SideIndex();
  SideIndex(const SideIndex&) = delete;
  SideIndex& operator=(const SideIndex&) = delete;

  // The signal the next successful Commit or Remove of any alias closes.
  std::shared_ptr<const base::Signal> Changed() const;
  // The alias's write counter (0 when never written): the value to pass to Commit.
  uint64_t Generation(std::string_view alias) const;
  // Stores the record if the write counter still equals `expected`; else kErrStaleCommit
  // and nothing changes.
  base::Error Commit(std::string_view alias, uint64_t expected, ServerCapabilities record,
                     EntryProvenance provenance);
  // The provenance generation, when it is not 0.
  std::optional<uint64_t> SessionGeneration(std::string_view alias) const;
  // Deletes the record; the write counter still moves on (from 0 to 1 when never written).
  void Remove(std::string_view alias);
  // Aliases with a record, ascending by bytes.
  std::vector<std::string> Aliases() const;
  // The tool whose surface name is `surface_name`. Aliases are tried longest first, so
  // of two aliases that could both own a name ("a_" + "_x" and "a" + "__x"), the longer
  // one wins, every time.
  std::optional<ToolLookup> LookupTool(std::string_view surface_name) const;
  // A copy of the lists (the descriptors themselves are shared read-only text).
  std::optional<ServerCapabilities> LookupAlias(std::string_view alias) const;
  std::vector<ToolSnapshotEntry> SnapshotTools() const;
  std::vector<ResourceSnapshotEntry> SnapshotResources() const;
  // Every alias with its record, in alias order, all as of one moment.
  std::vector<RecordSnapshotEntry> Snapshot() const;

 private:
  // Installs a fresh change signal and returns the one to close once the lock is free.
  std::shared_ptr<base::Signal> renewSignalLocked();

  mutable std::mutex mu_;
  std::map<std::string, ServerCapabilities, std::less<>> entries_;  // guarded by mu_
  std::map<std::string, EntryProvenance, std::less<>> provenance_;  // guarded by mu_
  std::map<std::string, uint64_t, std::less<>> writes_;             // guarded by mu_
  std::shared_ptr<base::Signal> changed_;                           // guarded by mu_
};

}  // namespace qov::proxy
