#include "registry/catalog_json.h"

#include <nlohmann/json.hpp>

namespace qov::registry {

namespace {

void putText(nlohmann::ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void putList(nlohmann::ordered_json& out, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const VariableField& f) {
  out = nlohmann::ordered_json::object();
  out["name"] = f.name;
  putText(out, "description", f.description);
  putText(out, "default", f.default_);
  putText(out, "format", f.format);
  putList(out, "choices", f.choices);
  out["required"] = f.required;
  out["secret"] = f.secret;
  putText(out, "placeholder", f.placeholder);
  out["stored"] = f.stored;
}

void to_json(nlohmann::ordered_json& out, const SettingsField& f) {
  out = nlohmann::ordered_json::object();
  out["name"] = f.name;
  out["kind"] = f.kind;
  putText(out, "description", f.description);
  out["required"] = f.required;
  out["secret"] = f.secret;
  out["configurable"] = f.configurable;
  putText(out, "default", f.default_);
  putText(out, "format", f.format);
  putList(out, "choices", f.choices);
  putText(out, "placeholder", f.placeholder);
  putText(out, "preview", f.preview);
  if (f.repeated) out["repeated"] = true;
  out["stored"] = f.stored;
  putText(out, "argumentType", f.argument_type);
  putText(out, "argumentSource", f.argument_source);
  putText(out, "valueHint", f.value_hint);
  putText(out, "value", f.value);
  putText(out, "url", f.url);
  putText(out, "valueTemplate", f.value_template);
  if (!f.variables.empty()) {
    nlohmann::ordered_json vars = nlohmann::ordered_json::array();
    for (const VariableField& v : f.variables) vars.push_back(v);
    out["variables"] = std::move(vars);
  }
}

void to_json(nlohmann::ordered_json& out, const VersionInfo& info) {
  out = nlohmann::ordered_json::object();
  out["version"] = info.version;
  out["is_latest"] = info.is_latest;
  out["status"] = info.status;
}

}  // namespace qov::registry
