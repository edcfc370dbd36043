#include "registry/settings_schema.h"

#include <optional>

namespace qov::registry {

namespace {

using SecretNames = std::set<std::string, std::less<>>;

// An item is templated when the publisher gives a value built from variables.
bool isTemplated(const VariableInput& item, const VariableMap& variables) {
  return !item.value.empty() && !variables.empty();
}

// The preview of a field whose value the user supplies.
std::string previewWithoutValue(std::string_view name, const VariableInput& item) {
  if (item.is_secret) return item.default_.empty() ? NotSetText(name) : std::string(kSecretMask);
  return item.default_;
}

// The rendering inputs of a variable map: each variable's fixed value, else its
// default; and the names of the secret ones.
void renderInputs(const VariableMap& variables, TextMap& values, SecretNames& secrets) {
  for (const auto& [name, var] : variables) {
    if (!var.value.empty())
      values[name] = var.value;
    else if (!var.default_.empty())
      values[name] = var.default_;
    if (var.is_secret) secrets.insert(name);
  }
}

SettingsField baseField(std::string_view name, std::string_view kind, const VariableInput& item) {
  SettingsField f;
  f.name = std::string(name);
  f.kind = std::string(kind);
  f.description = item.description;
  f.required = item.is_required;
  f.secret = item.is_secret;
  return f;
}

SettingsField templatedField(std::string_view name, std::string_view kind,
                             const VariableInput& item, const VariableMap& variables) {
  SettingsField f = baseField(name, kind, item);
  TextMap values;
  SecretNames secrets;
  renderInputs(variables, values, secrets);
  // std::map iterates in ascending byte order of the names.
  for (const auto& [var_name, var] : variables) {
    VariableField v;
    v.name = var_name;
    v.description = var.description;
    v.default_ = var.default_;
    v.format = var.format;
    v.choices = var.choices;
    v.required = var.is_required;
    v.secret = var.is_secret;
    v.placeholder = var.placeholder;
    f.variables.push_back(std::move(v));
  }
  f.configurable = true;
  f.value_template = item.value;
  f.preview = RenderTemplate(item.value, values, secrets);
  return f;
}

SettingsField fixedField(std::string_view name, std::string_view kind, const VariableInput& item) {
  SettingsField f = baseField(name, kind, item);
  f.value = item.value;
  return f;
}

SettingsField envField(const EnvironmentVariable& env) {
  if (isTemplated(env, env.variables))
    return templatedField(env.name, kFieldKindEnv, env, env.variables);
  if (!env.value.empty()) return fixedField(env.name, kFieldKindEnv, env);
  SettingsField f = baseField(env.name, kFieldKindEnv, env);
  f.default_ = env.default_;
  f.format = env.format;
  f.choices = env.choices;
  f.placeholder = env.placeholder;
  f.preview = previewWithoutValue(env.name, env);
  f.configurable = true;
  return f;
}

std::optional<SettingsField> argumentField(const Argument& arg, std::string_view source) {
  if (isTemplated(arg, arg.variables)) {
    SettingsField f = templatedField(arg.name, kFieldKindArgument, arg, arg.variables);
    f.argument_type = arg.type;
    f.repeated = arg.is_repeated;
    f.argument_source = std::string(source);
    return f;
  }
  if (!arg.value.empty()) {
    SettingsField f = fixedField(arg.name, kFieldKindArgument, arg);
    f.argument_type = arg.type;
    f.argument_source = std::string(source);
    return f;
  }
  // An optional, non-secret argument without default is simply left off the command.
  if (arg.default_.empty() && !arg.is_required && !arg.is_secret) return std::nullopt;
  SettingsField f = baseField(arg.name, kFieldKindArgument, arg);
  f.default_ = arg.default_;
  f.format = arg.format;
  f.choices = arg.choices;
  f.placeholder = arg.placeholder;
  f.repeated = arg.is_repeated;
  f.argument_type = arg.type;
  f.argument_source = std::string(source);
  f.value_hint = arg.value_hint;
  f.preview = previewWithoutValue(arg.name, arg);
  f.configurable = true;
  return f;
}

SettingsField headerField(const RemoteHeader& header) {
  if (isTemplated(header, header.variables))
    return templatedField(header.name, kFieldKindHeader, header, header.variables);
  if (!header.value.empty()) return fixedField(header.name, kFieldKindHeader, header);
  SettingsField f = baseField(header.name, kFieldKindHeader, header);
  f.preview = previewWithoutValue(header.name, header);
  f.configurable = true;
  return f;
}

SettingsField remoteVariableField(const std::string& name, const VariableInput& var) {
  SettingsField f = baseField(name, kFieldKindRemoteVariable, var);
  f.default_ = var.default_;
  f.format = var.format;
  f.choices = var.choices;
  f.placeholder = var.placeholder;
  f.preview = previewWithoutValue(name, var);
  f.configurable = true;
  return f;
}

std::optional<SettingsField> destinationField(const Package* package,
                                              const std::vector<Remote>& remotes) {
  std::string url_template;
  VariableMap variables;
  if (package && package->transport &&
      (package->transport->type == "streamable-http" || package->transport->type == "sse")) {
    url_template = package->transport->url;
    variables = BuildPackageLookup(*package);
  }
  if (url_template.empty() && !remotes.empty()) {
    url_template = remotes.front().url;
    variables = remotes.front().variables;
  }
  if (url_template.empty()) return std::nullopt;
  TextMap values;
  SecretNames secrets;
  renderInputs(variables, values, secrets);
  SettingsField f;
  f.kind = std::string(kFieldKindDestination);
  f.url = RenderTemplate(url_template, values, secrets);
  return f;
}

}  // namespace

std::string NotSetText(std::string_view name) {
  std::string out = "<";
  out.append(name);
  out += " not set>";
  return out;
}

std::vector<SettingsField> BuildSettingsSchema(const Package* package,
                                               const std::vector<Remote>& remotes) {
  std::vector<SettingsField> out;
  if (package) {
    for (const EnvironmentVariable& env : package->environment_variables)
      out.push_back(envField(env));
    for (const Argument& arg : package->package_arguments)
      if (auto f = argumentField(arg, "package")) out.push_back(std::move(*f));
    for (const Argument& arg : package->runtime_arguments)
      if (auto f = argumentField(arg, "runtime")) out.push_back(std::move(*f));
    if (package->transport)
      for (const RemoteHeader& h : package->transport->headers) out.push_back(headerField(h));
  }
  if (!remotes.empty()) {
    const Remote& first = remotes.front();
    for (const RemoteHeader& h : first.headers) out.push_back(headerField(h));
    for (const auto& [name, var] : first.variables) out.push_back(remoteVariableField(name, var));
  }
  if (auto dest = destinationField(package, remotes)) out.push_back(std::move(*dest));
  return out;
}

std::string RenderTemplate(std::string_view t, const TextMap& values,
                           const SecretNames& secret_names) {
  std::string out;
  if (t.empty()) return out;
  out.reserve(t.size());
  size_t pos = 0;
  for (;;) {
    size_t open = t.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      return out;
    }
    out.append(t.substr(pos, open - pos));
    size_t close = t.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(t.substr(open));
      return out;
    }
    size_t next_open = t.find('{', open + 1);
    if (next_open < close) {
      // Not a placeholder: the text up to the inner brace stays as written.
      out.append(t.substr(open, next_open - open));
      pos = next_open;
      continue;
    }
    std::string name(t.substr(open + 1, close - open - 1));
    pos = close + 1;
    auto value = values.find(name);
    bool secret = secret_names.contains(name);
    if (value != values.end())
      out.append(secret ? kSecretMask : std::string_view(value->second));
    else if (secret)
      out += NotSetText(name);
    else
      out.append(t.substr(open, close - open + 1));
  }
}

}  // namespace qov::registry
