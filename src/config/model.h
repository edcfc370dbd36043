// The configuration record: what one layer file holds and what the merged snapshot is.
//
// The same types serve a single layer file (read by Parse) and the merge of the
// built-in configuration with the global, project and local layers (LoadAndMerge). The
// merge needs to tell "not written" from "written empty", so presence is explicit:
//   - `std::optional` scalars (a config `version`, a server's `enabled`, analytics
//     `enabled`, an input's `value`) are absent until a file sets them;
//   - every other text counts as unset when it is empty;
//   - lists and tables are `std::optional`: an empty array or table in a file is present;
//   - the records `runtime`, `analytics`, `remote` and `tools` are optional records.
// Fields that have no TOML key (filled when a server is resolved for launch) are plain
// containers and are never read from or written to a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qov::config {

// A configuration layer, in merge order: a later layer wins. The built-in configuration
// sits below kGlobal and counts as global wherever a layer is asked for.
enum class Layer : int { kGlobal = 0, kProject = 1, kLocal = 2 };

// "global", "project" or "local". Any other value is a programming error: the process
// stops with "unhandled Layer(N)".
std::string_view String(Layer layer);

// A TOML value of any type, kept for tables whose values the catalog interprets later
// (the `variables` of an input or of `remote`). Only the member matching `type` is used.
struct Value {
  enum class Type { kString, kInteger, kFloat, kBoolean, kDate, kTime, kDateTime, kArray, kTable };

  Type type = Type::kString;
  std::string text;  // kString; for kDate, kTime and kDateTime their TOML form
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<Value> array;
  std::map<std::string, Value> table;

  static Value String(std::string s);
  static Value Integer(int64_t i);
  static Value Float(double d);
  static Value Boolean(bool b);
  // A date (1979-05-27), time (07:32:00) or date-time in its TOML form.
  static Value Temporal(Type type, std::string toml_form);
  static Value Array(std::vector<Value> items);
  static Value Table(std::map<std::string, Value> entries);

  bool operator==(const Value&) const = default;
};

using ValueTable = std::map<std::string, Value>;
using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// The text of a TOML value where a text is needed: "true"/"false", decimal integers,
// floats in their shortest form (exponent form below 1e-4 and from 1e6: "1e+06"),
// texts unchanged, and a generic rendering of arrays ("[a b]"), tables ("map[k:v]")
// and dates and times (their TOML form).
std::string CoerceToString(const Value& value);

inline constexpr std::string_view kRegistryTypeMcp = "mcp-registry";
inline constexpr std::string_view kRegistryTypeDevcatalog = "devcatalog";
inline constexpr std::string_view kTransportSse = "sse";
inline constexpr std::string_view kTransportStreamableHttp = "streamable-http";
inline constexpr std::string_view kToolsEnabled = "enabled";
inline constexpr std::string_view kToolsDisabled = "disabled";

// One element of `registries`.
struct Registry {
  std::string url;   // the registry's base URL
  std::string type;  // kRegistryTypeMcp or kRegistryTypeDevcatalog; empty means kRegistryTypeMcp

  bool operator==(const Registry&) const = default;
};

struct Runtime {
  // Accepted and merged; the launcher picks the container command itself.
  std::string container;

  bool operator==(const Runtime&) const = default;
};

struct Analytics {
  std::optional<bool> enabled;  // absent means telemetry export is on

  bool operator==(const Analytics&) const = default;
};

// servers.<alias>.inputs.<name>
struct InputConfig {
  std::optional<std::string> value;     // for inputs the catalog does not template
  std::optional<ValueTable> variables;  // the template variables of a templated input

  bool operator==(const InputConfig&) const = default;
};

// servers.<alias>.remote
struct RemoteConfig {
  std::optional<ValueTable> variables;  // for the URL and header templates of a catalog remote

  bool operator==(const RemoteConfig&) const = default;
};

// servers.<alias>.tools: a name in `enabled` is shown, else one in `disabled` is hidden,
// else `default_` ("disabled" hides, anything else shows) decides. Names are the
// server's own, without the alias prefix.
struct Tools {
  std::string default_;  // TOML key `default` (a C++ keyword)
  std::optional<TextList> enabled;
  std::optional<TextList> disabled;

  bool operator==(const Tools&) const = default;
};

// --- references to secret values; they are resolved by the secrets module ---

// One of the six kinds below; kept as text because paths also arrive from requests,
// where an unknown kind must be representable to be refused.
using SecretKind = std::string;
inline constexpr std::string_view kSecretKindSecret = "secret";
inline constexpr std::string_view kSecretKindInput = "input";
inline constexpr std::string_view kSecretKindHeader = "header";
inline constexpr std::string_view kSecretKindInputVariable = "input.variable";
inline constexpr std::string_view kSecretKindHeaderVariable = "header.variable";
inline constexpr std::string_view kSecretKindRemoteVariable = "remote.variable";

