/*
 * Runs the server manager against a real project directory and compares config.toml byte for byte
 * with the text it must contain. A fixture holds the temporary directory, the log sink and the
 * in-memory secret store, catalog and poker; managers built from it share those objects, so what
 * passes from one manager to the next is the file and the state of the fakes. The tests call a
 * change, then look at the returned error, the file, the stored and deleted secret values, the
 * number of pokes and the log. Failures are provoked at chosen points of the transaction (reading,
 * storing a secret, encoding, creating the temporary file, flushing, unlocking) to show what is
 * undone and what stands. The last tests measure waiting on the catalog and on both locks, and use
 * a helper program to contend for the file from other processes.
 */
#include "mgmt/server_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/process.h"
#include "config/merge.h"
#include "config/parse.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "mgmt/testing.h"
#include "secrets/file_store.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::mgmt {
namespace {

using namespace std::chrono_literals;
using base::Error;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// path that cannot be examined gives 0, which differs from the modes the tests ask for.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// F_OK asks for existence alone, so a file whose mode forbids reading still counts as present.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Replaces the whole file without going through the manager: no lock, no poke, no rewriting into
// the written form. The directory must exist already, because a stream that cannot open drops the
// text without an error.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Googletest builds a new fixture object for each test, so directory, fakes and log start fresh.
// Members are initialised in declaration order, and several use earlier ones: the paths grow out
// of `tmp_`, and `logger_` writes to `log_`. Reordering them would read members before they are
// constructed.
class ServerManagerTest : public ::testing::Test {
 protected:
  // Each call gives a separate manager with its own in-process lock over the same file and fakes.
  // The default identity is the one `project_key_` is computed from, so that key() matches what
  // the manager stores; a test that passes another identity has to spell its keys itself.
  std::shared_ptr<ServerManager> make(ServerManagerHooks hooks = {},
                                      config::ProjectID id = config::ProjectIDFromIdentity("p")) {
    return std::make_shared<ServerManager>(path_, logger_, secrets_, catalog_, poker_, id,
                                           std::move(hooks));
  }
  // A file that cannot be read gives its error text in angle brackets, so a failed comparison
  // shows the reason instead of an empty string.
  std::string file() const {
    auto text = base::ReadWholeFile(path_);
    return text ? *text : "<" + text.error().Message() + ">";
  }
  // Puts hand-written text in place before a manager runs. ASSERT_FALSE returns from this helper
  // only, so the test body goes on even when the directory could not be made.
  void seed(std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(qov_dir_, 0750));
    writeFile(path_, text);
  }
  // The smallest server Add accepts: one transport and nothing else.
  static ServerConfig command(std::string cmd) {
    ServerConfig s;
    s.command = std::move(cmd);
    return s;
  }
  // A path of kind "secret" is the plain named form, the one whose stored key the helper below can
  // spell. Paths of other kinds, such as header variables, have to be built by hand.
  static SecretInput secret(std::string name, std::string value) {
    config::SecretPath p;
    p.kind = "secret";
    p.name = std::move(name);
    return {std::move(p), std::move(value)};
  }
  // Spells the flat key under which the store holds a named secret in the project's scope. For
  // alias x and name A it gives "project:", the project key, then ".alias:x.secret:A". Written out
  // by hand, it also pins the format of the key.
  std::string key(std::string_view alias, std::string_view name) const {
    return "project:" + project_key_ + ".alias:" + std::string(alias) +
           ".secret:" + std::string(name);
  }

  // A context without deadline or cancellation; tests that need an ending derive one from it.
  const base::Context bg_ = base::Context::Background();
  base::testing::TempDir tmp_;
  const std::string project_ = tmp_.Path() + "/project";
  const std::string qov_dir_ = project_ + "/.qov";
  const std::string path_ = qov_dir_ + "/config.toml";
  // Computed from the same identity text as the default in make(); changing one without the other
  // breaks the expected keys.
  const std::string project_key_ = config::ProjectIDFromIdentity("p").SecretKey();
  std::shared_ptr<config::testing::LogSink> log_ = std::make_shared<config::testing::LogSink>();
  // Logs from debug level up into `log_`, so that tests can look for warnings and also prove that
  // none was written.
  logging::Logger logger_{
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{log_})};
  std::shared_ptr<testing::MemorySecrets> secrets_ = std::make_shared<testing::MemorySecrets>();
  std::shared_ptr<testing::FakeCatalog> catalog_ = std::make_shared<testing::FakeCatalog>();
  std::shared_ptr<testing::FakePoker> poker_ = std::make_shared<testing::FakePoker>();
};

TEST_F(ServerManagerTest, FirstWriteCreatesTheProjectDirectoryAndTheFileInTheWrittenForm) {
  ServerConfig s = command("npx");
  s.args = {"-y", "@acme/weather"};
  // Given out of alphabetical order on purpose: the expected file lists A_FIRST before LOG_LEVEL.
  s.env = {{"LOG_LEVEL", "debug"}, {"A_FIRST", "1"}};
  ASSERT_FALSE(make()->Add(bg_, "weather", s, {}));
  // The whole text is compared, so this also fixes which keys appear when unset: text fields are
  // written as empty strings, while the absent volumes, secrets and headers leave no trace.
  EXPECT_EQ(file(),
            "version = 1\n"
            "\n"
            "[servers]\n"
            "  [servers.weather]\n"
            "    source = \"\"\n"
            "    version = \"\"\n"
            "    registry = \"\"\n"
            "    enabled = true\n"
            "    command = \"npx\"\n"
            "    args = [\"-y\", \"@acme/weather\"]\n"
            "    image = \"\"\n"
            "    url = \"\"\n"
            "    transport = \"\"\n"
            "    [servers.weather.env]\n"
            "      A_FIRST = \"1\"\n"
            "      LOG_LEVEL = \"debug\"\n");
  EXPECT_EQ(modeOf(path_), 0600u);
  // The directory is checked in two halves: the owner has full access and others have none. The
  // group bits are left open. The first half also fails when the directory is missing, which the
  // second alone would let pass.
  EXPECT_EQ(modeOf(qov_dir_) & 0700, 0700u);
  EXPECT_EQ(modeOf(qov_dir_) & 0007, 0u);
  auto ignore = base::ReadWholeFile(qov_dir_ + "/.gitignore");
  ASSERT_TRUE(ignore) << ignore.error().Message();
  EXPECT_NE(ignore->find("config.local.toml"), std::string::npos) << *ignore;
  EXPECT_TRUE(exists(path_ + ".lock"));
  EXPECT_EQ(poker_->pokes.load(), 1);
  // Only the file, its lock and the ignore file (and its lock): no temporary file left.
  EXPECT_EQ(base::testing::CountEntries(qov_dir_), 4);
  // The loader reads back what was written.
  auto back = config::LoadLayerOrEmpty(path_, config::Layer::kProject);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares against the arguments handed to Add, closing the circle from argument list to TOML
  // and back.
  EXPECT_EQ(back->servers->at("weather").args, s.args);
}

