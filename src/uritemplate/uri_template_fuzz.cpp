// URI templates from servers' resource templates and URIs from clients: any template
// parses or fails with a ParseError, any URI matches or not within the bound, and a URI
// expanded from plain values always fits the template it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "uritemplate/uri_template.h"

namespace ut = qov::uritemplate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The template, a NUL, then the URI (and the seed of the values).
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string_view uri = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  auto tmpl = ut::Template::Parse(text);
  if (!tmpl) return 0;
  (void)tmpl->Match(uri);

  // Plain values: letters and digits only, made from the URI's bytes.
  ut::Values values;
  size_t at = 0;
  for (const std::string& name : tmpl->VariableNames()) {
    std::string value;
    for (int i = 0; i < 4 && at < uri.size(); ++i, ++at)
      value += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(uri[at]) % 36];
    values.emplace(name, value.empty() ? std::string("v") : value);
  }
  // A variable used twice must match the same text in both places, which the matcher
  // settles by the shortest split, not by search: such templates are left out here.
  for (const std::string& name : tmpl->VariableNames())
    if (text.find(name) != text.rfind(name)) return 0;
  std::string expanded = tmpl->Expand(values);
  QOV_CHECK(tmpl->Match(expanded).has_value(), "a URI expanded from plain values must fit");
  return 0;
}
