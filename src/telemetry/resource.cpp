#include "telemetry/resource.h"
#include "base/format.h"
#include "base/strings.h"

#include <cstdlib>
#include <optional>

namespace qov::telemetry {

namespace {

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// "key=value,key=value" with percent-encoded values; nullopt when any pair is malformed.
std::optional<std::vector<Attribute>> parseResourceAttributes(std::string_view text) {
  std::vector<Attribute> out;
  if (base::TrimAsciiSpace(text).empty()) return out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = base::TrimAsciiSpace(pair.substr(0, eq));
    if (key.empty()) return std::nullopt;
    std::optional<std::string> value = percentDecode(base::TrimAsciiSpace(pair.substr(eq + 1)));
    if (!value) return std::nullopt;
    out.push_back({std::string(key), std::move(*value)});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void put(std::vector<Attribute>& attrs, std::string key, std::string value) {
  for (Attribute& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::move(key), std::move(value)});
}

}  // namespace

Resource ProvideResource(std::string_view version, std::string_view distribution,
                         std::string_view installation_id, std::string_view tokenizer) {
  Resource r;
  r.schema_url = std::string(kSchemaURL);
  r.attributes = {
      {"service.name", "qov"},
      {"service.version", std::string(version)},
      {"os.type", "linux"},
      {"host.arch", "amd64"},
      {"qov.distribution", std::string(distribution)},
      {"service.instance.id", std::string(installation_id)},
      {"qov.tokenizer", std::string(tokenizer)},
  };

  std::vector<Attribute> env;
  if (const char* text = std::getenv("OTEL_RESOURCE_ATTRIBUTES"))
    if (auto parsed = parseResourceAttributes(text))
      for (Attribute& a : *parsed) put(env, a.key, std::get<std::string>(std::move(a.value)));
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name)
    put(env, "service.name", name);

  for (Attribute& a : env)
    if (!r.Find(a.key)) r.attributes.push_back(std::move(a));
  return r;
}

}  // namespace qov::telemetry
