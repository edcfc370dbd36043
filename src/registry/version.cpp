#include "registry/version.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
using base::Wrap;

const Error kErrVersionUnavailable = Error::New("version-unavailable");
const Error kErrSourceUnavailable = Error::New("source-unavailable");
const Error kErrInvalidQOVVersionFormat = Error::New("invalid QOV version format");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return !s.empty();
}

// A run of digits as an unsigned 64-bit number (leading zeros allowed).
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Checks the identifiers of a prerelease (`numeric_rule`) or build part.
Error checkIdentifiers(std::string_view part, std::string_view what, bool numeric_rule) {
  for (std::string_view id : split(part, '.')) {
    if (id.empty()) return base::Errorf("empty {} identifier", what);
    for (char c : id)
      if (!isIdentChar(c)) return base::Errorf("invalid character in {} {}", what, Quote(id));
    if (numeric_rule && allDigits(id) && id.size() > 1 && id[0] == '0')
      return base::Errorf("numeric {} identifier {} has a leading zero", what, Quote(id));
  }
  return {};
}

// Splits "core[-pre][+build]"; the prerelease begins at the first "-" of the text before
// any "+".
struct Pieces {
  std::string_view core, prerelease, build;
  bool has_prerelease = false, has_build = false;
};
Pieces splitPieces(std::string_view text) {
  Pieces p;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    p.build = text.substr(plus + 1);
    p.has_build = true;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    p.prerelease = text.substr(dash + 1);
    p.has_prerelease = true;
    text = text.substr(0, dash);
  }
  p.core = text;
  return p;
}

Error parseTail(const Pieces& p, SemVer& v) {
  if (p.has_prerelease) {
    if (Error e = checkIdentifiers(p.prerelease, "prerelease", true)) return e;
    for (std::string_view id : split(p.prerelease, '.')) v.prerelease.emplace_back(id);
  }
  if (p.has_build) {
    if (Error e = checkIdentifiers(p.build, "build", false)) return e;
    v.build = std::string(p.build);
  }
  return {};
}

int comparePrereleaseIds(std::string_view a, std::string_view b) {
  bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // No leading zeros, so the longer run is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <class T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Pieces p = splitPieces(rest);
  std::vector<std::string_view> parts = split(p.core, '.');
  if (parts.size() > 3) return Fail(Error::New("more than three numeric parts"));
  SemVer v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || !allDigits(parts[i]))
      return Fail(Error::New("expected major[.minor[.patch]] of decimal digits"));
    auto n = parseNumber(parts[i]);
    if (!n) return Fail(base::Errorf("version part {} is out of range", Quote(parts[i])));
    *fields[i] = *n;
  }
  if (Error e = parseTail(p, v)) return Fail(e);
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty())
    return cmp(a.prerelease.empty(), b.prerelease.empty());
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i)
    if (int c = comparePrereleaseIds(a.prerelease[i], b.prerelease[i])) return c;
  return cmp(a.prerelease.size(), b.prerelease.size());
}

// --- constraints -------------------------------------------------------------------------

enum class Op { kEq, kLt, kLe, kGt, kGe };

struct Constraint::Bound {
  Op op;
  SemVer version;

  bool Holds(const SemVer& v) const {
    int c = CompareSemVer(v, version);
    switch (op) {
      case Op::kEq:
        return c == 0;
      case Op::kLt:
        return c < 0;
      case Op::kLe:
        return c <= 0;
      case Op::kGt:
        return c > 0;
      case Op::kGe:
        return c >= 0;
    }
    return false;
  }
};

// One written comparison: all of its bounds hold (or, negated, not all of them).
struct Constraint::Comparison {
  std::vector<Bound> bounds;
  bool negate = false;

  bool Holds(const SemVer& v) const {
    bool all = true;
    for (const Bound& b : bounds) all = all && b.Holds(v);
    return all != negate;
  }
};

struct Constraint::Alternative {
  std::vector<Comparison> comparisons;
  bool names_prerelease = false;
};

