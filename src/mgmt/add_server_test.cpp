/*
 * Calls the add tool with JSON arguments and checks both its answer and the config file it leaves
 * behind. A real ServerManager writes to a temporary directory, while secrets go to an in-memory
 * store and the tool list comes from a fake. The server's state is steered by recording a
 * transition in the health registry before the call; without one, the server counts as still
 * starting.
 */
#include "mgmt/add_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/parse.h"
#include "logging/logger.h"
#include "mgmt/testing.h"
#include "mgmt/tool_test_support.h"
#include "testing/base.h"

namespace qov::mgmt {
namespace {

using lifecycle::State;
using testing::CallTool;
using testing::MetaOf;
using testing::TextOf;

// Gives the same list for whatever alias is asked, so a test sets tools to names that already
// carry the alias prefix.
class fakeTools final : public ToolLister {
 public:
  std::vector<ToolInfo> EnabledToolsForAlias(std::string_view) const override { return tools; }
  std::vector<ToolInfo> tools;
};

class AddServerTest : public ::testing::Test {
 protected:
  // Makes a new tool on each call, but over the same manager, health registry and tool list, so a
  // second call sees what the first one wrote.
  mcp::ToolEntry tool() {
    return NewAddServerTool(manager_, health_, tools_, "http://localhost:5000");
  }
  // Tests for existence alone. That is enough to detect a write, because the fixture does not
  // create the file itself.
  bool written() const { return ::access(path_.c_str(), F_OK) == 0; }
  // Reads the entry back through the config parser, so a test checks what a later load would see.
  // A file that does not parse records a failure and yields a default entry, letting the test run
  // on.
  config::Server entry(const std::string& alias) {
    auto layer = config::Parse(testing::ReadFile(path_), path_, config::Layer::kProject);
    EXPECT_TRUE(layer) << layer.error().Message();
    return layer ? layer->servers->at(alias) : config::Server{};
  }
  // Spells out the key under which a secret is stored: project, then alias, then secret name. The
  // identity "p" has to match the one given to manager_, or the lookups would miss.
  std::string key(std::string_view alias, std::string_view name) const {
    return "project:" + config::ProjectIDFromIdentity("p").SecretKey() +
           ".alias:" + std::string(alias) + ".secret:" + std::string(name);
  }

