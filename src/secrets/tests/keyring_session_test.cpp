// Tests against a real Secret Service. They run only inside run_keyring_session.sh,
// which gives each CTest entry a private session bus and a fresh gnome-keyring:
//   Keyring*               an unlocked keyring
//   LockedKeyring*         an unlocked keyring whose collection the test locks
//   NeverUnlockedKeyring*  a keyring that was started but never unlocked
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/files.h"
#include "base/process.h"
#include "config/service.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "secrets/backend.h"
#include "secrets/file_store.h"
#include "secrets/keychain_store.h"
#include "secrets/manager.h"
#include "secrets/resolver.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using namespace std::chrono_literals;

// Refuses to run anywhere but in the private session: these tests write keyring items.
class PrivateKeyringOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QOV_PRIVATE_KEYRING"))
      FAIL() << "run these tests through run_keyring_session.sh (they write keyring items)";
  }
};
const auto* const kPrivateKeyringOnly = ::testing::AddGlobalTestEnvironment(new PrivateKeyringOnly);

config::SecretPath Path(std::string_view kind, std::string name, std::string variable = "") {
  return {std::string(kind), "", "", std::move(variable), std::move(name)};
}
config::SecretSlot Slot(config::SecretPath path) { return {std::move(path), true, "", ""}; }

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Runs secret-tool (the libsecret command-line client) and returns what it printed on
// standard output, then on standard error (where `search` prints the attributes).
std::string SecretTool(std::vector<std::string> args, std::string_view input = "") {
  base::Result<base::Process> p = base::Process::Start({.path = "secret-tool",
                                                        .args = std::move(args),
                                                        .stdin_mode = base::StdioMode::kPipe,
                                                        .stdout_mode = base::StdioMode::kPipe,
                                                        .stderr_mode = base::StdioMode::kPipe});
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return "";
  EXPECT_EQ(base::WriteAll(p->Stdin().Get(), input), 0);
  p->Stdin().Reset();
  // Both outputs are a few lines, far below a pipe's capacity.
  std::string out = ReadAll(p->Stdout().Get());
  out += ReadAll(p->Stderr().Get());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(p->Wait(ctx).has_value());
  return out;
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KeyringFixture : public ::testing::Test {
 protected:
  std::shared_ptr<config::testing::LogSink> log_ = std::make_shared<config::testing::LogSink>();
  logging::Logger logger_{
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{log_})};
  const base::Context bg_ = base::Context::Background();
  std::shared_ptr<KeychainSecretStore> keychain_ = std::make_shared<KeychainSecretStore>();
  std::shared_ptr<FileSecretStore> file_ = ProvideFileSecretStore(bg_, logger_);
  const config::Scope project_ = config::ScopeFromProjectID("0123456789abcdef");
  const config::SecretPath account_ = Path(config::kSecretKindSecret, "ACCOUNT_ID");
};

using KeyringTest = KeyringFixture;

TEST_F(KeyringTest, StoresReplacesAndDeletesOneItem) {
  const std::string user = "alias:weather.secret:ACCOUNT_ID";
  EXPECT_TRUE(keychain_->Get("qov", user).error().SameAs(config::kErrSecretNotFound));
  ASSERT_FALSE(keychain_->SetSecretByPath(bg_, config::Scope(), "weather", account_, "v1"));
  ASSERT_FALSE(keychain_->SetSecretByPath(bg_, config::Scope(), "weather", account_, "v2"));
  EXPECT_EQ(*keychain_->Get("qov", user), "v2");

  std::string items = SecretTool({"search", "--all", "service", "qov", "username", user});
  EXPECT_EQ(Occurrences(items, "label = "), 1u) << items;
  EXPECT_NE(items.find("label = Password for '" + user + "' on 'qov'\n"), std::string::npos)
      << items;
  EXPECT_NE(items.find("secret = v2\n"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.service = qov\n"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.username = " + user + "\n"), std::string::npos) << items;
  EXPECT_EQ(Occurrences(items, "attribute."), 2u) << items;

  ASSERT_FALSE(keychain_->DeleteSecretByPath(bg_, config::Scope(), "weather", account_));
  EXPECT_TRUE(keychain_->DeleteSecretByPath(bg_, config::Scope(), "weather", account_)
                  .SameAs(config::kErrSecretNotFound));
  EXPECT_TRUE(keychain_->Get("qov", user).error().SameAs(config::kErrSecretNotFound));
  EXPECT_EQ(SecretTool({"search", "--all", "service", "qov", "username", user}), "");
}