Constraint::Constraint(const Constraint&) = default;
Constraint::Constraint(Constraint&&) noexcept = default;
Constraint& Constraint::operator=(const Constraint&) = default;
Constraint& Constraint::operator=(Constraint&&) noexcept = default;
Constraint::~Constraint() = default;

namespace {

using Bound = Constraint::Bound;
using Comparison = Constraint::Comparison;

// A version as written in a constraint: up to three parts, each a number or a wildcard
// (a missing part counts as a wildcard), optionally with a prerelease.
struct Partial {
  int given = 0;   // leading numeric parts written (0 to 3)
  SemVer version;  // the numeric parts, zeros beyond `given`
};

Result<Partial> parsePartial(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.empty()) return Fail(Error::New("missing version"));
  Pieces p = splitPieces(rest);
  std::vector<std::string_view> parts = split(p.core, '.');
  if (parts.size() > 3) return Fail(base::Errorf("{} has more than three parts", Quote(text)));
  Partial out;
  bool wildcard = false;
  uint64_t* fields[] = {&out.version.major, &out.version.minor, &out.version.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == "x" || part == "X" || part == "*") {
      wildcard = true;
      continue;
    }
    if (wildcard)
      return Fail(base::Errorf("{}: a wildcard part is followed by a number", Quote(text)));
    if (!allDigits(part)) return Fail(base::Errorf("{} is not a version", Quote(text)));
    auto n = parseNumber(part);
    if (!n) return Fail(base::Errorf("version part {} is out of range", Quote(part)));
    *fields[i] = *n;
    out.given = int(i) + 1;
  }
  if ((p.has_prerelease || p.has_build) && wildcard)
    return Fail(
        base::Errorf("{}: a wildcard version cannot carry a prerelease or build", Quote(text)));
  if (Error e = parseTail(p, out.version)) return Fail(e);
  // A prerelease names one exact version: the missing parts are zeros.
  if (out.version.HasPrerelease()) out.given = 3;
  return out;
}

SemVer release(uint64_t major, uint64_t minor, uint64_t patch) {
  SemVer v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}
