// Prefixed names: how a downstream capability is named on a client surface.
//
// A tool or prompt is "<alias>__<name>", a resource or resource template
// "<alias>+<uri>". Both are made by plain concatenation and split at the first
// separator, so a downstream name may itself hold "__" and a URI "+".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/protocol.h"

namespace qov::proxy {

inline const base::Error kErrMalformedPrefixedName = base::Error::New("malformed prefixed name");
inline const base::Error kErrMalformedPrefixedURI = base::Error::New("malformed prefixed URI");

inline constexpr std::string_view kNameSeparator = "__";
inline constexpr std::string_view kURISeparator = "+";

struct Split {
  std::string alias;
  std::string name;  // the downstream name or URI
};

// Splits at the first "__"; without one, the error is "<input quoted>: malformed prefixed
// name". Empty parts are not errors.
base::Result<Split> UnprefixName(std::string_view surface_name);
// The same at the first "+".
base::Result<Split> UnprefixURI(std::string_view surface_uri);

inline std::string PrefixName(std::string_view alias, std::string_view name) {
  return std::string(alias) + std::string(kNameSeparator) + std::string(name);
}
inline std::string PrefixURI(std::string_view alias, std::string_view uri) {
  return std::string(alias) + std::string(kURISeparator) + std::string(uri);
}

// Puts "<alias>+" in front of the resource URIs of one content item of a downstream
// result, in place: an embedded resource's contents URI, a resource link's URI, and,
// recursively, those of the items inside a tool-result item. Other kinds are untouched.
void PrefixResourceURIInContent(std::string_view alias, mcp::JsonObject& item);

// `raw` with `fn` applied to each object element; other elements stay as they are. Text
// that is not an array comes back unchanged.
base::json::RawJson MapObjects(std::string_view raw,
                               const std::function<void(mcp::JsonObject&)>& fn);

}  // namespace qov::proxy
