#include "secrets/manager.h"

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "secrets/resolver.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using config::testing::ScopedEnv;

config::SecretPath Path(std::string_view kind, std::string name, std::string variable = "") {
  return {std::string(kind), "", "", std::move(variable), std::move(name)};
}
config::SecretSlot Slot(config::SecretPath path) { return {std::move(path), false, "", ""}; }

// Stands for the keyring: items by scoped key; `broken` makes every call fail the way an
// unusable keyring does.
class FakeKeyring final : public config::SecretStore, public SecretManager {
 public:
  base::Result<std::string> Get(std::string_view, std::string_view user) const override {
    std::lock_guard lock(mu_);
    if (broken) return base::Fail(base::Wrap(broken, "keychain get"));
    auto it = items.find(std::string(user));
    if (it == items.end()) return base::Fail(config::kErrSecretNotFound);
    return it->second;
  }
  base::Error SetSecretByPath(const base::Context&, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override {
    std::lock_guard lock(mu_);
    if (broken) return broken;
    items[config::ScopedKeyFor(scope, alias, path)] = std::string(value);
    return {};
  }
  base::Error DeleteSecretByPath(const base::Context&, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override {
    std::lock_guard lock(mu_);
    if (broken) return base::Wrap(broken, "keychain delete");
    return items.erase(config::ScopedKeyFor(scope, alias, path)) ? base::Error{}
                                                                 : config::kErrSecretNotFound;
  }
  std::vector<SecretStatusWithPath> ListBySlots(std::string_view,
                                                const std::vector<config::SecretSlot>&,
                                                const config::Scope&) const override {
    ADD_FAILURE() << "the manager lists through its resolver";
    return {};
  }

  std::map<std::string, std::string> items;
  base::Error broken;

 private:
  mutable std::mutex mu_;
};

class SecretsTest : public ::testing::Test {
 protected:
  BackendAwareSecretManager Manager(std::string_view backend) {
    return BackendAwareSecretManager(BackendSelector(std::string(backend), file_->Path()), keyring_,
                                     file_, resolver_);
  }
  void PutFile(const config::Scope& scope, std::string_view alias, const config::SecretPath& path,
               std::string_view value) {
    ASSERT_FALSE(file_->SetSecretByPath(bg_, scope, alias, path, value));
  }

  base::testing::TempDir tmp_;
  const base::Context bg_ = base::Context::Background();
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  std::shared_ptr<FileSecretStore> file_ =
      std::make_shared<FileSecretStore>(tmp_.Path() + "/secrets.toml", logging::Logger());
  std::shared_ptr<SecretResolver> resolver_ = std::make_shared<SecretResolver>(keyring_, file_);
  const config::SecretPath region_ = Path(config::kSecretKindSecret, "Region");
};

TEST_F(SecretsTest, TheKeyringWinsOverTheFileAndTheFileOverTheEnvironment) {
  ScopedEnv env("MY_SERVER__Region", "from env");
  EXPECT_EQ(resolver_->ResolveByPath(config::Scope(), "my-server", region_)->source, kSourceEnv);
  PutFile(config::Scope(), "my-server", region_, "from file");
  std::optional<SecretResolver::Resolved> got =
      resolver_->ResolveByPath(config::Scope(), "my-server", region_);
  EXPECT_EQ(got->value, "from file");
  EXPECT_EQ(got->source, kSourceFile);
  keyring_->items["alias:my-server.secret:Region"] = "from keyring";
  got = resolver_->Resolve(config::Scope(), "my-server", "Region");
  EXPECT_EQ(got->value, "from keyring");
  EXPECT_EQ(got->source, kSourceKeychain);
}

TEST_F(SecretsTest, FailingStoresArePassedOverInSilence) {
  keyring_->broken = base::Error::New("no session bus");
  PutFile(config::Scope(), "s", region_, "file value");
  EXPECT_EQ(resolver_->ResolveByPath(config::Scope(), "s", region_)->value, "file value");

  // A malformed file holds nothing either; the environment still answers.
  std::ofstream(file_->Path(), std::ios::trunc) << "[global\n";
  ScopedEnv env("S__Region", "env value");
  EXPECT_EQ(resolver_->ResolveByPath(config::Scope(), "s", region_)->value, "env value");
}

TEST_F(SecretsTest, OnlySecretsAndInputsComeFromTheEnvironment) {
  ScopedEnv region("MY_SERVER__Region", "eu");
  ScopedEnv empty("MY_SERVER__Empty", "");
  struct Case {
    config::SecretPath path;
    bool found;
  } cases[] = {
      {Path(config::kSecretKindSecret, "Region"), true},
      {Path(config::kSecretKindInput, "Region"), true},
      {Path(config::kSecretKindHeader, "Region"), false},
      {Path(config::kSecretKindRemoteVariable, "", "Region"), false},
      {Path(config::kSecretKindSecret, "Empty"), false},
  };
  std::vector<config::SecretSlot> slots;
  for (const Case& c : cases) {
    EXPECT_EQ(resolver_->ResolveByPath(config::Scope(), "my-server", c.path).has_value(), c.found)
        << c.path.kind << " " << c.path.name;
    slots.push_back(Slot(c.path));
  }
  std::vector<SecretStatusWithPath> listed =
      resolver_->ListBySlots("my-server", slots, config::Scope());
  ASSERT_EQ(listed.size(), slots.size());
  EXPECT_EQ(listed[0], (SecretStatusWithPath{"Region", cases[0].path, true, "env"}));
  EXPECT_EQ(listed[3], (SecretStatusWithPath{"remote / Region", cases[3].path, false, ""}));
  EXPECT_EQ(resolver_->ListWithSource("my-server", {"Region", "Empty"}, config::Scope()),
            (std::vector<SecretStatus>{{"Region", true, "env"}, {"Empty", false, ""}}));
}

TEST_F(SecretsTest, AStoredEmptyValueIsFound) {
  ScopedEnv env("S__Region", "env value");
  keyring_->items["alias:s.secret:Region"] = "";
  std::optional<SecretResolver::Resolved> got =
      resolver_->ResolveByPath(config::Scope(), "s", region_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "");
  EXPECT_EQ(got->source, kSourceKeychain);
}

TEST_F(SecretsTest, NewValuesGoToTheSelectedBackend) {
  BackendAwareSecretManager keychain = Manager(kBackendKeychain);
  ASSERT_FALSE(keychain.SetSecretByPath(bg_, config::Scope(), "s", region_, "k"));
  EXPECT_EQ(keyring_->items.at("alias:s.secret:Region"), "k");
  EXPECT_TRUE(
      base::Is(file_->Get("qov", "alias:s.secret:Region").error(), config::kErrSecretNotFound));

  BackendAwareSecretManager file = Manager(kBackendFile);
  ASSERT_FALSE(file.SetSecretByPath(bg_, config::Scope(), "t", region_, "f"));
  EXPECT_EQ(*file_->Get("qov", "alias:t.secret:Region"), "f");
  EXPECT_FALSE(keyring_->items.contains("alias:t.secret:Region"));

  // The selected store's failure comes back unchanged.
  keyring_->broken = base::Error::New("no session bus");
  EXPECT_TRUE(
      keychain.SetSecretByPath(bg_, config::Scope(), "s", region_, "k").SameAs(keyring_->broken));
}

TEST_F(SecretsTest, DeletingRemovesTheValueFromBothBackends) {
  for (std::string_view backend : {kBackendKeychain, kBackendFile}) {
    SCOPED_TRACE(backend);
    BackendAwareSecretManager manager = Manager(backend);
    // Held only by the other backend, or by both: gone everywhere afterwards.
    keyring_->items["alias:s.secret:Region"] = "k";
    ASSERT_FALSE(manager.DeleteSecretByPath(bg_, config::Scope(), "s", region_));
    keyring_->items["alias:s.secret:Region"] = "k";
    PutFile(config::Scope(), "s", region_, "f");
    ASSERT_FALSE(manager.DeleteSecretByPath(bg_, config::Scope(), "s", region_));
    EXPECT_FALSE(resolver_->ResolveByPath(config::Scope(), "s", region_).has_value());
    PutFile(config::Scope(), "s", region_, "f");
    ASSERT_FALSE(manager.DeleteSecretByPath(bg_, config::Scope(), "s", region_));
    EXPECT_FALSE(resolver_->ResolveByPath(config::Scope(), "s", region_).has_value());

    base::Error absent = manager.DeleteSecretByPath(bg_, config::Scope(), "s", region_);
    EXPECT_TRUE(absent.SameAs(config::kErrSecretNotFound)) << absent.Message();
  }
}

TEST_F(SecretsTest, AnUnusableKeyringFailsADeleteOnlyWhenItIsSelected) {
  keyring_->broken = base::Error::New("no session bus");
  PutFile(config::Scope(), "s", region_, "f");

  base::Error err =
      Manager(kBackendKeychain).DeleteSecretByPath(bg_, config::Scope(), "s", region_);
  EXPECT_TRUE(base::Is(err, keyring_->broken)) << err.Message();
  EXPECT_EQ(err.Message(), "keychain delete: no session bus");
  EXPECT_FALSE(resolver_->ResolveByPath(config::Scope(), "s", region_).has_value());

  PutFile(config::Scope(), "s", region_, "f");
  BackendAwareSecretManager file = Manager(kBackendFile);
  EXPECT_FALSE(file.DeleteSecretByPath(bg_, config::Scope(), "s", region_));
  base::Error absent = file.DeleteSecretByPath(bg_, config::Scope(), "s", region_);
  EXPECT_TRUE(absent.SameAs(config::kErrSecretNotFound)) << absent.Message();
}

TEST_F(SecretsTest, ListingReportsEverySource) {
  ScopedEnv env("S__C", "env");
  keyring_->items["alias:s.secret:A"] = "k";
  PutFile(config::Scope(), "s", Path(config::kSecretKindSecret, "B"), "f");
  std::vector<config::SecretSlot> slots = {
      Slot(Path(config::kSecretKindSecret, "A")), Slot(Path(config::kSecretKindSecret, "B")),
      Slot(Path(config::kSecretKindSecret, "C")), Slot(Path(config::kSecretKindSecret, "D"))};
  auto manager = std::make_shared<BackendAwareSecretManager>(Manager(kBackendKeychain));
  std::vector<SecretStatusWithPath> listed = manager->ListBySlots("s", slots, config::Scope());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].source, kSourceKeychain);
  EXPECT_EQ(listed[1].source, kSourceFile);
  EXPECT_EQ(listed[2].source, kSourceEnv);
  EXPECT_FALSE(listed[3].found);