// The lowest version of a tuple: below every prerelease of it.
SemVer floorOf(uint64_t major, uint64_t minor, uint64_t patch) {
  SemVer v = release(major, minor, patch);
  v.prerelease = {"0"};
  return v;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Nothing satisfies: no version is below 0.0.0-0.
Bound none() { return {Op::kLt, floorOf(0, 0, 0)}; }

// The first version above every version matching the partial ("1.2" -> 1.3.0-0), or
// nothing when the partial is a bare wildcard or the next tuple does not exist.
std::optional<SemVer> nextAfter(const Partial& p) {
  const SemVer& v = p.version;
  switch (p.given) {
    case 1:
      if (v.major == kMax) return std::nullopt;
      return floorOf(v.major + 1, 0, 0);
    case 2:
      if (v.minor == kMax)
        return v.major == kMax ? std::nullopt : std::optional(floorOf(v.major + 1, 0, 0));
      return floorOf(v.major, v.minor + 1, 0);
    default:
      return std::nullopt;
  }
}

// The versions matching a partial: [lower, next).
std::vector<Bound> xRange(const Partial& p) {
  if (p.given == 0) return {};
  if (p.given == 3) return {{Op::kEq, p.version}};
  std::vector<Bound> out{{Op::kGe, release(p.version.major, p.version.minor, 0)}};
  if (auto next = nextAfter(p)) out.push_back({Op::kLt, *next});
  return out;
}

Result<Comparison> comparison(std::string_view op, std::string_view text) {
  Result<Partial> parsed = parsePartial(text);
  if (!parsed) return Fail(parsed.error());
  const Partial& p = *parsed;
  const SemVer& v = p.version;
  Comparison c;
  if (op.empty() || op == "=") {
    c.bounds = xRange(p);
  } else if (op == "!=") {
    c.bounds = xRange(p);
    c.negate = true;
  } else if (op == ">") {
    if (p.given == 3) {
      c.bounds = {{Op::kGt, v}};
    } else if (auto next = nextAfter(p)) {
      SemVer lower = *next;
      lower.prerelease.clear();
      c.bounds = {{Op::kGe, lower}};
    } else {
      c.bounds = {none()};
    }
  } else if (op == ">=" || op == "=>") {
    if (p.given == 3)
      c.bounds = {{Op::kGe, v}};
    else if (p.given > 0)
      c.bounds = {{Op::kGe, release(v.major, v.minor, 0)}};
  } else if (op == "<") {
    if (p.given == 3)
      c.bounds = {{Op::kLt, v}};
    else if (p.given > 0)
      c.bounds = {{Op::kLt, floorOf(v.major, v.minor, 0)}};
    else
      c.bounds = {none()};
  } else if (op == "<=" || op == "=<") {
    if (p.given == 3) {
      c.bounds = {{Op::kLe, v}};
    } else if (auto next = nextAfter(p)) {
      c.bounds = {{Op::kLt, *next}};
    }
  } else if (op == "~" || op == "~>") {
    // ~1.2.3 and ~1.2: the minor version; ~1: the major version.
    if (p.given > 0) {
      c.bounds = {{Op::kGe, p.given == 3 ? v : release(v.major, v.minor, 0)}};
      Partial upper = p;
      upper.given = p.given == 1 ? 1 : 2;
      if (auto next = nextAfter(upper)) c.bounds.push_back({Op::kLt, *next});
    }
  } else if (op == "^") {
    // Up to the next change of the first non-zero written part.
    if (p.given > 0) {
      c.bounds = {{Op::kGe, p.given == 3 ? v : release(v.major, v.minor, 0)}};
      Partial upper = p;
      if (v.major != 0 || p.given == 1)
        upper.given = 1;
      else if (v.minor != 0 || p.given == 2)
        upper.given = 2;
      std::optional<SemVer> next;
      if (upper.given == 3)
        next = v.patch == kMax ? std::nullopt : std::optional(floorOf(0, 0, v.patch + 1));
      else
        next = nextAfter(upper);
      if (next) c.bounds.push_back({Op::kLt, *next});
    }
  } else {
    return Fail(base::Errorf("unknown operator {}", Quote(op)));
  }
  return c;
}

// Operators, longest first so that ">=" is not read as ">".
constexpr std::string_view kOperators[] = {"!=", ">=", "=>", "<=", "=<", "~>",
                                           ">",  "<",  "=",  "~",  "^"};

std::string_view operatorPrefix(std::string_view token) {
  for (std::string_view op : kOperators)
    if (token.starts_with(op)) return op;
  return {};
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSeparator(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSeparator(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<Constraint::Alternative> alternative(std::string_view text) {
  std::vector<std::string_view> toks = tokens(text);
  if (toks.empty()) return Fail(Error::New("empty alternative"));
  Constraint::Alternative alt;
  auto names = [&](std::string_view version) {
    if (auto p = parsePartial(version); p && p->version.HasPrerelease())
      alt.names_prerelease = true;
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    std::string_view tok = toks[i];
    // A hyphen range: "A - B".
    if (i + 2 < toks.size() && toks[i + 1] == "-" && operatorPrefix(tok).empty()) {
      std::string_view upper_text = toks[i + 2];
      if (!operatorPrefix(upper_text).empty())
        return Fail(base::Errorf("hyphen range bound {} has an operator", Quote(upper_text)));
      Result<Partial> lower = parsePartial(tok);
      if (!lower) return Fail(lower.error());
      Result<Partial> upper = parsePartial(upper_text);
      if (!upper) return Fail(upper.error());
      Comparison c;
      if (lower->given == 3)
        c.bounds.push_back({Op::kGe, lower->version});
      else if (lower->given > 0)
        c.bounds.push_back({Op::kGe, release(lower->version.major, lower->version.minor, 0)});
      if (upper->given == 3)
        c.bounds.push_back({Op::kLe, upper->version});
      else if (auto next = nextAfter(*upper))
        c.bounds.push_back({Op::kLt, *next});
      names(tok);
      names(upper_text);
      alt.comparisons.push_back(std::move(c));
      i += 2;
      continue;
    }
    if (tok == "-") return Fail(Error::New("hyphen without a range bound"));
    std::string_view op = operatorPrefix(tok);
    std::string_view version = tok.substr(op.size());
    if (version.empty()) {
      // The operator stands apart from its version (">= 1.2").
      if (op.empty() || i + 1 >= toks.size())
        return Fail(base::Errorf("operator {} without a version", Quote(op)));
      version = toks[++i];
    }
    Result<Comparison> c = comparison(op, version);
    if (!c) return Fail(c.error());
    names(version);
    alt.comparisons.push_back(std::move(*c));
  }
  return alt;
}

}  // namespace

Result<Constraint> Constraint::Parse(std::string_view text) {
  Constraint out;
  size_t start = 0;
  while (true) {
    size_t at = text.find("||", start);
    std::string_view piece =
        text.substr(start, at == std::string_view::npos ? text.npos : at - start);
    Result<Alternative> alt = alternative(piece);
    if (!alt) return Fail(alt.error());
    out.alternatives_.push_back(std::move(*alt));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

bool Constraint::Check(const SemVer& version) const {
  for (const Alternative& alt : alternatives_) {
    if (version.HasPrerelease() && !alt.names_prerelease) continue;
    bool all = true;
    for (const Comparison& c : alt.comparisons) all = all && c.Holds(version);
    if (all) return true;
  }
  return false;
}

// --- comparison and resolution ---------------------------------------------------------

Result<int> CompareServerVersions(std::string_view a, std::string_view b) {
  Result<SemVer> va = ParseSemVer(a);
  if (!va) return Fail(Wrap(va.error(), "parse server version " + Quote(a)));
  Result<SemVer> vb = ParseSemVer(b);
  if (!vb) return Fail(Wrap(vb.error(), "parse server version " + Quote(b)));
  return CompareSemVer(*va, *vb);
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDeleted(const ServerResponse& r) { return OfficialMeta(r).status == "deleted"; }

// The textual test of whether a constraint names a prerelease at all: operators and
// blanks become separators, and a piece that reads as a version with a prerelease counts.
bool containsPrerelease(std::string_view constraint) {
  std::string s(constraint);
  for (std::string_view op : {">=", "<=", "!=", ">", "<", "=", "~", "^", " "}) {
    size_t at = 0;
    while ((at = s.find(op, at)) != std::string::npos) {
      s.replace(at, op.size(), "|");
      at += 1;
    }
  }
  for (std::string_view piece : split(s, '|')) {
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (auto v = ParseSemVer(piece); v && v->HasPrerelease()) return true;
  }
  return false;
}

Result<size_t> resolveLatest(std::span<const ServerResponse> records, bool allow_deleted) {
  // First pass: the records the registry flags as latest.
  std::optional<size_t> candidate;
  std::optional<SemVer> candidate_version;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!allow_deleted && isDeleted(records[i])) continue;
    if (!OfficialMeta(records[i]).is_latest) continue;
    Result<SemVer> v = ParseSemVer(records[i].server.version);
    if (v) {
      if (!candidate || !candidate_version || CompareSemVer(*v, *candidate_version) > 0) {
        candidate = i;
        candidate_version = *v;
      }
    } else if (!candidate) {
      candidate = i;
    }
  }
  if (candidate) return *candidate;
  // Second pass: the highest readable version of all.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!allow_deleted && isDeleted(records[i])) continue;
    Result<SemVer> v = ParseSemVer(records[i].server.version);
    if (!v) continue;
    if (!candidate || CompareSemVer(*v, *candidate_version) > 0) {
      candidate = i;
      candidate_version = *v;
    }
  }
  if (!candidate) return Fail(kErrVersionUnavailable);
  return *candidate;
}

Result<size_t> resolveConstrained(std::span<const ServerResponse> records,
                                  std::string_view constraint, bool allow_deleted) {
  Result<Constraint> parsed = Constraint::Parse(constraint);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid version constraint " + Quote(constraint)));
  bool prereleases = containsPrerelease(constraint);
  std::optional<size_t> candidate;
  SemVer candidate_version;
  for (size_t i = 0; i < records.size(); ++i) {
    Result<SemVer> v = ParseSemVer(records[i].server.version);
    if (!v) continue;
    if (!allow_deleted && isDeleted(records[i])) continue;
    if (v->HasPrerelease() && !prereleases) continue;
    if (!parsed->Check(*v)) continue;
    if (!candidate || CompareSemVer(*v, candidate_version) > 0) {
      candidate = i;
      candidate_version = *v;
    }
  }
  if (!candidate) return Fail(kErrVersionUnavailable);
  return *candidate;
}

}  // namespace

Result<Resolution> ResolveVersion(std::span<const ServerResponse> records,
                                  std::string_view constraint, bool allow_deleted) {
  if (records.empty())
    return Fail(constraint.empty() ? kErrSourceUnavailable : kErrVersionUnavailable);
  Result<size_t> chosen = constraint.empty()
                              ? resolveLatest(records, allow_deleted)
                              : resolveConstrained(records, constraint, allow_deleted);
  if (!chosen) return Fail(chosen.error());
  Resolution out{records[*chosen], {}};
  std::string status = OfficialMeta(out.record).status;
  if (status == "deleted")
    out.warnings.push_back("version " + out.record.server.version +
                           " is deleted; using cached entry");
  else if (status == "deprecated")
    out.warnings.push_back("version " + out.record.server.version + " is deprecated");
  return out;
}

// --- the program's versions --------------------------------------------------------------

namespace {

// A decimal integer with an optional sign, nothing else.
Result<int64_t> parseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return Fail(Error::New("invalid syntax"));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec != std::errc() || magnitude > limit) return Fail(Error::New("value out of range"));
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

}  // namespace

Result<QOVVersion> ParseQOVVersion(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos)
    return Fail(Error::WithCause(
        kErrInvalidQOVVersionFormat.Message() + ": expected YYYY.N, got " + Quote(text),
        kErrInvalidQOVVersionFormat));
  std::string_view year = text.substr(0, dot), release = text.substr(dot + 1);
  Result<int64_t> y = parseInteger(year);
  if (!y) return Fail(Wrap(y.error(), "parse year " + Quote(year)));
  Result<int64_t> r = parseInteger(release);
  if (!r) return Fail(Wrap(r.error(), "parse minor " + Quote(release)));
  return QOVVersion{*y, *r};
}

Result<int> CompareQOVVersions(std::string_view a, std::string_view b) {
  Result<QOVVersion> va = ParseQOVVersion(a);
  if (!va) return Fail(Wrap(va.error(), "parse version " + Quote(a)));
  Result<QOVVersion> vb = ParseQOVVersion(b);
  if (!vb) return Fail(Wrap(vb.error(), "parse version " + Quote(b)));
  if (int c = cmp(va->year, vb->year)) return c;
  return cmp(va->release, vb->release);
}

MinVersionCheck CheckQOVMinVersion(std::string_view server_meta, std::string_view running) {
  if (server_meta.empty()) return {};
  nlohmann::json meta = nlohmann::json::parse(server_meta, nullptr, false);
  if (!meta.is_object()) return {};
  auto it = meta.find(std::string(kMinVersionMetaKey));
  if (it == meta.end() || !it->is_string()) return {};
  MinVersionCheck out{false, it->get<std::string>()};
  Result<int> c = CompareQOVVersions(running, out.required);
  out.compatible = c && *c >= 0;
  return out;
}

}  // namespace qov::registry
