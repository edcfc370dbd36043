/*
 * Builds the tool that adds one custom server to the config and answers with how its start went.
 * The handler decodes the arguments into the top-level fields and an optional json_config block,
 * takes the entry from one of the two, then checks it and pulls the secrets out of it. The checks
 * run before the adder is called, so a refusal there leaves the config as it was. After a
 * successful add it waits for the server to settle, and the state it gets picks the wording of the
 * answer and the metadata beside it.
 */
#include "mgmt/add_server.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "mgmt/entry_checks.h"
#include "mgmt/header_credentials.h"
#include "mgmt/input_checks.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/secret_checks.h"
#include "mgmt/tool_texts.h"

namespace qov::mgmt {

using detail::Json;
using lifecycle::State;

namespace {

constexpr std::string_view kDescription =
    "Add an MCP server here \u2014 never edit MCP config files by hand; QOV writes the config "
    "and starts the server. For a stdio server give alias, command and args, e.g. {\"alias\": "
    "\"time\", \"command\": \"uvx\", \"args\": [\"mcp-server-time\"]} for a PyPI package or "
    "{\"alias\": \"time\", \"command\": \"npx\", \"args\": [\"-y\", \"<npm-package>\"]} for npm; "
    "url for a remote HTTP server; image for a container. Use this for servers not in a "
    "registry \u2014 for registry servers use qov__enable_server.";

// Builds the tool's name, description and input schema. The schema requires just alias: the rule
// that exactly one of command, url, image or json_config must be given is not expressed here, so
// the handler enforces it.
mcp::JsonObject definition() {
  base::json::Writer s;
  auto prop = [&s](std::string_view name, std::string_view type, std::string_view description) {
    s.Key(name).BeginObject().Member("type", type).Member("description", description).EndObject();
  };
  // Array members need a nested items object giving the element type, which prop cannot write.
  auto list = [&s](std::string_view name, std::string_view description) {
    s.Key(name)
        .BeginObject()
        .Member("type", "array")
        .Key("items")
        .BeginObject()
        .Member("type", "string")
        .EndObject()
        .Member("description", description)
        .EndObject();
  };
  s.BeginObject().Member("type", "object").Key("properties").BeginObject();
  prop("alias", "string", "Config alias for the server");
  prop("command", "string",
       "Command to run (stdio server), e.g. \"uvx\" for a PyPI package or \"npx\" for npm");
  prop("url", "string", "Endpoint URL (remote HTTP server)");
  prop("image", "string", "Docker/OCI image (container server)");
  list("args", "Command-line arguments, e.g. [\"mcp-server-time\"] when command is uvx");
  prop("env", "object", "Environment variables");
  prop("json_config", "object",
       "Server config object in standard MCP client format (command, url, image, args, env, "
       "headers)");
  s.Key("tools_default")
      .BeginObject()
      .Member("type", "string")
      .Key("enum")
      .BeginArray()
      .String("enabled")
      .String("disabled")
      .EndArray()
      .Member("description", "Default tool visibility for this server (enabled or disabled)")
      .EndObject();
  list("enabled_tools", "Tool names to force-enable regardless of default");
  s.EndObject().Key("required").BeginArray().String("alias").EndArray().EndObject();
  mcp::JsonObject tool;
  tool.SetString("name", kAddServerToolName)
      .SetString("description", kDescription)
      .Set("inputSchema", s.Take());
  return tool;
}

// Has three outcomes that callers tell apart: an error for a wrong type, an empty optional when
// the member is not given, and a list, which may itself be empty. Because of this an explicit []
// is not the same as leaving the member out.
base::Result<std::optional<config::TextList>> stringList(const Json& obj, const char* key) {
  auto member = detail::OptionalMember(obj, key, Json::value_t::array);
  if (!member) return base::Fail(member.error());
  if (!*member) return std::optional<config::TextList>();
  config::TextList out;
  for (const Json& item : **member) {
    // One bad element refuses the whole list; ["a", 1] for args fails with "got an element of type
    // number" instead of keeping "a".
    if (!item.is_string())
      return base::Fail(base::Errorf("{}: expected an array of strings, got an element of type {}",
                                     key, item.type_name()));
    out.push_back(item.get<std::string>());
  }
  return std::optional<config::TextList>(std::move(out));
}

// The object counterpart of stringList, with the same three outcomes. Values are not converted, so
// {"PORT": 80} under env is refused as "env.PORT: expected a string, got number".
base::Result<std::optional<config::TextMap>> stringMap(const Json& obj, const char* key) {
  auto member = detail::OptionalMember(obj, key, Json::value_t::object);
  if (!member) return base::Fail(member.error());
  if (!*member) return std::optional<config::TextMap>();
  config::TextMap out;
  for (const auto& [name, value] : (*member)->items()) {
    if (!value.is_string())
      return base::Fail(
          base::Errorf("{}.{}: expected a string, got {}", key, name, value.type_name()));
    out[name] = value.get<std::string>();
  }
  return std::optional<config::TextMap>(std::move(out));
}

// The server fields as they were sent, used both for the top-level arguments and for json_config.
// An empty command, url or image means it was not given, while the optionals keep "not given"
// apart from "given but empty".
struct transport {
  std::string command, url, image;
  std::optional<config::TextList> args;
  std::optional<config::TextMap> env, headers;
};

// Stops at the first member of the wrong type. With with_headers false, a headers member is
// neither read nor refused; the handler passes true just for json_config, the one place where the
// schema offers headers.
base::Result<transport> decodeTransport(const Json& obj, bool with_headers) {
  transport t;
  // Pairs each key with the address of its field, so the three strings share one decode and error
  // path.
  for (auto [key, target] :
       {std::pair{"command", &t.command}, std::pair{"url", &t.url}, std::pair{"image", &t.image}}) {
    auto v = detail::StringMember(obj, key);
    if (!v) return base::Fail(v.error());
    *target = std::move(*v);
  }
  auto args = stringList(obj, "args");
  if (!args) return base::Fail(args.error());
  t.args = std::move(*args);
  auto env = stringMap(obj, "env");
  if (!env) return base::Fail(env.error());
  t.env = std::move(*env);
  if (with_headers) {
    auto headers = stringMap(obj, "headers");
    if (!headers) return base::Fail(headers.error());
    t.headers = std::move(*headers);
  }
  return t;
}

std::string secretPage(std::string_view dashboard_url, std::string_view alias) {
  return buildSecretURL(dashboard_url, alias);
}

// Returns raw JSON so that the metadata carries a real array, such as ["API_KEY"], and not a
// string holding one.
base::json::RawJson textList(const std::vector<std::string>& items) {
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
  return w.Take();
}

}  // namespace

// The handler takes over the shared pointers and the URL, so it keeps its collaborators alive for
// as long as the tool entry exists. None of the three pointers has to be set: each is tested
// before it is used.
mcp::ToolEntry NewAddServerTool(std::shared_ptr<ServerAdder> adder,
                                std::shared_ptr<lifecycle::HealthRegistry> health,
                                std::shared_ptr<const ToolLister> tools,
                                std::string dashboard_url) {
  auto handler = [adder = std::move(adder), health = std::move(health), tools = std::move(tools),
                  dashboard_url = std::move(dashboard_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    // Decoding failures go back as a tool result marked as an error, which the calling model can
    // read and correct, and not as a failed Result.
    auto invalid = [](const base::Error& err) {
      return toolError("invalid parameters: " + err.Message());
    };
    auto args = detail::DecodeArguments(req.params);
    if (!args) return invalid(args.error());
    auto alias = detail::StringMember(*args, "alias");
    if (!alias) return invalid(alias.error());
    // Decoded even when json_config is present, so a top-level args of the wrong type is refused
    // although its value would not be used.
    auto direct = decodeTransport(*args, false);
    if (!direct) return invalid(direct.error());
    auto json_config = detail::OptionalMember(*args, "json_config", Json::value_t::object);
    if (!json_config) return invalid(json_config.error());
    std::optional<transport> block;
    if (*json_config) {
      auto decoded = decodeTransport(**json_config, true);
      // The prefix tells the two sources apart: a number in the block's env reads "json_config:
      // env.A: expected a string, got number".
      if (!decoded) return invalid(base::Wrap(decoded.error(), "json_config"));
      block = std::move(*decoded);
    }
    auto tools_default = detail::StringMember(*args, "tools_default");
    if (!tools_default) return invalid(tools_default.error());
    auto enabled_tools = stringList(*args, "enabled_tools");
    if (!enabled_tools) return invalid(enabled_tools.error());
    // StringMember gives an empty string for a missing member, so presence is looked up
    // separately. The contains test has to come first, because operator[] on a mutable object
    // would insert a null member.
    const bool has_tools_default =
        args->contains("tools_default") && !(*args)["tools_default"].is_null();

    if (alias->empty()) return toolError("alias is required");
    // Settles which source is used: it refuses combinations such as url with image, or command
    // with json_config, and its direct flag tells whether a top-level transport was given.
    AddTransports transports =
        validateAddTransports(direct->command, direct->url, direct->image, block.has_value());
    if (transports.error) return *transports.error;

    ServerConfig entry;
    // With a block the whole entry comes from it. Top-level args and env are not merged in, so an
    // env sent beside json_config does not reach the entry.
    if (block) {
      if (block->command.empty() && block->url.empty() && block->image.empty())
        return toolError("json_config must include at least one of command, url, or image");
      entry.command = block->command;
      entry.url = block->url;
      entry.image = block->image;
      entry.args = block->args;
      entry.env = block->env;
      entry.headers = block->headers;
    } else if (transports.direct) {
      entry.command = direct->command;
      entry.url = direct->url;
      entry.image = direct->image;
      entry.args = direct->args;
      entry.env = direct->env;
    } else {
      return toolError("exactly one of command, url, image, or json_config is required");
    }

    // Runs for command and image servers too; their url is empty and passes.
    if (Refusal refusal = CheckServerURL(entry.url)) return toolError(*refusal);

    // Works on a copy because StripSecretValues edits the map. Both validations come before it, so
    // they also see the variables that are about to be taken out.
    config::TextMap env = entry.env.value_or(config::TextMap{});
    if (auto refusal = validateEnvKeys(env)) return *refusal;
    if (auto refusal = validateEnvValues(env)) return *refusal;
    // For {"API_KEY": "sk-1", "PORT": "80"} this leaves PORT in env and returns API_KEY; the value
    // sk-1 is dropped, not kept for storing.
    std::vector<std::string> secret_names = StripSecretValues(env);
    // An env that was not sent stays unset instead of becoming an empty map. The local env is
    // moved from here and must not be read afterwards.
    if (entry.env) entry.env = std::move(env);

    // Literal credentials in headers become secrets of the server, referenced by name.
    std::vector<SecretInput> secret_values;
    if (entry.headers) {
      // Hands over the names still used in env as taken, so that a secret made from a header can
      // be named apart from them.
      std::set<std::string> taken;
      if (entry.env)
        for (const auto& [key, _] : *entry.env) taken.insert(key);
      secret_values = SecureHeaderCredentials(*entry.headers, std::move(taken), secret_names);
    }
    // Relies on SecureHeaderCredentials adding one name at the end of secret_names for each value
    // it returns. With API_KEY from env and AUTHORIZATION from a header there are two names and
    // one value, so the resize to 2 - 1 = 1 leaves API_KEY. Names added in another order would cut
    // the wrong one.
    std::vector<std::string> missing = secret_names;
    // The header secrets are stored with the entry; only the env ones are still missing.
    missing.resize(missing.size() - secret_values.size());
    // Lists both kinds of secret, those stored with the entry and those the user still has to
    // enter.
    if (!secret_names.empty()) entry.secrets = secret_names;

    // The comparison is case-sensitive, so "Enabled" is refused; an empty string is let through.
    if (has_tools_default && !tools_default->empty() && *tools_default != "enabled" &&
        *tools_default != "disabled")
      return toolError(fmt::format("tools_default must be \"enabled\" or \"disabled\", got {}",
                                   base::Quote(*tools_default)));
    // The second test is for presence, not content, so an explicit empty enabled_tools still
    // creates the tools section. Without tools_default its first field is an empty string.
    if (has_tools_default || *enabled_tools)
      entry.tools = config::Tools{*tools_default, *enabled_tools, std::nullopt};

    if (!adder) return toolError("config write failed: server manager not wired");
    // A set error means the add failed. An existing alias gets a hint to the configure tool, a
    // validation error is passed on as worded, and the rest are marked as failed writes.
    if (base::Error err = adder->Add(ctx, *alias, entry, secret_values)) {
      if (base::Is(err, kErrAliasExists))
        return toolError(fmt::format(
            "alias {} already exists \u2014 use qov__configure_server to modify it or choose a "
            "different alias",
            base::Quote(*alias)));
      if (base::Is(err, kErrValidation)) return toolError(err.Message());
      return toolError("config write failed: " + err.Message());
    }

    // The entry is already written, so from here on even a stopped server is answered as a
    // successful add. Without health, s keeps its default state and falls to the last case of the
    // switch.
    StableState s;
    if (health) s = waitForStableEnabled(ctx, *health, *alias);
    const std::string page = secretPage(dashboard_url, *alias);
    Meta meta{{"qov_server", base::json::String(*alias)},
              {"qov_state", base::json::String(lifecycle::String(s.state))}};
    if (!missing.empty()) {
      meta["qov_missing_secrets"] = textList(missing);
      meta["qov_secret_url"] = base::json::String(page);
    }
    const std::string names = fmt::format("{}", fmt::join(missing, ", "));
    const std::string& a = *alias;
    std::string text;
    switch (s.state) {
      case State::kRunning: {
        std::vector<ToolInfo> listed;
        if (tools) listed = tools->EnabledToolsForAlias(a);
        meta["qov_tools"] = toolsToMeta(listed);
        text = missing.empty()
                   ? fmt::format(
                         "Added {}. Server is running with {} enabled tools \u2014 listed in "
                         "qov__explore's catalog as {}__<toolname> and called through "
                         "qov__execute; they are not added to your tool list.",
                         a, listed.size(), a)
                   : fmt::format(
                         "Added {}. Server is running with {} enabled tools. Detected potential "
                         "secrets: {} \u2014 direct user to {} to enter them.",
                         a, listed.size(), names, page);
        break;
      }
      // When secrets are missing the text names them in place of the stop reason.
      case State::kStopped:
        text = missing.empty()
                   ? fmt::format("Added {} but server stopped: {}. {}", a, s.reason, stopHint(a))
                   : fmt::format(
                         "Added {}. Server stopped \u2014 detected potential secrets: {}. Direct "
                         "user to {} to enter them. {}",
                         a, names, page, stopHint(a));
        break;
      default:
        // This text does not mention missing secrets; for a starting server they are reported
        // through the metadata alone.
        text = fmt::format("Added {}. Server is still starting. {}", a, startGuidance(a));
        break;
    }
    return toolResult(text, meta);
  };
  return {definition(), std::move(handler)};
}

}  // namespace qov::mgmt