TEST_F(KeyringTest, ScopesAreIndependentItems) {
  ASSERT_FALSE(keychain_->SetSecretByPath(bg_, config::Scope(), "a", account_, "global"));
  ASSERT_FALSE(keychain_->SetSecretByPath(bg_, project_, "a", account_, "project"));
  EXPECT_EQ(SecretTool({"lookup", "service", "qov", "username", "alias:a.secret:ACCOUNT_ID"}),
            "global");
  EXPECT_EQ(SecretTool({"lookup", "service", "qov", "username",
                        "project:0123456789abcdef.alias:a.secret:ACCOUNT_ID"}),
            "project");
  std::vector<config::SecretSlot> slots = {Slot(account_),
                                           Slot(Path(config::kSecretKindSecret, "OTHER"))};
  EXPECT_EQ(keychain_->ListBySlots("a", slots, project_),
            (std::vector<SecretStatusWithPath>{{"ACCOUNT_ID", account_, true, "keychain"},
                                               {"OTHER", slots[1].path, false, ""}}));
  EXPECT_FALSE(
      keychain_->ListBySlots("a", slots, config::ScopeFromProjectID("ffffffffffffffff"))[0].found);
}

TEST_F(KeyringTest, ReadsItemsAnotherClientWrote) {
  SecretTool({"store", "--label=written elsewhere", "service", "qov", "username",
              "alias:x.remote.variable:region"},
             "eu-west");
  config::SecretPath region = Path(config::kSecretKindRemoteVariable, "", "region");
  EXPECT_EQ(*keychain_->Get("qov", "alias:x.remote.variable:region"), "eu-west");
  EXPECT_EQ(keychain_->ListBySlots("x", {Slot(region)}, config::Scope()),
            (std::vector<SecretStatusWithPath>{{"remote / region", region, true, "keychain"}}));
}

TEST_F(KeyringTest, TheKeyringIsSelectedAndResolvesFirst) {
  BackendSelector selector = ProvideBackendSelector(bg_, logger_);
  EXPECT_EQ(selector.Backend(), kBackendKeychain);
  EXPECT_NE(log_->Text().find("msg=\"secret backend selected\" component=secrets "
                              "backend=keychain\n"),
            std::string::npos)
      << log_->Text();

  std::shared_ptr<SecretManager> manager = ProvideSecretManager(bg_, selector, file_);
  constexpr std::string_view kSecret = "k3yringS3cretValue77";
  ASSERT_FALSE(manager->SetSecretByPath(bg_, config::Scope(), "weather", account_, kSecret));
  EXPECT_EQ(SecretTool({"lookup", "service", "qov", "username", "alias:weather.secret:ACCOUNT_ID"}),
            kSecret);
  EXPECT_FALSE(file_->Get("qov", "alias:weather.secret:ACCOUNT_ID").has_value());
  ASSERT_FALSE(file_->SetSecretByPath(bg_, config::Scope(), "weather", account_, "stale file"));

  // The configuration resolves the keyring's value, and no log line shows it.
  base::testing::TempDir tmp;
  const std::string global = tmp.Path() + "/config.toml";
  std::ofstream(global) << "version = 1\n[servers.weather]\ncommand = \"w\"\n"
                           "secrets = [\"ACCOUNT_ID\"]\n";
  base::Result<std::shared_ptr<config::ConfigService>> service = config::NewConfigService(
      bg_, config::GlobalConfigPath{global}, config::ProjectConfigPath{tmp.Path() + "/p.toml"},
      config::LocalConfigPath{tmp.Path() + "/l.toml"}, logger_, config::ProjectIDFromIdentity("p"),
      ProvideSecretResolver(bg_, ProvideSecretStore(bg_), file_));
  ASSERT_TRUE(service.has_value()) << service.error().Message();
  EXPECT_EQ((*service)->Current()->servers->at("weather").resolved_env.at("ACCOUNT_ID"), kSecret);
  std::vector<SecretStatusWithPath> listed =
      manager->ListBySlots("weather", {Slot(account_)}, config::Scope());
  EXPECT_EQ(listed[0].source, kSourceKeychain);

  // Deleting through the manager leaves the value in neither backend.
  ASSERT_FALSE(manager->DeleteSecretByPath(bg_, config::Scope(), "weather", account_));
  EXPECT_FALSE(manager->ListBySlots("weather", {Slot(account_)}, config::Scope())[0].found);
  EXPECT_TRUE(manager->DeleteSecretByPath(bg_, config::Scope(), "weather", account_)
                  .SameAs(config::kErrSecretNotFound));
  EXPECT_EQ(log_->Text().find(kSecret), std::string::npos) << log_->Text();
}

