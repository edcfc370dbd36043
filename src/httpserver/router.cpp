#include "httpserver/router.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "base/format.h"

namespace qov::httpserver {

namespace {

enum class SegKind { kLiteral, kWildcard, kMulti, kEnd };

struct Segment {
  SegKind kind = SegKind::kLiteral;
  std::string text;  // the literal, or the wildcard's name (empty for a subtree's rest)
};

// The segments of "/a/b/": "a", "b", "" (those after the leading slash). Every request
// is split for every route it is held to: a path as deep as requests go is held inline.
class splitPath {
 public:
  explicit splitPath(std::string_view path) {
    std::string_view rest = path.substr(1);
    while (true) {
      size_t slash = rest.find('/');
      add(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  std::span<const std::string_view> View() const {
    return deep_.empty() ? std::span<const std::string_view>(few_.data(), size_)
                         : std::span<const std::string_view>(deep_);
  }
  size_t size() const { return View().size(); }
  std::string_view operator[](size_t i) const { return View()[i]; }

 private:
  void add(std::string_view segment) {
    if (size_ < few_.size() && deep_.empty()) {
      few_[size_++] = segment;
      return;
    }
    if (deep_.empty()) deep_.assign(few_.begin(), few_.end());
    deep_.push_back(segment);
  }
  std::array<std::string_view, 16> few_;
  size_t size_ = 0;
  std::vector<std::string_view> deep_;
};

// How the requests two patterns match relate.
enum class Relation { kEquivalent, kMoreSpecific, kMoreGeneral, kDisjoint, kOverlaps };

Relation combine(Relation a, Relation b) {
  if (a == Relation::kDisjoint || b == Relation::kDisjoint) return Relation::kDisjoint;
  if (a == Relation::kOverlaps || b == Relation::kOverlaps) return Relation::kOverlaps;
  if (a == Relation::kEquivalent) return b;
  if (b == Relation::kEquivalent) return a;
  return a == b ? a : Relation::kOverlaps;
}

Relation compareSegment(const Segment& a, const Segment& b) {
  if (a.kind == b.kind) {
    if (a.kind == SegKind::kLiteral)
      return a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
    return Relation::kEquivalent;
  }
  // Literals are never empty, and a single wildcard matches only a non-empty segment,
  // so both are disjoint from the end marker.
  if (a.kind == SegKind::kEnd)
    return b.kind == SegKind::kMulti ? Relation::kMoreSpecific : Relation::kDisjoint;
  if (b.kind == SegKind::kEnd)
    return a.kind == SegKind::kMulti ? Relation::kMoreGeneral : Relation::kDisjoint;
  if (a.kind == SegKind::kMulti) return Relation::kMoreGeneral;
  if (b.kind == SegKind::kMulti) return Relation::kMoreSpecific;
  return a.kind == SegKind::kLiteral ? Relation::kMoreSpecific : Relation::kMoreGeneral;
}

Relation comparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  Relation rel = Relation::kEquivalent;
  size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    if (a[i].kind == SegKind::kMulti && b[i].kind == SegKind::kMulti) return rel;
    if (a[i].kind == SegKind::kMulti) return combine(rel, Relation::kMoreGeneral);
    if (b[i].kind == SegKind::kMulti) return combine(rel, Relation::kMoreSpecific);
    rel = combine(rel, compareSegment(a[i], b[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  // One ran out first: a rest wildcard needs at least its slash, so no request matches
  // both.
  return i == a.size() && i == b.size() ? rel : Relation::kDisjoint;
}

Relation compareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Relation::kEquivalent;
  if (a.empty()) return Relation::kMoreGeneral;
  if (b.empty()) return Relation::kMoreSpecific;
  if (a == "HEAD" && b == "GET") return Relation::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Relation::kMoreGeneral;
  return Relation::kDisjoint;
}

bool methodMatches(const std::string& pattern_method, const std::string& method) {
  return pattern_method.empty() || pattern_method == method ||
         (pattern_method == "GET" && method == "HEAD");
}

bool isToken(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method)
    if (!(c >= 'A' && c <= 'Z')) return false;
  return true;
}

bool isWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// A wildcard takes a segment only when its unescaped form holds no NUL (a file name
// would end there), and a wildcard for the rest of the path only when no piece of it is
// "." or ".." (the clean form is checked before unescaping, so "%2e%2e" or "%2F..%2F"
// would climb). A path that breaks this matches no pattern, so no handler sees such
// values. What else a one-segment value may hold is for its route to judge.
namespace {
bool safeSegment(std::string_view raw, bool rest_of_path) {
  if (raw.find('\0') != std::string_view::npos) return false;
  if (raw.find('%') == std::string_view::npos) return true;
  const std::string text = Unescape(raw);
  if (text.find('\0') != std::string::npos) return false;
  if (!rest_of_path) return true;
  std::string_view left = text;
  for (;;) {
    const size_t slash = left.find('/');
    const std::string_view piece = left.substr(0, slash);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    left.remove_prefix(slash + 1);
  }
}
}  // namespace

struct Router::Pattern {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  Handler handler;

  // Matches the segments of a clean path; fills `values`.
  bool matchPath(std::span<const std::string_view> path,
                 std::map<std::string, std::string, std::less<>>* values) const {
    size_t i = 0;
    for (; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      if (s.kind == SegKind::kMulti) {
        if (i >= path.size()) return false;
        for (size_t j = i; j < path.size(); ++j)
          if (!safeSegment(path[j], true)) return false;
        if (values && !s.text.empty()) {
          std::string rest;
          for (size_t j = i; j < path.size(); ++j) {
            if (j > i) rest += '/';
            rest += Unescape(path[j]);
          }
          (*values)[s.text] = std::move(rest);
        }
        return true;
      }
      if (i >= path.size()) return false;
      switch (s.kind) {
        case SegKind::kLiteral:
          // Every request is held to every pattern: a segment with nothing escaped (all
          // of them, nearly) is compared as it stands, without a copy.
          if (path[i].find('%') == std::string_view::npos ? path[i] != s.text
                                                           : Unescape(path[i]) != s.text)
            return false;
          break;
        case SegKind::kWildcard:
          if (path[i].empty() || !safeSegment(path[i], false)) return false;
          if (values) (*values)[s.text] = Unescape(path[i]);
          break;
        case SegKind::kEnd:
          if (!path[i].empty()) return false;
          break;
        case SegKind::kMulti:
          break;
      }
    }
    return i == path.size();
  }
};

struct Router::Match {
  const Pattern* pattern = nullptr;
  int status = 0;  // the router's own answer when no pattern
  std::string location;
  std::string allow;
};

Router::Router() = default;
Router::~Router() = default;

base::Error Router::Handle(std::string_view text, Handler handler) {
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  p->handler = std::move(handler);
  std::string_view path = text;
  if (size_t space = text.find(' '); space != std::string_view::npos) {
    p->method = std::string(text.substr(0, space));
    path = text.substr(space + 1);
    if (!isToken(p->method)) return base::Errorf("pattern {}: bad method", base::Quote(text));
  }
  if (path.empty() || path.front() != '/')
    return base::Errorf("pattern {}: path must begin with /", base::Quote(text));
  const splitPath parts(path);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    Segment seg;
    if (part.empty()) {
      if (!last) return base::Errorf("pattern {}: empty segment", base::Quote(text));
      seg.kind = SegKind::kMulti;  // a final slash: the subtree below
    } else if (part.front() == '{') {
      if (part.back() != '}')
        return base::Errorf("pattern {}: bad wildcard {}", base::Quote(text), part);
      std::string_view name = part.substr(1, part.size() - 2);
      if (name == "$") {
        if (!last) return base::Errorf("pattern {}: {{$}} must end the pattern", base::Quote(text));
        seg.kind = SegKind::kEnd;
      } else if (name.ends_with("...")) {
        if (!last)
          return base::Errorf("pattern {}: {} must end the pattern", base::Quote(text), part);
        seg.kind = SegKind::kMulti;
        seg.text = std::string(name.substr(0, name.size() - 3));
      } else {
        seg.kind = SegKind::kWildcard;
        seg.text = std::string(name);
      }
      if (seg.kind != SegKind::kEnd) {
        if (!isWildcardName(seg.text))
          return base::Errorf("pattern {}: bad wildcard name {}", base::Quote(text), part);
        if (!names.insert(seg.text).second)
          return base::Errorf("pattern {}: wildcard {} used twice", base::Quote(text), part);
      }
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        return base::Errorf("pattern {}: bad segment {}", base::Quote(text), part);
      seg.text = std::string(part);
    }
    p->segments.push_back(std::move(seg));
  }
  for (const auto& other : patterns_) {
    Relation rel = combine(compareMethods(p->method, other->method),
                           comparePaths(p->segments, other->segments));
    if (rel == Relation::kEquivalent)
      return base::Errorf("pattern {} is registered already ({})", base::Quote(text),
                          base::Quote(other->text));
    if (rel == Relation::kOverlaps)
      return base::Errorf("pattern {} conflicts with {}: neither is more specific",
                          base::Quote(text), base::Quote(other->text));
  }
  patterns_.push_back(std::move(p));
  return {};
}

// The path a request is routed by: its own when clean (nearly always, and then without
// a copy), else its clean form, kept in `storage`.
std::string_view routedPath(const Request& req, std::string& storage) {
  if (IsCleanPath(req.raw_path)) return req.raw_path;
  storage = CleanPath(req.raw_path);
  return storage;
}

Router::Match Router::find(const Request& req) const {
  Match m;
  std::string storage;
  const std::string_view clean = routedPath(req, storage);
  const auto query = [&] { return req.raw_query.empty() ? std::string() : "?" + req.raw_query; };
  if (clean != req.raw_path && req.method != "CONNECT") {
    m.status = 301;
    m.location = std::string(clean) + query();
    return m;
  }
  const splitPath segments(clean);
  const std::span<const std::string_view> path = segments.View();
  const Pattern* best = nullptr;
  std::set<std::string> allowed;
  bool path_matched = false;
  for (const auto& p : patterns_) {
    if (!p->matchPath(path, nullptr)) continue;
    path_matched = true;
    if (!methodMatches(p->method, req.method)) {
      if (p->method.empty()) continue;
      allowed.insert(p->method);
      if (p->method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best) {
      best = p.get();
      continue;
    }
    Relation rel =
        combine(compareMethods(p->method, best->method), comparePaths(p->segments, best->segments));
    if (rel == Relation::kMoreSpecific) best = p.get();
  }
  if (best) {
    m.pattern = best;
    return m;
  }
  if (path_matched) {
    m.status = 405;
    for (const auto& method : allowed) m.allow += (m.allow.empty() ? "" : ", ") + method;
    return m;
  }
  // The root of a subtree asked without its slash.
  if (!clean.ends_with("/")) {
    const std::string slashed = std::string(clean) + "/";  // the views below point into it
    const splitPath with_slash(slashed);
    for (const auto& p : patterns_) {
      if (methodMatches(p->method, req.method) && p->matchPath(with_slash.View(), nullptr)) {
        m.status = 301;
        m.location = slashed + query();
        return m;
      }
    }
  }
  m.status = 404;
  return m;
}

std::optional<std::string> Router::PatternFor(const Request& req) const {
  Match m = find(req);
  if (!m.pattern) return std::nullopt;
  return m.pattern->text;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = find(req);
  if (m.pattern) {
    std::string storage;
    req.path_values.clear();
    (void)m.pattern->matchPath(splitPath(routedPath(req, storage)).View(), &req.path_values);
    m.pattern->handler(req, res);
    return;
  }
  switch (m.status) {
    case 301:
      res.status = 301;
      res.SetHeader("Location", m.location);
      res.SetHeader("Content-Type", "text/html; charset=utf-8");
      if (req.method == "GET" || req.method == "HEAD")
        res.body = "<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n";
      return;
    case 405:
      res.SetHeader("Allow", m.allow);
      WritePlainError(res, 405, "Method Not Allowed");
      return;
    default:
      WritePlainError(res, 404, "404 page not found");
      return;
  }
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Each segment after the leading slash: none empty but the last (a trailing slash, or
  // the root's), none "." or "..".
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::string_view rest = path;
  bool trailing = path.back() == '/';
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) clean += "/" + std::string(seg);
  // A final "." or ".." names a directory: keep the slash as the path's end.
  if (path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..") trailing = true;
  if (clean.empty()) return "/";
  if (trailing) clean += "/";
  return clean;
}

}  // namespace qov::httpserver
