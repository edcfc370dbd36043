// URI templates (RFC 6570, levels 1 to 4): parsing, expansion and reverse matching.
//
// The MCP layer describes families of resources with templates such as
// "repo://{owner}/{repo}{?ref}" and routes a read of a concrete URI to the template it
// fits, so both directions matter: Expand builds URIs from values, Match recovers the
// values from a URI.
//
//   auto t = Template::Parse("repo://{owner}/{repo}{?ref}");   // Result<Template>
//   t->Expand({{"owner", "me"}, {"repo", "qov"}});               // "repo://me/qov"
//   t->Match("repo://me/qov?ref=main");   // {owner: me, repo: qov, ref: main}
//
// A parsed template is immutable and cheap to copy; its methods may be called from
// any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qov::uritemplate {

using List = std::vector<std::string>;
// An associative value; the order of the pairs is the order they are written in.
using Pairs = std::vector<std::pair<std::string, std::string>>;
// A variable's value. An empty List or Pairs counts as undefined, like a missing variable;
// an empty string is defined.
using Value = std::variant<std::string, List, Pairs>;
// Values by variable name, the name as the template writes it.
using Values = std::map<std::string, Value, std::less<>>;

// Why a template did not parse; Message() is the full error text, e.g.
//   invalid uri template "file:///{path": unclosed expression at offset 8
struct ParseError {
  std::string text;    // the template
  size_t offset = 0;   // byte offset of the fault in `text`
  std::string reason;  // "unclosed expression"
  std::string Message() const;
};

namespace detail {
struct Compiled;
}  // namespace detail

class Template {
 public:
  // A malformed template is an error carrying a ParseError payload.
  static base::Result<Template> Parse(std::string_view text);

  const std::string& Text() const;
  // Each variable once, in order of first appearance.
  std::vector<std::string> VariableNames() const;

  // Expands with every operator and modifier. A prefix modifier applies to string values
  // only (counted in characters, not bytes); on a list or associative value it is ignored.
  std::string Expand(const Values& values) const;

  // The values a URI was expanded from, percent-decoded; nullopt when `uri` does not fit.
  //
  // What a value can span depends on its operator: a simple {var} stops at '/', '?', '#'
  // and ','; {/var} at '/', '?' and '#'; {.var} and {;var} at those and at '.' or ';';
  // query values at '&' and '#'; {+var} and {#var} span anything. A bare '%', a space or
  // a control character is never part of a value. Query expressions ({?..} and {&..},
  // adjacent ones taken together) match their parameters in any order and any subset,
  // each at most once, but no parameter the template does not name (an exploded variable
  // takes all unnamed ones).
  // A variable matched nowhere (its part was absent) is left out of the result.
  //
  // Where several splits fit, variables take the shortest text that lets the rest of the
  // template fit, earlier ones first. Lossy parts come back as matched: a prefix variable
  // as its prefix; an exploded variable as its members joined by the operator's separator
  // ("a/b/c" for {/path*}), or by ',' for the named operators (";", "?", "&"), where a
  // member under another name reads "name=value". A variable used more than once must
  // have matched consistently (a prefix one the prefix of the full one).
  //
  // The work is bounded by the URI length times the template size; a URI too long for
  // that bound (tens of millions of steps) does not fit.
  std::optional<std::map<std::string, std::string>> Match(std::string_view uri) const;

 private:
  explicit Template(std::shared_ptr<const detail::Compiled> compiled);
  std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace qov::uritemplate
