// Server versions, version constraints, and the program's own `YYYY.N` versions.
//
// Registry versions are read leniently (an optional "v", missing minor or patch parts
// count as 0, leading zeros allowed) and ordered by Semantic Versioning precedence, build
// metadata ignored. A server's configured `version` is a constraint in the common range
// syntax:
//
//   1.2.3  =1.2.3  !=1.2.3  >1.2  >=1.2.3  <2  <=1.4  ~1.2.3  ~>1.2  ^0.2.3
//   1.2.x  1.x  *  1.2 - 1.4.5  ">=1.2, <2.0"  "^1 || ^2"
//
// Upper bounds that a range form implies (the "below 2.0.0" of ^1.2.3, the end of an
// x-range) also exclude the prereleases of that bound (2.0.0-rc.1 is not in ^1.2.3). A
// version with a prerelease satisfies an alternative only when one of the alternative's
// own comparisons names a prerelease (">=1.0.0-0" admits 1.1.0-beta, ">=1.0.0" does not).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "registry/records.h"

namespace qov::registry {

// No record satisfies the constraint, or none has a readable version ("version-unavailable").
extern const base::Error kErrVersionUnavailable;
// The registry holds no record of the source ("source-unavailable").
extern const base::Error kErrSourceUnavailable;
// A program version without the form YYYY.N ("invalid QOV version format").
extern const base::Error kErrInvalidQOVVersionFormat;

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // identifiers; empty for a release
  std::string build;                    // kept for display only, never compared

  bool HasPrerelease() const { return !prerelease.empty(); }
};

// Reads the lenient form; the error says what is wrong with the text.
base::Result<SemVer> ParseSemVer(std::string_view text);
// -1, 0 or 1 by precedence.
int CompareSemVer(const SemVer& a, const SemVer& b);

// A parsed constraint; copyable and immutable.
class Constraint {
 public:
  struct Bound;
  struct Comparison;
  struct Alternative;

  static base::Result<Constraint> Parse(std::string_view text);
  bool Check(const SemVer& version) const;

  Constraint(const Constraint&);
  Constraint(Constraint&&) noexcept;
  Constraint& operator=(const Constraint&);
  Constraint& operator=(Constraint&&) noexcept;
  ~Constraint();

 private:
  Constraint() = default;
  std::vector<Alternative> alternatives_;
};

// -1, 0 or 1 comparing two version texts; "parse server version %q: %w" naming the first
// text that does not read.
base::Result<int> CompareServerVersions(std::string_view a, std::string_view b);

struct Resolution {
  ServerResponse record;
  // At most one: "version %s is deleted; using cached entry" or "version %s is deprecated".
  std::vector<std::string> warnings;
};

// Chooses one record of a source from one registry's records (in the registry's order).
// An empty constraint asks for the latest version: the highest readable version among
// the records the registry flags as latest, else among all records. Records whose
// official status is "deleted" take part only when `allow_deleted` (entry lookup passes
// false; a declaration that must keep resolving to a cached version passes true).
//
// Errors: kErrSourceUnavailable (no records, no constraint), kErrVersionUnavailable
// (nothing qualifies), "invalid version constraint %q: %w".
base::Result<Resolution> ResolveVersion(std::span<const ServerResponse> records,
                                        std::string_view constraint, bool allow_deleted);

struct QOVVersion {
  int64_t year = 0;
  int64_t release = 0;
};

// "YYYY.N": split at the first "."; both parts decimal integers with an optional sign.
base::Result<QOVVersion> ParseQOVVersion(std::string_view text);
// -1, 0 or 1; "parse version %q: %w" naming the first text that does not parse.
base::Result<int> CompareQOVVersions(std::string_view a, std::string_view b);

struct MinVersionCheck {
  bool compatible = true;
  std::string required;  // the server's minimum program version; empty when it sets none
};

// Whether the running program may run a server, from the server's own `_meta` (raw JSON
// text as kept in ServerJSON::meta; missing or undecodable counts as no minimum). A
// minimum that is not a JSON string is no minimum; a minimum or a running version that
// does not parse makes the server incompatible.
MinVersionCheck CheckQOVMinVersion(std::string_view server_meta, std::string_view running);

inline constexpr std::string_view kMinVersionMetaKey = "com.brimvale.qov/min-version";

}  // namespace qov::registry