// Changing one server rewrites the others too. Server b is not touched by the call, yet it gains
// its empty text keys and moves behind a, and its headers are sorted. It gets no `enabled` line,
// because the key was absent and absence is kept. The port stays the integer 5432, since it was
// read from TOML; numbers that arrive as JSON come out as floats in the Enable test.
TEST_F(ServerManagerTest, AHandWrittenFileComesBackWithoutCommentsAndWithEveryTextKey) {
  seed(
      "# my servers\n"
      "version = 1\n"
      "[[registries]]\n"
      "url = \"https://registry.example\"\n"
      "[servers.b]\n"
      "url = \"https://b.example/mcp\" # remote\n"
      "headers = { \"X-Org\" = \"acme\", \"Odd Header\" = \"x\" }\n"
      "[servers.a]\n"
      "command = \"run-a\"\n"
      "[servers.a.inputs.REGION]\n"
      "[servers.a.inputs.DSN.variables]\n"
      "port = 5432\n"
      "[servers.a.tools]\n"
      "disabled = [\"drop\"]\n");
  ASSERT_FALSE(make()->Reenable(bg_, "a"));
  EXPECT_EQ(file(),
            "version = 1\n"
            "\n"
            "[[registries]]\n"
            "  url = \"https://registry.example\"\n"
            "  type = \"\"\n"
            "\n"
            "[servers]\n"
            "  [servers.a]\n"
            "    source = \"\"\n"
            "    version = \"\"\n"
            "    registry = \"\"\n"
            "    enabled = true\n"
            "    command = \"run-a\"\n"
            "    image = \"\"\n"
            "    url = \"\"\n"
            "    transport = \"\"\n"
            "    [servers.a.inputs]\n"
            "      [servers.a.inputs.DSN]\n"
            "        [servers.a.inputs.DSN.variables]\n"
            "          port = 5432\n"
            "      [servers.a.inputs.REGION]\n"
            "    [servers.a.tools]\n"
            "      default = \"\"\n"
            "      disabled = [\"drop\"]\n"
            "  [servers.b]\n"
            "    source = \"\"\n"
            "    version = \"\"\n"
            "    registry = \"\"\n"
            "    command = \"\"\n"
            "    image = \"\"\n"
            "    url = \"https://b.example/mcp\"\n"
            "    transport = \"\"\n"
            "    [servers.b.headers]\n"
            "      \"Odd Header\" = \"x\"\n"
            "      X-Org = \"acme\"\n");
}

// Each case fills more fields than its transport may keep, so a field that leaks through shows up
// in the compared table.
TEST_F(ServerManagerTest, AddKeepsOneTransport) {
  ServerConfig image;
  image.command = "serve";
  image.args = config::TextList{"--port", "1"};
  image.image = "ghcr.io/acme/srv:1";
  image.volumes = config::TextList{"/data:/data"};
  // The image outranks both others: the command stays as what the image runs, and the URL
  // disappears.
  image.url = "https://dropped";
  ServerConfig stdio;
  stdio.command = "serve";
  stdio.url = "https://dropped";
  // Headers belong to the URL and go with it when the command wins.
  stdio.headers = config::TextMap{{"H", "v"}};
  ServerConfig remote;
  remote.url = "https://x.example/mcp";
  remote.headers = config::TextMap{{"Authorization", "Bearer ${TOKEN}"}};
  remote.secrets = config::TextList{"TOKEN"};
  remote.tools = config::Tools{"disabled", config::TextList{"read"}, std::nullopt};
  ServerConfig none;
  // Arguments and environment alone do not make a transport, so this case must be refused.
  none.args = config::TextList{"x"};
  none.env = config::TextMap{{"A", "b"}};
  struct Case {
    const char* name;
    ServerConfig server;
    // One field serves both outcomes: a text that starts with "validation error" is the expected
    // message, anything else the expected table.
    std::string want;  // the server's table after its header, or the error
  } cases[] = {
      {"an image runs the command it is given", image,
       "    source = \"\"\n    version = \"\"\n    registry = \"\"\n    enabled = true\n"
       "    command = \"serve\"\n    args = [\"--port\", \"1\"]\n"
       "    image = \"ghcr.io/acme/srv:1\"\n    volumes = [\"/data:/data\"]\n    url = \"\"\n"
       "    transport = \"\"\n"},
      {"a command drops the url and its headers", stdio,
       "    source = \"\"\n    version = \"\"\n    registry = \"\"\n    enabled = true\n"
       "    command = \"serve\"\n    image = \"\"\n    url = \"\"\n    transport = \"\"\n"},
      {"a url keeps its headers, secrets and tools", remote,
       "    source = \"\"\n    version = \"\"\n    registry = \"\"\n    enabled = true\n"
       "    command = \"\"\n    image = \"\"\n    url = \"https://x.example/mcp\"\n"
       "    transport = \"\"\n    secrets = [\"TOKEN\"]\n    [servers.s.headers]\n"
       "      Authorization = \"Bearer ${TOKEN}\"\n    [servers.s.tools]\n"
       "      default = \"disabled\"\n      enabled = [\"read\"]\n"},
      {"none of the three", none,
       "validation error: exactly one of command, image, or url is required"},
  };
  for (const Case& c : cases) {
    ::unlink(path_.c_str());
    // The file was unlinked just before, so each case meets an empty project. Otherwise the second
    // Add of alias s would fail because the alias exists.
    Error err = make()->Add(bg_, "s", c.server, {});
    if (c.want.starts_with("validation error")) {
      EXPECT_EQ(err.Message(), c.want) << c.name;
      EXPECT_TRUE(base::Is(err, kErrValidation)) << c.name;
      // The refusal comes before the write: with no earlier file, none may appear.
      EXPECT_FALSE(exists(path_)) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(file(), "version = 1\n\n[servers]\n  [servers.s]\n" + c.want) << c.name;
  }
}

TEST_F(ServerManagerTest, AliasChecks) {
  seed("version = 1\n[servers.taken]\ncommand = \"x\"\n");
  // Declares an alias in the local layer only. Since a change reads the project layer alone, this
  // alias must not count as taken in the last check of the test.
  writeFile(qov_dir_ + "/config.local.toml",
            "version = 1\n[servers.local-only]\ncommand = \"l\"\n");
  auto m = make();
  Error exists_err = m->Add(bg_, "taken", command("y"), {});
  EXPECT_EQ(exists_err.Message(), "alias already exists: \"taken\"");
  EXPECT_TRUE(base::Is(exists_err, kErrAliasExists));
  base::json::RawJson no_inputs, no_remote;
  // Enable shares the rule with Add: an alias already in the project file is refused whatever its
  // source.
  Error enable_exists = m->Enable(bg_, "taken", "", {}, {}, no_inputs, no_remote, {});
  EXPECT_TRUE(base::Is(enable_exists, kErrAliasExists)) << enable_exists.Message();

  struct Case {
    std::string alias, want;
    // The cause expected beneath kErrValidation; the loop asks for both in the same error.
    const Error& sentinel;
  } cases[] = {
      {"a__b", "validation error: invalid server alias: \"a__b\" must not contain \"__\"",
       config::kErrInvalidServerAlias},
      {"qov", "validation error: reserved server alias: \"qov\"", config::kErrReservedServerAlias},
      {"", "validation error: invalid server alias: must not be empty",
       config::kErrInvalidServerAlias},
      {"a.b",
       "validation error: invalid server alias: \"a.b\" contains invalid character '.' (must be "
       "alphanumeric, dash, or underscore)",
       config::kErrInvalidServerAlias},
  };
  const std::string before = file();
  for (const Case& c : cases) {
    Error err = m->Add(bg_, c.alias, command("y"), {});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, kErrValidation)) << c.alias;
    // One error answers to both sentinels, so a caller can test for the general validation failure
    // or for the exact alias rule.
    EXPECT_TRUE(base::Is(err, c.sentinel)) << c.alias;
  }
  EXPECT_EQ(file(), before);
  // An alias of another layer only gets a project entry of its own.
  ASSERT_FALSE(m->Add(bg_, "local-only", command("p"), {}));
  EXPECT_TRUE(
      config::LoadLayerOrEmpty(path_, config::Layer::kProject)->servers->contains("local-only"));
}