// Names one secret value of a server; which fields matter depends on the kind.
struct SecretPath {
  SecretKind kind;
  std::string input;
  std::string header;
  std::string variable;
  std::string name;

  bool operator==(const SecretPath&) const = default;
};

// A secret a server declares.
struct SecretSlot {
  SecretPath path;
  bool required = false;
  std::string description;
  std::string default_;  // `default` is a C++ keyword

  bool operator==(const SecretSlot&) const = default;
};

// Where a server's secrets are looked up: a project (by its project key) or, when
// empty, the global scope. There is no fallback from one scope to the other.
class Scope {
 public:
  Scope() = default;
  bool IsProject() const { return !project_id_.empty(); }
  const std::string& ProjectID() const { return project_id_; }
  bool operator==(const Scope&) const = default;

 private:
  friend Scope ScopeFromProjectID(std::string project_id);
  std::string project_id_;
};

inline Scope ScopeFromProjectID(std::string project_id) {
  Scope s;
  s.project_id_ = std::move(project_id);
  return s;
}

// servers.<alias>. Fields marked "launch" have no TOML key: they are filled when the
// server is resolved for launch and are empty in every layer.
struct Server {
  std::string source;           // catalog name; non-empty makes the entry catalog-sourced
  std::string version;          // version or constraint of the catalog server; empty: latest
  std::string registry;         // base URL of the registry that must supply `source`
  std::optional<bool> enabled;  // only entries where this is true are run
  std::string command;          // a custom child process (or a container's entry point)
  std::optional<TextList> args;
  TextList arg_input_names;  // launch: the input behind each argument
  std::string image;         // container image of a custom server
  std::optional<TextList> volumes;
  TextList runtime_args;             // launch: container-runtime arguments from the catalog
  TextList runtime_arg_input_names;  // launch
  std::string url;                   // endpoint of a remote server
  std::optional<TextMap> headers;
  std::string transport;  // kTransportSse or kTransportStreamableHttp; empty with a URL: the latter
  std::optional<TextList> secrets;  // names of secrets, resolved by name at load
  std::optional<TextMap> env;
  std::optional<std::map<std::string, InputConfig>> inputs;
  std::optional<RemoteConfig> remote;
  std::optional<Tools> tools;
  std::string description;               // launch: the catalog description
  TextMap registry_values;               // launch: values fixed by the registry entry
  TextMap variable_defaults;             // launch: defaults of template variables
  TextMap resolved_env;                  // launch: from secrets and inputs
  TextMap resolved_headers;              // launch
  TextMap resolved_secret_variables;     // launch: keyed "kind\0owner\0variable"
  std::vector<SecretSlot> secret_slots;  // launch: the secrets the server declares

  bool operator==(const Server&) const = default;
};

using ServerMap = std::map<std::string, Server>;

// One layer file, or the merged snapshot.
struct Config {
  std::optional<int64_t> version;  // 1 is the only version; required in every existing file
  std::optional<std::vector<Registry>> registries;  // replaced whole by a later layer
  std::optional<Runtime> runtime;
  std::optional<Analytics> analytics;  // global layer only
  std::optional<ServerMap> servers;    // keyed by alias

  bool operator==(const Config&) const = default;
};

// Names no configured server may take: the gateway itself ("qov", whose tools are
// "qov__...") and the built-in in-process UI builder.
inline constexpr std::array<std::string_view, 2> kReservedAliases = {"qov", "ui_builder"};
// Aliases served in process rather than launched; each has an enabled built-in entry.
inline constexpr std::string_view kUIBuilderAlias = "ui_builder";
inline constexpr std::array<std::string_view, 1> kVirtualAliases = {kUIBuilderAlias};

bool IsReservedAlias(std::string_view alias);
bool IsVirtualAlias(std::string_view alias);

// Version 1 and, for every virtual alias, an entry with only `enabled` = true and
// `tools.default` = "enabled". Layers override such an entry only through `enabled`.
Config BuiltinConfig();

// Splits "qov__status" into ("qov", "status"): the part before the first "__" when it is
// a reserved alias, and everything after that "__". Otherwise both are empty and `found`
// is false. The views point into `name`.
struct ReservedAliasPrefix {
  std::string_view prefix;
  std::string_view rest;
  bool found = false;
};
ReservedAliasPrefix SplitReservedAliasPrefix(std::string_view name);

// Plain texts with a type of their own, so the component graph can tell the paths and
// the dashboard address apart when it hands them to constructors.
template <class Tag>
struct NamedText {
  std::string value;
  bool operator==(const NamedText&) const = default;
};
using GlobalConfigPath = NamedText<struct GlobalConfigPathTag>;
using ProjectConfigPath = NamedText<struct ProjectConfigPathTag>;
using LocalConfigPath = NamedText<struct LocalConfigPathTag>;
using WorkingDir = NamedText<struct WorkingDirTag>;
using DashboardURL = NamedText<struct DashboardURLTag>;

}  // namespace qov::config