  // The order of these members matters: they are initialized as declared, path_ needs tmp_, and
  // manager_ needs both path_ and secrets_.
  base::testing::TempDir tmp_;
  const std::string path_ = tmp_.Path() + "/project/.qov/config.toml";
  std::shared_ptr<testing::MemorySecrets> secrets_ = std::make_shared<testing::MemorySecrets>();
  std::shared_ptr<ServerManager> manager_ = std::make_shared<ServerManager>(
      path_, logging::Default(), secrets_, nullptr, nullptr, config::ProjectIDFromIdentity("p"));
  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<fakeTools> tools_ = std::make_shared<fakeTools>();
};

TEST_F(AddServerTest, RefusalsWriteNothing) {
  // The rows share one path, so a row that wrote the file would also fail the written() check of
  // those after it. Texts are compared whole, which pins down which check answered when the
  // arguments break several rules, as in the first rows.
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({"command":"run"})", "alias is required"},
      {R"({"alias":"a","args":"x"})", "invalid parameters: args: expected an array, got string"},
      {R"({"alias":"a","json_config":{"env":{"A":1}}})",
       "invalid parameters: json_config: env.A: expected a string, got number"},
      {R"({"alias":"a","command":"run","json_config":{"url":"http://x"}})",
       "json_config is mutually exclusive with command, url, and image"},
      {R"({"alias":"a","url":"http://x","image":"img"})",
       "url is mutually exclusive with command and image"},
      {R"({"alias":"a","json_config":{}})",
       "json_config must include at least one of command, url, or image"},
      {R"({"alias":"a"})", "exactly one of command, url, image, or json_config is required"},
      // An endpoint that is no URL would be written and fail only at start.
      {R"({"alias":"a","url":"not a url"})",
       "invalid url \"not a url\": must be an absolute http or https URL"},
      {R"({"alias":"a","json_config":{"url":"ftp://h.example/x"}})",
       "invalid url \"ftp://h.example/x\": must be an absolute http or https URL"},
      {R"({"alias":")" + std::string(65, 'a') + R"(","command":"run"})",
       "validation error: invalid server alias: must be at most 64 characters long, got 65"},
      {R"({"alias":"a","command":"run","env":{"A=B":"x"}})",
       R"(invalid env key "A=B": must not contain '=')"},
      {R"({"alias":"a","command":"run","env":{"A":"x\ny"}})",
       "invalid env value for key \"A\": must not contain control characters (newline, carriage "
       "return, or null)"},
      {R"({"alias":"a","command":"run","tools_default":"Enabled"})",
       R"(tools_default must be "enabled" or "disabled", got "Enabled")"},
      {R"({"alias":"two__parts","command":"run"})",
       "validation error: " + config::ValidateAlias("two__parts").Message()},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
    // A refusal returns before the handler builds its metadata.
    EXPECT_FALSE(r.Has("_meta")) << c.arguments;
    EXPECT_FALSE(written()) << c.arguments;
  }
  // The duplicate check needs an entry to collide with, so a failure here has to end the test.
  ASSERT_FALSE(CallTool(tool(), R"({"alias":"a","command":"run"})").GetBool("isError"));
  // The second add uses another command, so any overwrite would show up as a difference from this
  // copy.
  const std::string before = testing::ReadFile(path_);
  mcp::JsonObject again = CallTool(tool(), R"({"alias":"a","command":"other"})");
  EXPECT_EQ(TextOf(again),
            "alias \"a\" already exists \xe2\x80\x94 use qov__configure_server to modify it or "
            "choose a different alias");
  EXPECT_EQ(testing::ReadFile(path_), before);
}

TEST_F(AddServerTest, SecretLookingEnvBecomesSecretNames) {
  // Recorded before the add so that the handler's wait finds a settled state for this alias.
  health_->RecordTransition("svc", State::kRunning, "", "");
  tools_->tools = {{"svc__echo", "echoes", R"({"type":"object"})"}};
  mcp::JsonObject r = CallTool(
      tool(),
      R"({"alias":"svc","command":"npx","args":["-y","pkg"],"env":{"API_KEY":"sk-1","PORT":"80"},)"
      R"("enabled_tools":["echo"]})");
  EXPECT_EQ(TextOf(r),
            "Added svc. Server is running with 1 enabled tools. Detected potential secrets: "
            "API_KEY \xe2\x80\x94 direct user to http://localhost:5000/servers/svc/secrets to "
            "enter them.");
  // MetaOf gives the JSON text of the value, hence the brackets and quotes.
  EXPECT_EQ(MetaOf(r, "qov_missing_secrets"), R"(["API_KEY"])");
  EXPECT_EQ(MetaOf(r, "qov_tools"),
            R"([{"name":"svc__echo","description":"echoes","inputSchema":{"type":"object"}}])");
  config::Server e = entry("svc");
  // PORT stays because its name does not look like a secret; API_KEY has moved to the secret names
  // checked next.
  EXPECT_EQ(e.env, (config::TextMap{{"PORT", "80"}}));
  EXPECT_EQ(e.secrets, (config::TextList{"API_KEY"}));
  // The first field is empty because the call sends enabled_tools without tools_default.
  EXPECT_EQ(e.tools, (config::Tools{"", config::TextList{"echo"}, std::nullopt}));
  // Searches the raw file and not the parsed entry, so the value would be found in whatever field
  // it had ended up.
  EXPECT_EQ(testing::ReadFile(path_).find("sk-1"), std::string::npos);
  EXPECT_TRUE(secrets_->Values().empty()) << "the env value is stored nowhere";
}

// A credential written literally into a header is kept as a secret of the server; the
// entry references it by name.
TEST_F(AddServerTest, HeaderCredentialsAreStoredAsSecrets) {
  // Covers four kinds of header: Authorization, a secret-looking name with a literal value, a
  // plain one, and one that already holds a placeholder. The env beside json_config is there to
  // show that it is left out.
  mcp::JsonObject r = CallTool(
      tool(),
      R"({"alias":"remote","env":{"IGNORED":"x"},"json_config":{"url":"https://mcp.example/mcp",)"
      R"("headers":{"Authorization":"Bearer sk-live-123","X-Api-Key":"k-9","X-Org":"acme",)"
      R"("X-Token":"${MY_TOKEN}"}}})");
  EXPECT_FALSE(r.GetBool("isError")) << TextOf(r);
  // An empty string means the key is absent: both names came from headers, so trimming them from
  // the missing list leaves 2 - 2 = 0.
  EXPECT_EQ(MetaOf(r, "qov_missing_secrets"), "") << "both values are stored";
  const std::string file = testing::ReadFile(path_);
  EXPECT_EQ(file.find("sk-live-123"), std::string::npos) << file;
  EXPECT_EQ(file.find("k-9"), std::string::npos) << file;
  config::Server e = entry("remote");
  EXPECT_EQ(e.url, "https://mcp.example/mcp");
  // The secret names are the header names in upper case with dashes turned into underscores, so
  // X-Api-Key becomes X_API_KEY. X-Token keeps its own placeholder.
  EXPECT_EQ(e.headers, (config::TextMap{{"Authorization", "${AUTHORIZATION}"},
                                        {"X-Api-Key", "${X_API_KEY}"},
                                        {"X-Org", "acme"},
                                        {"X-Token", "${MY_TOKEN}"}}));
  // MY_TOKEN is not listed, since a header that already refers to a placeholder adds no secret.
  EXPECT_EQ(e.secrets, (config::TextList{"AUTHORIZATION", "X_API_KEY"}));
  EXPECT_FALSE(e.env.has_value()) << "the top-level env is not used with json_config";
  // The stored value includes the "Bearer " prefix, because the placeholder replaces the whole
  // header value.
  EXPECT_EQ(secrets_->Values(), (std::map<std::string, std::string>{
                                    {key("remote", "AUTHORIZATION"), "Bearer sk-live-123"},
                                    {key("remote", "X_API_KEY"), "k-9"}}));
}

TEST_F(AddServerTest, StartingAndStoppedAnswers) {
  // No transition is recorded for this alias, which leads to the starting answer.
  mcp::JsonObject fresh = CallTool(tool(), R"({"alias":"fresh","command":"run"})");
  EXPECT_TRUE(
      TextOf(fresh).starts_with("Added fresh. Server is still starting. Check "
                                "qov__status(server=\"fresh\") now"))
      << TextOf(fresh);
  EXPECT_EQ(MetaOf(fresh, "qov_state"), R"("starting")");

  // The third argument is the reason, which the answer repeats after "server stopped:".
  health_->RecordTransition("bad", State::kStopped, "init_timeout", "");
  EXPECT_EQ(TextOf(CallTool(tool(), R"({"alias":"bad","command":"run"})")),
            "Added bad but server stopped: init_timeout. The server's own stderr usually names "
            "the cause \xe2\x80\x94 qov__server_logs(server=\"bad\"). State and history: "
            "qov__status(server=\"bad\").");
  // Here the reason is empty and a secret is missing, which selects the other stopped text.
  // Comparing its beginning is enough, as the closing hint is checked in full just above.
  health_->RecordTransition("bad2", State::kStopped, "", "");
  EXPECT_TRUE(
      TextOf(CallTool(tool(), R"({"alias":"bad2","command":"run","env":{"DB_PASSWORD":"p"}})"))
          .starts_with("Added bad2. Server stopped \xe2\x80\x94 detected potential secrets: "
                       "DB_PASSWORD. Direct user to "
                       "http://localhost:5000/servers/bad2/secrets to enter them. The "));
}

}  // namespace
}  // namespace qov::mgmt