// Two declared secrets, one plain declared field and undeclared inputs go in. What is declared
// secret must vanish from the inputs, from the remote variables and from the list of names, while
// the rest reaches the file.
TEST_F(ServerManagerTest, EnableKeepsCatalogSecretsOutAndPinsTheLatestVersion) {
  registry::SettingsField api_key;
  api_key.name = "API_KEY";
  api_key.kind = "env";
  api_key.secret = true;
  registry::SettingsField region;
  region.name = "REGION";
  region.kind = "env";
  registry::SettingsField tenant;
  tenant.name = "tenant_key";
  // A field of this kind is looked up among the remote's variables, not among the inputs.
  tenant.kind = "remote-variable";
  tenant.secret = true;
  // The caller passes no version to Enable; the one in the file has to come from this entry.
  catalog_->entry.version = "2.3.1";
  catalog_->entry.settings_schema = {api_key, region, tenant};

  // API_KEY is given as a bare string and not as an object with a `value`. The secret must be
  // recognised in this form as well; the Configure test covers the object form.
  base::json::RawJson inputs =
      R"({"API_KEY":"sk-live-1","REGION":{"value":"eu"},"PORT":{"value":8080}})";
  base::json::RawJson remote = R"({"variables":{"tenant_key":"tk-2","replicas":3,"tls":true}})";
  // API_KEY is declared secret by the catalog, so its name is dropped from the list; OTHER is
  // unknown to the catalog and stays.
  ASSERT_FALSE(make()->Enable(bg_, "weather", "com.acme/weather", {"API_KEY", "OTHER"},
                              {{"LOG_LEVEL", "info"}}, inputs, remote, {}));
  // JSON values change their form on the way: an input's value becomes text, so 8080 is written as
  // "8080", while a remote variable keeps its kind and the number 3 becomes the float 3.0. The
  // boolean stays a boolean.
  EXPECT_EQ(file(),
            "version = 1\n"
            "\n"
            "[servers]\n"
            "  [servers.weather]\n"
            "    source = \"com.acme/weather\"\n"
            "    version = \"2.3.1\"\n"
            "    registry = \"\"\n"
            "    enabled = true\n"
            "    command = \"\"\n"
            "    image = \"\"\n"
            "    url = \"\"\n"
            "    transport = \"\"\n"
            "    secrets = [\"OTHER\"]\n"
            "    [servers.weather.env]\n"
            "      LOG_LEVEL = \"info\"\n"
            "    [servers.weather.inputs]\n"
            "      [servers.weather.inputs.PORT]\n"
            "        value = \"8080\"\n"
            "      [servers.weather.inputs.REGION]\n"
            "        value = \"eu\"\n"
            "    [servers.weather.remote]\n"
            "      [servers.weather.remote.variables]\n"
            "        replicas = 3.0\n"
            "        tls = true\n");
  // The caller's maps lost the secret values too.
  EXPECT_EQ(inputs, R"({"REGION":{"value":"eu"},"PORT":{"value":8080}})");
  // Only the secret member is cut out. The numbers keep their JSON spelling here, although the
  // file shows 3.0.
  EXPECT_EQ(remote, R"({"variables":{"replicas":3,"tls":true}})");
  // The latest version was asked for, from any registry.
  EXPECT_EQ(catalog_->Calls(),
            (std::vector<testing::FakeCatalog::Call>{{"com.acme/weather", "", ""}}));

  // A catalog that cannot answer: nothing is written.
  catalog_->error = Error::New("source-unavailable");
  base::json::RawJson none;
  // The catalog's own message is kept behind the "schema unavailable" prefix, and the sentinel can
  // still be found through it.
  Error err = make()->Enable(bg_, "other", "com.acme/other", {}, {}, none, none, {});
  EXPECT_EQ(err.Message(), "schema unavailable: source-unavailable");
  EXPECT_TRUE(base::Is(err, kErrSchemaUnavailable));
  EXPECT_FALSE(
      config::LoadLayerOrEmpty(path_, config::Layer::kProject)->servers->contains("other"));
}

// Names that look secret are split from their values: the name goes to `secrets` in the file, the
// value to the store. LOG_LEVEL does not look secret and stays in the environment table.
TEST_F(ServerManagerTest, SecretLookingEnvironmentIsStoredAsASecretAndNeverWritten) {
  ServerConfig s = command("serve");
  s.env = {{"GITHUB_TOKEN", "ghp-value-1"}, {"LOG_LEVEL", "debug"}, {"EMPTY_SECRET", ""}};
  ASSERT_FALSE(make()->Add(bg_, "gh", s, {}));
  const std::string text = file();
  EXPECT_EQ(text.find("ghp-value-1"), std::string::npos) << text;
  // Looks for the assignment and not the bare name, because the name rightly appears in the list
  // of secrets.
  EXPECT_EQ(text.find("GITHUB_TOKEN ="), std::string::npos) << text;
  EXPECT_NE(text.find("    secrets = [\"EMPTY_SECRET\", \"GITHUB_TOKEN\"]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      LOG_LEVEL = \"debug\"\n"), std::string::npos) << text;
  // Comparing the whole map also shows that EMPTY_SECRET stored nothing: an empty value adds the
  // name to the entry but no value to the store.
  EXPECT_EQ(secrets_->Values(),
            (std::map<std::string, std::string>{{key("gh", "GITHUB_TOKEN"), "ghp-value-1"}}));

  // A value given for the same secret wins over the environment's.
  ServerConfig t = command("serve");
  t.env = config::TextMap{{"API_KEY", "from-env"}};
  // The same name arrives twice, from the environment and from the caller's secrets. Storing the
  // environment's value last would overwrite the explicit one.
  ASSERT_FALSE(make()->Add(bg_, "t", t, {secret("API_KEY", "given")}));
  EXPECT_EQ(secrets_->Values().at(key("t", "API_KEY")), "given");

  // The same for an enable.
  base::json::RawJson none;
  ASSERT_FALSE(make()->Enable(bg_, "e", "", {}, {{"DB_PASSWORD", "pw-3"}}, none, none, {}));
  EXPECT_EQ(file().find("pw-3"), std::string::npos);
  EXPECT_EQ(secrets_->Values().at(key("e", "DB_PASSWORD")), "pw-3");
}