  EXPECT_EQ(StoredListerAdapter(manager).ListStored(bg_, "s", slots, config::Scope()),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(StoredListerAdapter(nullptr).ListStored(bg_, "s", slots, config::Scope()),
            (std::vector<bool>(4, false)));
}

TEST_F(SecretsTest, TheWiringUsesTheOverridesOfTheStartupContext) {
  keyring_->items["alias:s.secret:Region"] = "k";
  PutFile(config::Scope(), "s", Path(config::kSecretKindSecret, "Other"), "f");

  std::shared_ptr<const config::SecretResolver> two = ProvideSecretResolver(bg_, keyring_, file_);
  EXPECT_EQ(two->Resolve(config::Scope(), "s", region_), "k");
  EXPECT_EQ(two->Resolve(config::Scope(), "s", Path(config::kSecretKindSecret, "Other")), "f");

  // A single store replaces both backends.
  auto only = std::make_shared<FakeKeyring>();
  only->items["alias:s.secret:Region"] = "only";
  base::Context with_store =
      bg_.WithValue(kSecretStoreKey, std::shared_ptr<const config::SecretStore>(only));
  std::shared_ptr<const config::SecretResolver> single =
      ProvideSecretResolver(with_store, keyring_, file_);
  EXPECT_EQ(single->Resolve(config::Scope(), "s", region_), "only");
  EXPECT_EQ(single->Resolve(config::Scope(), "s", Path(config::kSecretKindSecret, "Other")),
            std::nullopt);
  EXPECT_EQ(ProvideSecretStore(with_store), only);

  // A resolver placed in the context wins over everything.
  auto nop = std::make_shared<config::NopSecretResolver>();
  base::Context with_resolver =
      with_store.WithValue(kSecretResolverKey, std::shared_ptr<const config::SecretResolver>(nop));
  EXPECT_EQ(ProvideSecretResolver(with_resolver, keyring_, file_), nop);

  auto manager = std::make_shared<BackendAwareSecretManager>(Manager(kBackendFile));
  base::Context with_manager =
      bg_.WithValue(kSecretManagerKey, std::shared_ptr<SecretManager>(manager));
  EXPECT_EQ(ProvideSecretManager(with_manager, BackendSelector("keychain", ""), file_), manager);
}

}  // namespace
}  // namespace qov::secrets
