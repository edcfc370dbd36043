// The requirements manifest: the portable form of a dashboard's server requirements.
//
// Inside a project a dashboard names the servers it calls under local names, each maybe
// bound to a configured alias; that only means something in the project that wrote it.
// In an artifact the `requirements` object of `dashboard.json` says instead, for every
// local name, where the server comes from (`provenance`), which catalog server it is
// (`source`, `registry`), which versions will do (`version`), or, for a server no catalog
// lists, how it is run (`config`). A recipient checks that form against its own
// configuration and catalog.
//
// `Validate` is the checker every artifact `dashboard.json` passes, on export before the
// archive is written and on import before any other check. It returns every finding at
// once rather than stopping at the first, so that a refusal can list them all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qov::dashboard::artifact {

// Where a required server comes from.
using Provenance = std::string;
// Listed by the built-in registry: carries `source` and `version`.
inline constexpr std::string_view kProvenanceBrimvale = "brimvale";
// Listed by another configured registry: carries `source`, `registry` and `version`.
inline constexpr std::string_view kProvenanceExternal = "external";
// Listed by no catalog, described by how it is run: carries `config`.
inline constexpr std::string_view kProvenanceCustom = "custom";

// How a custom server is run. Written with its fields in this order, each left out when
// empty.
struct Config {
  std::string command;            // a local (standard input and output) server
  std::vector<std::string> args;  // its arguments, in order
  std::string url;                // a remote server's endpoint
  std::string image;              // a container server's image
  std::string transport;          // the remote transport kind, beside `url` only

  bool operator==(const Config&) const = default;
};

// One required server. Written with its fields in this order, each left out when empty;
// `config` is left out when absent and written as {} when set but empty.
struct Requirement {
  Provenance provenance;
  std::string source;    // the server's name in a registry catalog
  std::string registry;  // the URL of the registry listing it ("external" only)
  std::string version;   // a version constraint such as "^1.2.3"
  std::optional<Config> config;
  std::string note;  // the dashboard author's note, carried from the declaration

  bool operator==(const Requirement&) const = default;
};

// Local server name to requirement; std::map keeps the keys in ascending byte order, the
// order in which the manifest is written. An empty manifest states that the dashboard
// needs no server.
using Manifest = std::map<std::string, Requirement, std::less<>>;

// One finding of `Validate`.
struct Diagnostic {
  std::string entry;    // the requirement's local name; empty for the whole document
  std::string field;    // dotted path from the root, e.g. "requirements.gh.config.args"
  std::string message;  // the finding, for people

  const std::string& String() const { return message; }
  bool operator==(const Diagnostic&) const = default;
};

// Checks the bytes of an artifact `dashboard.json`. Empty when the document is valid.
// Pure; never fails: an unparseable document is one finding.
std::vector<Diagnostic> Validate(std::string_view document);

// The manifest as a compact JSON object (keys ascending, fields in their order).
base::json::RawJson EncodeManifest(const Manifest& manifest);
base::json::RawJson EncodeRequirement(const Requirement& requirement);

// Reads a `requirements` object into a manifest, dropping fields a `Requirement` does not
// have (such as `binds_to`). Fails, naming the entry, when the value is not an object of
// objects or a known field has the wrong JSON kind; it does not apply the rules of
// `Validate`, which callers run first.
base::Result<Manifest> DecodeManifest(std::string_view requirements);

}  // namespace qov::dashboard::artifact