// The second of three secrets is refused. The first must be deleted again and the third not kept,
// and the file must not change, since secrets are stored before it is written.
TEST_F(ServerManagerTest, ASecretThatCannotBeStoredRollsBackTheOthersAndWritesNothing) {
  seed("version = 1\n[servers.keep]\ncommand = \"k\"\n");
  const std::string before = file();
  config::SecretPath header;
  header.kind = "header.variable";
  header.header = "Authorization";
  header.variable = "token";
  // The refused key is computed through the library because the path is a header variable, whose
  // key the fixture's helper cannot spell.
  secrets_->fail_set = {
      config::ScopedKeyFor(config::ScopeFromProjectID(project_key_), "x", header)};
  Error err = make()->Add(bg_, "x", command("c"),
                          {secret("FIRST", "1"), {header, "2"}, secret("THIRD", "3")});
  // The message names the secret by its variable, "token", and carries no value.
  EXPECT_TRUE(err.Message().starts_with("storing secret token: store refused ")) << err.Message();
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(secrets_->Values().empty());
  // FIRST is the only deletion: the refused secret was not stored, and THIRD appears neither here
  // nor among the values, so the work stopped at the failure.
  EXPECT_EQ(secrets_->Deleted(), std::vector<std::string>{key("x", "FIRST")});
  EXPECT_EQ(poker_->pokes.load(), 0);
}

// The failure comes after the secrets are stored and before the file is replaced, so the rollback
// has two values to take back.
TEST_F(ServerManagerTest, AWriteThatFailsLeavesTheFileAndNoStoredSecret) {
  // This first Add also creates the ignore file and the lock file. Without them the next call
  // would have to create files in a read-only directory before it ever reached the write.
  ASSERT_FALSE(make()->Add(bg_, "keep", command("k"), {}));
  const std::string before = file();
  // Without write permission on the directory no temporary file can be created, while the existing
  // files can still be opened.
  ASSERT_EQ(::chmod(qov_dir_.c_str(), 0500), 0);
  Error err;
  {
    // The mode bits alone do not stop a process running with root's rights, so the failing Add
    // runs inside this scope. It ends before the mode is put back.
    testing::ScopedPermissionChecks checks;
    ASSERT_TRUE(checks.Ok());
    ServerConfig s = command("c");
    s.env = config::TextMap{{"SERVICE_TOKEN", "tok-9"}};
    err = make()->Add(bg_, "x", s, {secret("API_KEY", "sk-1")});
  }
  ASSERT_EQ(::chmod(qov_dir_.c_str(), 0750), 0);
  EXPECT_EQ(err.Message(),
            "writing config: createtemp " + qov_dir_ + "/.config-*.toml: permission denied");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(secrets_->Values().empty());
  // The rollback covers both sources: the secret the caller gave, then the one taken out of the
  // environment.
  EXPECT_EQ(secrets_->Deleted(),
            (std::vector<std::string>{key("x", "API_KEY"), key("x", "SERVICE_TOKEN")}));
  EXPECT_EQ(poker_->pokes.load(), 1);  // the first Add only
}

// Stores in a real secrets file and ends the caller's context once a value is stored.
class cancellingStore final : public secrets::SecretManager {
 public:
  // Takes the cancel function of the very request that will store the value, so the context ends
  // in the middle of a transaction.
  cancellingStore(std::shared_ptr<secrets::FileSecretStore> file, base::CancelFunc cancel)
      : file_(std::move(file)), cancel_(std::move(cancel)) {}
  // Stores first and cancels afterwards: the value is really in the file store, and everything the
  // manager does next runs with the caller's context already ended.
  Error SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                        std::string_view alias, const config::SecretPath& path,
                        std::string_view value) override {
    Error err = file_->SetSecretByPath(ctx, scope, alias, path, value);
    cancel_();
    return err;
  }
  // Hands the received context on unchanged. If the rollback passed the ended request context
  // along, the real store would see it.
  Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                           std::string_view alias, const config::SecretPath& path) override {
    return file_->DeleteSecretByPath(ctx, scope, alias, path);
  }
  std::vector<secrets::SecretStatusWithPath> ListBySlots(
      std::string_view alias, const std::vector<config::SecretSlot>& slots,
      const config::Scope& scope) const override {
    return file_->ListBySlots(alias, slots, scope);
  }

 private:
  std::shared_ptr<secrets::FileSecretStore> file_;
  base::CancelFunc cancel_;
};

TEST_F(ServerManagerTest, ACancelledRequestWhoseWriteFailsStillDeletesItsSecrets) {
  auto file_store =
      std::make_shared<secrets::FileSecretStore>(tmp_.Path() + "/data/secrets.toml", logger_);
  base::CancelableContext request = base::WithCancel(bg_);
  auto store = std::make_shared<cancellingStore>(file_store, request.cancel);
  // Built directly, because make() is tied to the in-memory store.
  ServerManager m(path_, logger_, store, catalog_, poker_, config::ProjectIDFromIdentity("p"));
  // Invalid UTF-8 cannot be encoded: the write fails after the secret was stored.
  Error err = m.Add(request.ctx, "x", command("bad\xff"), {secret("API_KEY", "sk-1")});
  // The encoding error is reported and not the cancellation, so the ended context did not replace
  // the real cause.
  EXPECT_EQ(err.Message(), "writing config: encoding TOML: invalid UTF-8 in servers.x")
      << err.Message();
  // Confirms that the store was reached and the context had ended; without this the test could
  // pass without exercising the rollback at all.
  EXPECT_TRUE(request.ctx.Done());
  base::Result<std::string> left = file_store->Get("qov", key("x", "API_KEY"));
  ASSERT_FALSE(left.has_value()) << "still stored: " << *left;
  EXPECT_TRUE(base::Is(left.error(), config::kErrSecretNotFound)) << left.error().Message();
  // A rollback that failed would have left this warning, so a count of zero shows the deletion
  // itself succeeded.
  EXPECT_EQ(log_->Count("rolling back partial secret write failed; an inert orphaned secret may "
                        "remain"),
            0);
}

// Two secrets are stored, the write fails, and deleting the first is refused. B must still be
// deleted: one refused deletion does not end the rollback.
TEST_F(ServerManagerTest, AFailingRollbackIsLoggedAndTheCauseReturned) {
  secrets_->fail_delete = {key("x", "A")};
  Error err = make()->Add(bg_, "x", command("bad\xff"), {secret("A", "1"), secret("B", "2")});
  // The caller learns why the change failed; the trouble during clean-up goes to the log only.
  EXPECT_TRUE(err.Message().starts_with("writing config: encoding TOML")) << err.Message();
  EXPECT_EQ(secrets_->Values(), (std::map<std::string, std::string>{{key("x", "A"), "1"}}));
  const std::string logged = log_->Text();
  EXPECT_NE(
      logged.find("level=WARN msg=\"rolling back partial secret write failed; an inert "
                  "orphaned secret may remain\" component=mgmt alias=x secret=A error=\"delete "
                  "refused " +
                  key("x", "A") + "\""),
      std::string::npos)
      << logged;
  // The stored value "1" must not appear in quotes anywhere in the log; the warning identifies the
  // secret by alias and name.
  EXPECT_EQ(logged.find("\"1\""), std::string::npos);
}

