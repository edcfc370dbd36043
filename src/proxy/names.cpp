#include "proxy/names.h"

#include "base/format.h"

namespace qov::proxy {
namespace {

base::Result<Split> split(std::string_view input, std::string_view separator,
                          const base::Error& sentinel) {
  size_t at = input.find(separator);
  if (at == std::string_view::npos)
    return base::Fail(
        base::Error::WithCause(base::Quote(input) + ": " + sentinel.Message(), sentinel));
  return Split{std::string(input.substr(0, at)), std::string(input.substr(at + separator.size()))};
}

// Rewrites the "uri" member of `obj` when it is a string.
void prefixUri(std::string_view alias, mcp::JsonObject& obj) {
  auto uri = obj.Get("uri");
  if (!uri) return;
  auto text = base::json::AsString(*uri);
  if (!text) return;
  obj.SetString("uri", PrefixURI(alias, *text));
}

}  // namespace

base::Result<Split> UnprefixName(std::string_view surface_name) {
  return split(surface_name, kNameSeparator, kErrMalformedPrefixedName);
}

base::Result<Split> UnprefixURI(std::string_view surface_uri) {
  return split(surface_uri, kURISeparator, kErrMalformedPrefixedURI);
}

void PrefixResourceURIInContent(std::string_view alias, mcp::JsonObject& item) {
  std::string type = item.GetString("type");
  if (type == "resource") {
    auto resource = item.Get("resource");
    if (!resource) return;
    auto contents = mcp::JsonObject::Parse(*resource);
    if (!contents) return;
    prefixUri(alias, *contents);
    item.Set("resource", contents->Encode());
  } else if (type == "resource_link") {
    prefixUri(alias, item);
  } else if (type == "tool_result") {
    auto list = item.Get("content");
    if (!list) return;
    item.Set("content", MapObjects(*list, [&](mcp::JsonObject& inner) {
               PrefixResourceURIInContent(alias, inner);
             }));
  }
}

base::json::RawJson MapObjects(std::string_view raw,
                               const std::function<void(mcp::JsonObject&)>& fn) {
  base::json::Writer w;
  w.BeginArray();
  bool ok = base::json::ForEachElement(raw, [&](std::string_view element) {
    if (auto obj = mcp::JsonObject::Parse(element)) {
      fn(*obj);
      obj->EncodeTo(w);
    } else {
      w.Raw(element);
    }
    return true;
  });
  if (!ok) return base::json::RawJson(raw);
  return w.EndArray().Take();
}

}  // namespace qov::proxy