// Locks the login collection, as a desktop does at a screen lock.
void LockLoginCollection() {
  auto conn = sdbus::createSessionBusConnection();
  auto service = sdbus::createProxy(*conn, "org.freedesktop.secrets", "/org/freedesktop/secrets");
  std::vector<sdbus::ObjectPath> locked;
  sdbus::ObjectPath prompt;
  service->callMethod("Lock")
      .onInterface("org.freedesktop.Secret.Service")
      .withArguments(std::vector<sdbus::ObjectPath>{
          sdbus::ObjectPath("/org/freedesktop/secrets/collection/login")})
      .storeResultsTo(locked, prompt);
  ASSERT_EQ(locked.size(), 1u);
}

// What every keyring that cannot be used must look like to the rest of the program.
void ExpectTheFileIsUsed(KeychainSecretStore& keychain,
                         const std::shared_ptr<FileSecretStore>& file,
                         const config::testing::LogSink& log, const logging::Logger& logger) {
  const base::Context bg = base::Context::Background();
  config::SecretPath path = Path(config::kSecretKindSecret, "K");
  BackendSelector selector = ProvideBackendSelector(bg, logger);
  EXPECT_EQ(selector.Backend(), kBackendFile);
  EXPECT_NE(log.Text().find("msg=\"secret backend selected\" component=secrets backend=file "
                            "path=" +
                            file->Path() + "\n"),
            std::string::npos)
      << log.Text();

  base::Result<std::string> got = keychain.Get("qov", "alias:s.secret:K");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), config::kErrSecretNotFound)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("keychain get: ")) << got.error().Message();
  EXPECT_FALSE(keychain.ListBySlots("s", {Slot(path)}, config::Scope())[0].found);

  // New values go to the file and resolve from there.
  std::shared_ptr<SecretManager> manager = ProvideSecretManager(bg, selector, file);
  ASSERT_FALSE(manager->SetSecretByPath(bg, config::Scope(), "s", path, "in the file"));
  EXPECT_EQ(*file->Get("qov", "alias:s.secret:K"), "in the file");
  std::vector<SecretStatusWithPath> listed =
      manager->ListBySlots("s", {Slot(path)}, config::Scope());
  EXPECT_EQ(listed[0].source, kSourceFile);
  ASSERT_FALSE(manager->DeleteSecretByPath(bg, config::Scope(), "s", path));
}

using LockedKeyringTest = KeyringFixture;

TEST_F(LockedKeyringTest, ALockedCollectionSelectsTheFile) {
  ASSERT_FALSE(keychain_->SetSecretByPath(bg_, config::Scope(), "s",
                                          Path(config::kSecretKindSecret, "K"), "locked away"));
  LockLoginCollection();
  ExpectTheFileIsUsed(*keychain_, file_, *log_, logger_);
}

using NeverUnlockedKeyringTest = KeyringFixture;

TEST_F(NeverUnlockedKeyringTest, WithoutALoginCollectionTheFileIsSelected) {
  EXPECT_TRUE(keychain_->SetSecretByPath(bg_, config::Scope(), "s",
                                         Path(config::kSecretKindSecret, "K"), "v"));
  ExpectTheFileIsUsed(*keychain_, file_, *log_, logger_);
}

}  // namespace
}  // namespace qov::secrets