// Once the rename has happened the new file is in place, so a failed flush no longer counts as a
// failed change. Treating it as one would delete the secrets of an entry that is already live.
TEST_F(ServerManagerTest, AnUnflushedDirectoryAfterTheRenameKeepsTheEntryAndItsSecrets) {
  ServerManagerHooks hooks;
  // Replaces the directory flush with a failure; the write and the rename before it are real.
  hooks.sync_dir = [](const std::string& dir) {
    return base::Errorf("fsync dir {}: sync: input/output error", dir);
  };
  auto m = make(hooks);
  ASSERT_FALSE(m->Add(bg_, "x", command("c"), {secret("API_KEY", "sk-1")}));
  EXPECT_TRUE(config::LoadLayerOrEmpty(path_, config::Layer::kProject)->servers->contains("x"));
  EXPECT_EQ(secrets_->Values().at(key("x", "API_KEY")), "sk-1");
  // The poke is still due, since readers must see the entry.
  EXPECT_EQ(poker_->pokes.load(), 1);
  EXPECT_NE(
      log_->Text().find("level=WARN msg=\"config written but its directory was not flushed\" "
                        "component=mgmt path=" +
                        path_ + " error=\"fsync dir " + qov_dir_ + ": sync: input/output error\""),
      std::string::npos)
      << log_->Text();
  // The entry is live: a retry is told so, and the stored value stays.
  Error again = m->Add(bg_, "x", command("c"), {secret("API_KEY", "sk-1")});
  EXPECT_TRUE(base::Is(again, kErrAliasExists));
  // The refused retry must not roll back a secret that belongs to the existing entry.
  EXPECT_EQ(secrets_->Values().at(key("x", "API_KEY")), "sk-1");
}

TEST_F(ServerManagerTest, SecretsOfAProjectWithoutIdentityGoToTheGlobalScope) {
  auto m = make({}, config::ProjectID());
  ASSERT_FALSE(m->Add(bg_, "x", command("c"), {secret("API_KEY", "sk-1")}));
  // Without an identity the key has no "project:" part and starts at the alias.
  EXPECT_EQ(secrets_->Values(),
            (std::map<std::string, std::string>{{"alias:x.secret:API_KEY", "sk-1"}}));
}

TEST_F(ServerManagerTest, EnableDisableAndRemove) {
  seed("version = 1\n[servers.a]\ncommand = \"a\"\nenabled = true\n");
  writeFile(qov_dir_ + "/config.local.toml", "version = 1\n[servers.elsewhere]\ncommand = \"e\"\n");
  auto m = make();
  // Reads the file again on each call and returns a copy of the entry, so a check sees what was
  // last written. An alias that is not in the project file makes at() throw.
  auto entry = [&](const std::string& alias) {
    return config::LoadLayerOrEmpty(path_, config::Layer::kProject)->servers->at(alias);
  };
  ASSERT_FALSE(m->Disable(bg_, "a"));
  // The field is optional, and an absent value does not equal false: this demands an explicit
  // `enabled = false`.
  EXPECT_EQ(entry("a").enabled, false);
  EXPECT_EQ(entry("a").command, "a");
  ASSERT_FALSE(m->Reenable(bg_, "a"));
  EXPECT_EQ(entry("a").enabled, true);
  // Re-enabling an enabled entry still rewrites the file.
  writeFile(path_, "version = 1\n[servers.a]\ncommand = \"a\"\nenabled = true # on\n");
  // The trailing comment "# on" is the marker. The setting itself does not change, so only the
  // lost comment can show that the file was rewritten.
  ASSERT_FALSE(m->Reenable(bg_, "a"));
  EXPECT_EQ(file().find("# on"), std::string::npos);

  // The built-in server gets an entry holding only `enabled`.
  ASSERT_FALSE(m->Disable(bg_, "ui_builder"));
  EXPECT_NE(file().find("  [servers.ui_builder]\n    source = \"\"\n    version = \"\"\n"
                        "    registry = \"\"\n    enabled = false\n    command = \"\"\n"
                        "    image = \"\"\n    url = \"\"\n    transport = \"\"\n"),
            std::string::npos)
      << file();
  ASSERT_FALSE(m->Reenable(bg_, "ui_builder"));
  EXPECT_EQ(entry("ui_builder").enabled, true);
  // The alias has a project entry by now, from the Disable above, and is refused all the same: the
  // reservation depends on the alias, not on the file.
  Error reserved = m->Remove(bg_, "ui_builder");
  EXPECT_EQ(reserved.Message(), "reserved alias, cannot be removed: \"ui_builder\"");
  EXPECT_TRUE(base::Is(reserved, kErrReservedAlias));

  // Only project entries are changed.
  ConfigPatch patch;
  // The alias "elsewhere" exists in the local layer alone, and each operation must treat it as
  // unknown. Removing "qov" gives the same error and not the reserved one, although Add refuses
  // that alias as reserved.
  for (auto op : std::vector<std::function<Error()>>{
           [&] { return m->Disable(bg_, "elsewhere"); },
           [&] { return m->Reenable(bg_, "elsewhere"); },
           [&] { return m->Remove(bg_, "elsewhere"); },
           [&] { return m->Configure(bg_, "elsewhere", patch).error(); },
           [&] { return m->Remove(bg_, "qov"); }}) {
    Error err = op();
    EXPECT_TRUE(base::Is(err, kErrServerNotFound)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("server not found: \"")) << err.Message();
  }

  ASSERT_FALSE(m->Remove(bg_, "a"));
  writeFile(path_, "version = 1\n[servers.last]\ncommand = \"l\"\n");
  secrets_->Put(key("last", "K"), "v");
  ASSERT_FALSE(m->Remove(bg_, "last"));
  // With the last entry gone the empty [servers] header remains, so the file keeps its written
  // form.
  EXPECT_EQ(file(), "version = 1\n\n[servers]\n");
  // Stored values of a removed server stay.
  EXPECT_EQ(secrets_->Values().count(key("last", "K")), 1u);
}

// The command has the wrong type, so the loader refuses the layer. Going on would mean rewriting
// the file from a layer that could not be read, and losing what the user wrote.
TEST_F(ServerManagerTest, AFileTheLoaderRefusesBlocksEveryChange) {
  seed("version = 1\n[servers.a]\ncommand = 3\n");
  const std::string before = file();
  auto m = make();
  base::json::RawJson none;
  ConfigPatch patch;
  // The list is built in full before the loop starts: all six changes have run by the time the
  // first error is checked.
  for (Error err :
       {m->Add(bg_, "b", command("b"), {secret("K", "v")}),
        m->Enable(bg_, "b", "", {}, {}, none, none, {}), m->Reenable(bg_, "a"),
        m->Disable(bg_, "a"), m->Remove(bg_, "a"), m->Configure(bg_, "a", patch).error()}) {
    EXPECT_TRUE(err.Message().starts_with("reading config: " + path_ + ": malformed TOML"))
        << err.Message();
  }
  EXPECT_EQ(file(), before);
  // Add was given a secret; that none is stored shows the file is read before any value goes to
  // the store.
  EXPECT_TRUE(secrets_->Values().empty());
}

