#include "secrets/backend.h"

#include <gtest/gtest.h>

#include "base/writer.h"
#include "config/secret_ref.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "secrets/keychain_store.h"
#include "secrets/secret_service.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using config::testing::ScopedEnv;

// No session bus at all: every keyring call fails at once, and no test can reach the
// keyring of whoever runs it.
constexpr const char* kNoBus = "unix:path=/nonexistent/qov-test-bus";

class BackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::StringWriter> log_ = std::make_shared<base::StringWriter>();
  logging::Logger logger_{
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{log_})};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", kNoBus};
  ScopedEnv data_{"XDG_DATA_HOME", "/data/home"};
};

TEST_F(BackendTest, OnlyAnAnsweringKeyringIsSelected) {
  struct Case {
    const char* name;
    base::Result<std::string> probe;
    std::string_view want;
  } cases[] = {
      {"item exists", std::string("x"), kBackendKeychain},
      {"no such item", base::Fail(kErrKeyringItemNotFound), kBackendKeychain},
      {"no bus", base::Fail(base::Error::New("connecting to the session bus: no such file")),
       kBackendFile},
      {"unlock refused", base::Fail(base::Error::New("unlock: prompt dismissed")), kBackendFile},
      // The store's not-found is not the client's: it never reaches the probe.
      {"other not-found", base::Fail(config::kErrSecretNotFound), kBackendFile},
  };
  for (const Case& c : cases) {
    std::string service, user;
    BackendSelector got =
        NewBackendSelector("/x/secrets.toml", [&](std::string_view s, std::string_view u) {
          service = s;
          user = u;
          return c.probe;
        });
    EXPECT_EQ(got.Backend(), c.want) << c.name;
    EXPECT_EQ(got.FilePath(), "/x/secrets.toml") << c.name;
    EXPECT_EQ(service, "qov");
    EXPECT_EQ(user, "__probe__");
  }
}

TEST_F(BackendTest, TheSelectionIsLoggedOnceWithThePathForTheFile) {
  base::Context keychain = base::Context::Background().WithValue(
      kProbeFuncKey, ProbeFunc([](std::string_view, std::string_view) -> base::Result<std::string> {
        return base::Fail(kErrKeyringItemNotFound);
      }));
  EXPECT_EQ(ProvideBackendSelector(keychain, logger_).Backend(), kBackendKeychain);
  EXPECT_NE(log_->Text().find("level=INFO msg=\"secret backend selected\" component=secrets "
                              "backend=keychain\n"),
            std::string::npos)
      << log_->Text();
  EXPECT_EQ(log_->Text().find("path="), std::string::npos);

  // Without a bus the real keyring read fails and the file is chosen.
  BackendSelector file = ProvideBackendSelector(base::Context::Background(), logger_);
  EXPECT_EQ(file.Backend(), kBackendFile);
  EXPECT_EQ(file.FilePath(), "/data/home/qov/secrets.toml");
  EXPECT_NE(log_->Text().find("msg=\"secret backend selected\" component=secrets backend=file "
                              "path=/data/home/qov/secrets.toml\n"),
            std::string::npos)
      << log_->Text();

  // A given selector is used as it is, and logged too.
  base::Context given = base::Context::Background().WithValue(
      kBackendSelectorKey, BackendSelector("keychain", "/given/secrets.toml"));
  EXPECT_EQ(ProvideBackendSelector(given, logger_).FilePath(), "/given/secrets.toml");
  size_t lines = 0;
  for (size_t at = log_->Text().find("secret backend selected"); at != std::string::npos;
       at = log_->Text().find("secret backend selected", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
}

TEST_F(BackendTest, WithoutABusTheKeyringStoreReportsFailuresNotAbsence) {
  KeychainSecretStore store;
  base::Result<std::string> got = store.Get("qov", "alias:a.secret:K");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), config::kErrSecretNotFound));
  EXPECT_TRUE(got.error().Message().starts_with("keychain get: ")) << got.error().Message();

  config::SecretPath path{std::string(config::kSecretKindSecret), "", "", "", "K"};
  base::Error del =
      store.DeleteSecretByPath(base::Context::Background(), config::Scope(), "a", path);
  EXPECT_TRUE(del.Message().starts_with("keychain delete: ")) << del.Message();
  EXPECT_FALSE(base::Is(del, config::kErrSecretNotFound));
  EXPECT_TRUE(store.SetSecretByPath(base::Context::Background(), config::Scope(), "a", path, "v"));
  EXPECT_TRUE(store.SetSecretByPath(base::Context::Background(), config::Scope(), "", path, "v")
                  .SameAs(kErrEmptyAlias));
  EXPECT_EQ(store.ListBySlots("a", {config::SecretSlot{path, true, "", ""}}, config::Scope()),
            (std::vector<SecretStatusWithPath>{{"K", path, false, ""}}));
}

}  // namespace
}  // namespace qov::secrets
