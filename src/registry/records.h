// The records of the server catalog: what an MCP registry lists, what a `server.json`
// describes and what a registry cache file holds.
//
// The shapes are a subset of the published registry format; keys outside them are
// ignored when a registry answer or a `server.json` is read (and so are not kept), while
// the cache reader refuses them. Two members are kept as raw JSON text, byte for byte as
// received, because the catalog never owns their content: the server's own `_meta`
// (publisher metadata) and the registry's `_meta` of a listed version. Both are decoded
// on demand by the few readers that need a member of them.
//
// An empty text, false, zero, an empty list or an empty map is "unset": such fields are
// left out when a record is written, and a missing key (or JSON null) reads as unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::registry {

// What a listing caller asks for. Not JSON.
struct ListOptions {
  std::string updated_since;  // only servers updated since this moment; empty: everything
  std::string search;         // a search term; empty for none
  int64_t limit = 0;          // page size; 0 or less for none

  bool operator==(const ListOptions&) const = default;
};

// One user-supplied value.
struct VariableInput {
  std::string description;
  bool is_required = false;
  std::string format;  // "string", "number", "boolean", "filepath", ...
  std::string value;   // fixed value or template set by the publisher; may hold {name}
  bool is_secret = false;
  std::string default_;  // JSON key "default"
  std::string placeholder;
  std::vector<std::string> choices;

  bool operator==(const VariableInput&) const = default;
};

using VariableMap = std::map<std::string, VariableInput>;

// A named value with the placeholders of its `value`: an environment variable or a
// header.
struct KeyValueInput : VariableInput {
  std::string name;
  VariableMap variables;

  bool operator==(const KeyValueInput&) const = default;
};
using EnvironmentVariable = KeyValueInput;
using RemoteHeader = KeyValueInput;

struct Argument : VariableInput {
  VariableMap variables;
  std::string type;  // "positional" or "named"
  std::string name;  // the flag of a named argument ("--port")
  std::string value_hint;
  bool is_repeated = false;

  bool operator==(const Argument&) const = default;
};

struct PackageTransport {
  std::string type;  // "stdio", "streamable-http" or "sse"
  std::string url;
  std::vector<RemoteHeader> headers;

  bool operator==(const PackageTransport&) const = default;
};

struct Package {
  std::string registry_type;  // "npm", "pypi", "nuget", "oci", or another ecosystem
  std::string identifier;
  std::string version;
  std::string registry_base_url;
  std::string runtime_hint;  // "npx", "uvx", "dnx" or empty
  std::optional<PackageTransport> transport;
  std::vector<Argument> package_arguments;
  std::vector<Argument> runtime_arguments;
  std::vector<EnvironmentVariable> environment_variables;
  std::string file_sha256;

  bool operator==(const Package&) const = default;
};

struct Remote {
  std::string type;  // "streamable-http" or "sse"
  std::string url;   // may hold {name} placeholders of `variables`
  std::vector<RemoteHeader> headers;
  VariableMap variables;

  bool operator==(const Remote&) const = default;
};

// The server description (`server.json`).
struct ServerJSON {
  std::string name;     // reverse-DNS namespace, "/", server name: the catalog's source name
  std::string version;  // read as a semantic version
  std::string title;
  std::string description;
  std::vector<Package> packages;
  std::vector<Remote> remotes;
  std::string meta;  // raw JSON text of "_meta" as received; empty when absent

  bool operator==(const ServerJSON&) const = default;
};

// One version of one server as a registry lists it.
struct ServerResponse {
  ServerJSON server;
  // Raw JSON text of the registry's "_meta" object as received; empty when absent or
  // null (written as null).
  std::string meta;

  bool operator==(const ServerResponse&) const = default;
};

struct ListMetadata {
  std::string next_cursor;  // empty on the last page
  int64_t count = 0;        // as the registry reports it; read and not used

  bool operator==(const ListMetadata&) const = default;
};

// One page of a registry's server list.
struct ListResponse {
  std::vector<ServerResponse> servers;
  ListMetadata metadata;

  bool operator==(const ListResponse&) const = default;
};

// The registry's own facts about one listed version, stored in the record's `_meta`
// under kOfficialMetaKey.
struct OfficialRegistryMeta {
  std::string status;  // "active", "deprecated", "deleted" or empty
  std::string published_at;
  std::string updated_at;
  bool is_latest = false;

  bool operator==(const OfficialRegistryMeta&) const = default;
};

inline constexpr std::string_view kOfficialMetaKey = "io.modelcontextprotocol.registry/official";

// The on-disk cache of one registry.
struct CacheFile {
  std::chrono::system_clock::time_point fetched_at;  // when the fetch finished
  std::string updated_since;  // cursor of the next incremental listing; empty: everything
  std::vector<ServerResponse> servers;

  bool operator==(const CacheFile&) const = default;
};

// The official metadata of a record; empty texts and false when the member is absent or
// does not decode as that object.
OfficialRegistryMeta OfficialMeta(const ServerResponse& record);
// A registry `_meta` holding only the official member, as raw JSON text.
std::string NewOfficialMeta(std::string_view status, std::string_view published_at,
                            std::string_view updated_at, bool is_latest);
// Replaces the record's whole `_meta` with NewOfficialMeta of the arguments.
void SetOfficialMeta(ServerResponse& record, std::string_view status, std::string_view published_at,
                     std::string_view updated_at, bool is_latest);

// A registry's list page; unknown keys are ignored, a value of the wrong JSON type for a
// known key fails, and so does anything after the value.
base::Result<ListResponse> ParseListResponse(std::string_view text);
// One `server.json`, read like ParseListResponse.
base::Result<ServerJSON> ParseServerJSON(std::string_view text);

// A cache file's text; every key the record model lacks is refused, at every level
// except inside the `_meta` members. Trailing text after the object gives
// "registry: unexpected trailing data after cache object".
base::Result<CacheFile> DecodeCacheFileStrict(std::string_view text);
// The compact JSON text of a cache file: "fetched_at", "updated_since", "servers".
base::Result<std::string> EncodeCacheFile(const CacheFile& file);

// The JSON text of one record, keys in the order of the record model.
std::string EncodeServerJSON(const ServerJSON& server);
std::string EncodeServerResponse(const ServerResponse& record);

}  // namespace qov::registry