// Configure does not choose between transports as Add does. It puts the URL beside the existing
// command, and the check of the resulting layer stops the write.
TEST_F(ServerManagerTest, AChangeTheLoaderWouldRefuseIsNotWritten) {
  seed("version = 1\n[servers.a]\ncommand = \"run\"\n");
  const std::string before = file();
  ConfigPatch patch;
  patch.url = "https://a.example/mcp";
  auto got = make()->Configure(bg_, "a", patch);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Message(),
      "writing config: " + path_ + ": server \"a\": url with command: mutually exclusive fields");
  EXPECT_TRUE(base::Is(got.error(), config::kErrMutuallyExclusiveFields));
  EXPECT_EQ(file(), before);
}

// One patch exercises the merge rules together: each seeded value is there to be kept, replaced or
// deleted by a particular field, and the full file text shows the outcome.
TEST_F(ServerManagerTest, ConfigureMergeRules) {
  seed(
      "version = 1\n"
      "[servers.a]\n"
      "command = \"run\"\n"
      "args = [\"--old\"]\n"
      "secrets = [\"TOKEN\", \"KEEP\"]\n"
      "[servers.a.env]\n"
      "TOKEN = \"placeholder\"\n"
      "LEVEL = \"info\"\n"
      "[servers.a.inputs.TEXT]\n"
      "value = \"stays\"\n"
      "[servers.a.inputs.DROP]\n"
      "value = \"x\"\n"
      "[servers.a.inputs.DSN]\n"
      "value = \"old\"\n"
      "[servers.a.inputs.DSN.variables]\n"
      "host = \"h\"\n"
      "gone = \"g\"\n"
      "[servers.a.remote.variables]\n"
      "region = \"us\"\n"
      "[servers.a.tools]\n"
      "default = \"disabled\"\n");
  // Deliberately a different scope from the fixture's project key. Deletions that use it prove
  // that the clean-up asks the poker for the alias's scope and does not take the manager's own.
  poker_->scope = config::ScopeFromProjectID("00000000000000ab");
  secrets_->Put("project:00000000000000ab.alias:a.secret:TOKEN", "t");
  secrets_->Put("project:00000000000000ab.alias:a.secret:KEEP", "k");
  ConfigPatch patch;
  // TOKEN is both a variable and a listed secret name. Clearing the variable also takes the name
  // out of `secrets`, and so its stored value goes after the write.
  patch.env = config::TextMap{{"TOKEN", ""}, {"LEVEL", "debug"}, {"NEW", "1"}};
  // An empty list is present, so it replaces the old arguments and is written as `args = []`;
  // leaving the field unset would have kept "--old".
  patch.args = config::TextList{};
  // TEXT gets a bare string, which is neither null nor an object, and keeps its old value. DROP is
  // deleted. DSN takes the text "5432", loses `gone`, keeps `host` and gains `port`, written as
  // 8080.0. NEWIN, an empty object, creates an input without a value.
  patch.inputs =
      R"({"TEXT":"ignored","DROP":null,"DSN":{"value":5432,"variables":{"gone":null,"port":8080}},"NEWIN":{}})";
  // Null removes `region` and `zone` is added, so the table ends up with the new variable alone.
  patch.remote = R"({"variables":{"region":null,"zone":"b"}})";
  // The outer optional is set and the inner one is empty: that means "remove the override",
  // whereas an unset outer optional would leave the tools alone.
  patch.tools = std::optional<config::Tools>();
  patch.secrets = {"EXTRA", "KEEP"};
  // KEEP is added and removed by the same patch, and the removal wins; of the names, only EXTRA is
  // left.
  patch.delete_secrets = {"KEEP"};
  patch.version = "";
  // An empty map is still present, which is why the file shows a headers table without members.
  patch.headers = config::TextMap{};
  auto got = make()->Configure(bg_, "a", patch);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->detected.empty());
  EXPECT_EQ(file(),
            "version = 1\n"
            "\n"
            "[servers]\n"
            "  [servers.a]\n"
            "    source = \"\"\n"
            "    version = \"\"\n"
            "    registry = \"\"\n"
            "    command = \"run\"\n"
            "    args = []\n"
            "    image = \"\"\n"
            "    url = \"\"\n"
            "    transport = \"\"\n"
            "    secrets = [\"EXTRA\"]\n"
            "    [servers.a.headers]\n"
            "    [servers.a.env]\n"
            "      LEVEL = \"debug\"\n"
            "      NEW = \"1\"\n"
            "    [servers.a.inputs]\n"
            "      [servers.a.inputs.DSN]\n"
            "        value = \"5432\"\n"
            "        [servers.a.inputs.DSN.variables]\n"
            "          host = \"h\"\n"
            "          port = 8080.0\n"
            "      [servers.a.inputs.NEWIN]\n"
            "      [servers.a.inputs.TEXT]\n"
            "        value = \"stays\"\n"
            "    [servers.a.remote]\n"
            "      [servers.a.remote.variables]\n"
            "        zone = \"b\"\n");
  // The returned entry must equal what a fresh load gives, so callers can use it without reading
  // the file again.
  EXPECT_EQ(got->entry, config::LoadLayerOrEmpty(path_, config::Layer::kProject)->servers->at("a"));
  // After the write, the removed names' values go, in the scope the alias's entry takes.
  EXPECT_EQ(secrets_->Deleted(),
            (std::vector<std::string>{"project:00000000000000ab.alias:a.secret:TOKEN",
                                      "project:00000000000000ab.alias:a.secret:KEEP"}));
  EXPECT_TRUE(secrets_->Values().empty());
}

// Two kinds of secrets arrive in one patch: one the catalog declares and one that only looks like
// a secret by its name. Both must stay out of the file and be reported.
TEST_F(ServerManagerTest, ConfigureKeepsSecretValuesOutAndReportsThem) {
  seed(
      "version = 1\n[servers.w]\nsource = \"com.acme/weather\"\nversion = \"1.0.0\"\n"
      "registry = \"https://reg.example\"\n");
  registry::SettingsField key_field;
  key_field.name = "API_KEY";
  key_field.kind = "env";
  key_field.secret = true;
  catalog_->entry.settings_schema = {key_field};
  ConfigPatch patch;
  patch.inputs = R"({"API_KEY":{"value":"sk-secret"},"REGION":{"value":"eu"}})";
  // ACCESS_TOKEN carries a value and is taken out; OLD_TOKEN is empty, which asks for a deletion,
  // so it is neither reported nor added to the names.
  patch.env = config::TextMap{{"ACCESS_TOKEN", "at-secret"}, {"OLD_TOKEN", ""}};
  // API_KEY is dropped from this list because the catalog declares it; MANUAL is not declared and
  // is kept.
  patch.secrets = {"API_KEY", "MANUAL"};
  auto got = make()->Configure(bg_, "w", patch);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string text = file();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("at-secret"), std::string::npos) << text;
  // Declared names are not added to `secrets`; a secret-looking variable's name is.
  EXPECT_NE(text.find("    secrets = [\"MANUAL\", \"ACCESS_TOKEN\"]\n"), std::string::npos) << text;
  config::SecretPath input_path;
  input_path.kind = "input";
  input_path.name = "API_KEY";
  config::SecretPath secret_path;
  secret_path.kind = "secret";
  secret_path.name = "ACCESS_TOKEN";
  // The paths differ in kind: a declared input is reported as "input", a variable found by its
  // name as "secret". The caller needs the path to store each value in the right slot.
  EXPECT_EQ(got->detected, (std::vector<DetectedSchemaSecret>{{"API_KEY", input_path},
                                                              {"ACCESS_TOKEN", secret_path}}));
  EXPECT_EQ(patch.inputs, R"({"REGION":{"value":"eu"}})");
  // The pinned version and the entry's registry are asked for.
  EXPECT_EQ(catalog_->Calls(), (std::vector<testing::FakeCatalog::Call>{
                                   {"com.acme/weather", "1.0.0", "https://reg.example"}}));
  // An empty version unpins and asks for the latest.
  ConfigPatch unpin;
  // The empty text is a value here, not an absence: it clears the pin 1.0.0 before the lookup, so
  // the catalog is asked without a version while the registry stays.
  unpin.version = "";
  ASSERT_TRUE(make()->Configure(bg_, "w", unpin));
  EXPECT_EQ(catalog_->Calls().back(),
            (testing::FakeCatalog::Call{"com.acme/weather", "", "https://reg.example"}));
  EXPECT_NE(file().find("    version = \"\"\n"), std::string::npos);
}

TEST_F(ServerManagerTest, ConfigureStoresTheValuesThatComeWithItAndRollsThemBackOnFailure) {
  seed("version = 1\n[servers.r]\nurl = \"https://h.example/mcp\"\n");
  ConfigPatch patch;
  // The file holds only this reference; the value travels separately and goes to the store under
  // the name it refers to.
  patch.headers = config::TextMap{{"Authorization", "${AUTHORIZATION}"}};
  patch.secrets = {"AUTHORIZATION"};
  patch.secret_values = {secret("AUTHORIZATION", "Bearer t0k")};
  ASSERT_TRUE(make()->Configure(bg_, "r", patch));
  EXPECT_EQ(secrets_->Values(),
            (std::map<std::string, std::string>{{key("r", "AUTHORIZATION"), "Bearer t0k"}}));
  EXPECT_EQ(file().find("t0k"), std::string::npos) << file();

  // A write that fails takes its values back out of the store and leaves the file.
  const std::string before = file();
  ConfigPatch bad;
  // The invalid byte cannot be encoded as TOML, so the failure comes after OTHER has been stored.
  bad.command = "bad\xff";
  bad.secret_values = {secret("OTHER", "v")};
  EXPECT_FALSE(make()->Configure(bg_, "r", bad));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(secrets_->Values().count(key("r", "OTHER")), 0u);
  // The last deletion is OTHER, which shows it was stored and taken back rather than not stored at
  // all.
  EXPECT_EQ(secrets_->Deleted().back(), key("r", "OTHER"));
}

// Closes the descriptor of the config lock behind the manager's back while the lock is
// held, so letting go of it fails.
class lockClosingStore final : public secrets::SecretManager {
 public:
  explicit lockClosingStore(std::string lock_path) : lock_path_(std::move(lock_path)) {}
  // The manager calls this while it holds the file lock, which makes it the place to reach that
  // lock's descriptor. It looks through /proc/self/fd, so it depends on Linux; starting at 3
  // spares the standard streams.
  Error SetSecretByPath(const base::Context&, const config::Scope&, std::string_view,
                        const config::SecretPath&, std::string_view) override {
    for (int fd = 3; fd < 1024; ++fd) {
      char target[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink does not end the text with a zero byte, so the comparison below uses the returned
      // length.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // The link shows the resolved path, so `lock_path_` matches only if it is spelled without
      // symbolic links.
      if (n > 0 && std::string(target, n) == lock_path_) ::close(fd);
    }
    // Reports success so that the transaction goes on to write the file and only the unlocking
    // fails.
    return {};
  }
  Error DeleteSecretByPath(const base::Context&, const config::Scope&, std::string_view,
                           const config::SecretPath&) override {
    return {};
  }
  std::vector<secrets::SecretStatusWithPath> ListBySlots(std::string_view,
                                                         const std::vector<config::SecretSlot>&,
                                                         const config::Scope&) const override {
    return {};
  }

 private:
  std::string lock_path_;
};

TEST_F(ServerManagerTest, ALockThatCannotBeReleasedIsLoggedAndTheChangeStands) {
  ASSERT_FALSE(base::MkdirAll(qov_dir_, 0750));
  auto store = std::make_shared<lockClosingStore>(path_ + ".lock");
  ServerManager m(path_, logger_, store, catalog_, poker_, config::ProjectIDFromIdentity("p"));
  // The secret is what makes the manager call the store; without one the descriptor would stay
  // open and the unlock would succeed.
  EXPECT_FALSE(m.Add(bg_, "x", command("c"), {secret("A", "1")}));
  EXPECT_NE(file().find("[servers.x]"), std::string::npos) << file();
  const std::string logged = log_->Text();
  // "bad file descriptor" shows that the unlock ran on the descriptor closed above. By then the
  // file is written, so this is a warning and the Add reports success.
  EXPECT_NE(logged.find("level=WARN msg=\"failed to release config file lock\" component=mgmt "
                        "error=\"flock " +
                        path_ + ".lock: bad file descriptor\" path=" + path_ + ".lock"),
            std::string::npos)
      << logged;
  // The next change takes the lock again.
  EXPECT_FALSE(make()->Add(bg_, "y", command("c"), {}));
}

TEST_F(ServerManagerTest, ConfigureBoundsTheCatalogLookup) {
  seed("version = 1\n[servers.w]\nsource = \"com.acme/weather\"\n");
  const std::string before = file();
  // From here on the fake gives no answer until the lookup's context ends.
  catalog_->block = true;
  // The lookup is bounded by the caller's context or 5 s, whichever ends first.
  auto [ctx, cancel] = base::WithTimeout(bg_, 300ms);
  ConfigPatch patch;
  const auto start = std::chrono::steady_clock::now();
  auto got = make()->Configure(ctx, "w", patch);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "schema unavailable: context deadline exceeded");
  // Well under the manager's own 5 s, so it was the caller's 300 ms that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(file(), before);

  const auto bounded_start = std::chrono::steady_clock::now();
  // The same call without a caller's deadline: now only the manager's own bound can end it, hence
  // at least 5 s. The upper limit of 10 s leaves room for a slow machine.
  got = make()->Configure(bg_, "w", patch);
  const auto took = std::chrono::steady_clock::now() - bounded_start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrSchemaUnavailable));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(file(), before);
}

TEST_F(ServerManagerTest, OneTransactionAtATimeInTheProcess) {
  seed("version = 1\n[servers.w]\nsource = \"com.acme/weather\"\n");
  catalog_->block = true;
  // Both threads must use this one manager, because the in-process lock is a member of it; two
  // calls of make() would meet only at the file lock.
  auto m = make();
  // Lets the test end the blocked lookup, and with it the first transaction, when it chooses.
  base::CancelableContext holder = base::WithCancel(bg_);
  std::thread configure([&] {
    ConfigPatch patch;
    (void)m->Configure(holder.ctx, "w", patch);
  });
  // Wait until the configure holds the transaction (it is waiting for the catalog).
  for (int i = 0; i < 500 && catalog_->Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(catalog_->Calls().size(), 1u);
  auto [ctx, cancel] = base::WithTimeout(bg_, 150ms);
  Error err = m->Add(ctx, "x", command("c"), {});
  // The bare deadline error, without the "acquiring config lock" prefix of a file lock timeout,
  // places the wait at the in-process lock.
  EXPECT_TRUE(err.SameAs(base::kErrDeadlineExceeded)) << err.Message();
  // Ending the lookup makes Configure fail and give up the lock, so the Add after the join can go
  // through.
  holder.cancel();
  configure.join();
  ASSERT_FALSE(m->Add(bg_, "x", command("c"), {}));
}

TEST_F(ServerManagerTest, ALockHeldByAnotherProcessIsRetriedUntilTheContextEnds) {
  ASSERT_FALSE(make()->Add(bg_, "seed", command("s"), {}));
  // The helper program takes the lock from a process of its own. Its pipes are the signals: it
  // reports on standard output that it holds the lock, and keeps it until its standard input is
  // closed.
  base::Result<base::Process> holder =
      base::Process::Start({.path = QOV_MGMT_CONFIG_WRITER,
                            .args = {"hold", path_ + ".lock"},
                            .stdin_mode = base::StdioMode::kPipe,
                            .stdout_mode = base::StdioMode::kPipe});
  ASSERT_TRUE(holder) << holder.error().Message();
  char held[5] = {};
  // Blocks until the helper has answered, so the lock is known to be held before the timing
  // starts.
  ASSERT_EQ(::read(holder->Stdout().Get(), held, 5), 5);
  ASSERT_EQ(std::string_view(held, 5), "held\n");
  const std::string before = file();

  auto m = make();
  // The wait is ended once by cancellation and once by a deadline, and each cause must be
  // recognisable in the wrapped error.
  for (const auto& c : base::testing::EndedContextCases()) {
    base::CancelableContext ctx =
        c.deadline ? base::WithTimeout(bg_, 250ms) : base::WithCancel(bg_);
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(250ms);
        ctx.cancel();
      });
    const auto start = std::chrono::steady_clock::now();
    // The secret is passed to show the order of steps: values are stored only after the file lock
    // is taken, so a wait that fails leaves none behind.
    Error err = m->Add(ctx.ctx, "x", command("c"), {secret("K", "v")});
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(err.Message(), std::string("acquiring config lock: ") + c.want.Message()) << c.name;
    EXPECT_TRUE(base::Is(err, c.want)) << c.name;
    // Ten milliseconds less than the 250 ms, to allow for timer inaccuracy. It shows that the
    // writer kept trying until the context ended and did not give up at the first refusal.
    EXPECT_GE(took, 240ms) << c.name;
    EXPECT_TRUE(secrets_->Values().empty()) << c.name;
  }
  EXPECT_EQ(file(), before);

  // Released while a writer waits: it takes the lock at its next try, 100 ms apart.
  std::thread release([&holder] {
    std::this_thread::sleep_for(300ms);
    // Closing the pipe gives the helper end of input, on which it lets the lock go and exits.
    holder->Stdin().Reset();
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = m->Add(bg_, "x", command("c"), {});
  const auto took = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(took, 300ms);
  // With tries 100 ms apart, a lock freed after about 300 ms should be taken by about 400 ms; 2 s
  // is a generous limit.
  EXPECT_LT(took, 2s);
  auto [wctx, wcancel] = base::WithTimeout(bg_, 10s);
  EXPECT_TRUE(holder->Wait(wctx).value().Success());
}

// The in-process lock means nothing between processes, so only the file lock keeps one writer from
// reading the file, being overtaken, and writing back a version without the other's entry.
TEST_F(ServerManagerTest, TwoProcessesAddingAtOnceBothLand) {
  constexpr int kEach = 15;
  std::vector<base::Process> writers;
  // Distinct prefixes keep the aliases of the two processes apart, so no Add can fail on an
  // existing alias.
  for (const char* prefix : {"left", "right"}) {
    base::Result<base::Process> p =
        base::Process::Start({.path = QOV_MGMT_CONFIG_WRITER,
                              .args = {"add", path_, prefix, std::to_string(kEach)},
                              .stderr_mode = base::StdioMode::kPipe});
    // Both processes are started before either is waited for; waiting inside this loop would run
    // them one after the other.
    ASSERT_TRUE(p) << p.error().Message();
    writers.push_back(std::move(*p));
  }
  for (base::Process& p : writers) {
    auto [ctx, cancel] = base::WithTimeout(bg_, 60s);
    base::Result<base::ExitStatus> st = p.Wait(ctx);
    ASSERT_TRUE(st);
    // Zeroed and read one byte short, so the text stays terminated when it is printed on failure.
    char buf[512] = {};
    (void)::read(p.Stderr().Get(), buf, sizeof buf - 1);
    EXPECT_TRUE(st->Success()) << st->String() << ": " << buf;
  }
  EXPECT_EQ(modeOf(path_), 0600u);
  auto layer = config::LoadLayerOrEmpty(path_, config::Layer::kProject);
  ASSERT_TRUE(layer) << layer.error().Message();
  // Thirty entries, 15 from each side. A single lost update would leave fewer.
  ASSERT_EQ(layer->servers->size(), 2u * kEach);
  // Written in the written form: encoding what was read gives the file byte for byte.
  std::string expected = "version = 1\n\n[servers]\n";
  // Goes through the servers in the loaded map's own order, which must also be the order in the
  // file.
  for (const auto& [alias, entry] : *layer->servers) {
    // The alias holds all that is needed to rebuild its entry: "left-3" splits at the dash into
    // "left" and "3", giving the command "serve-left", the arguments "--instance" and "3", and
    // INSTANCE = "3".
    const std::string prefix = alias.substr(0, alias.find('-'));
    const std::string i = alias.substr(alias.find('-') + 1);
    expected += "  [servers." + alias +
                "]\n"
                "    source = \"\"\n    version = \"\"\n    registry = \"\"\n"
                "    enabled = true\n    command = \"serve-" +
                prefix +
                "\"\n"
                "    args = [\"--instance\", \"" +
                i +
                "\"]\n"
                "    image = \"\"\n    url = \"\"\n    transport = \"\"\n"
                "    [servers." +
                alias + ".env]\n      INSTANCE = \"" + i + "\"\n";
  }
  // A byte for byte match rules out leftovers of interleaved writes that a successful parse alone
  // might not reveal.
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(base::testing::CountEntries(qov_dir_), 4);  // no temporary file left behind
}

}  // namespace
}  // namespace qov::mgmt
