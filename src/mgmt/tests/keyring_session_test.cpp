// The configuration writer against a real Secret Service. These tests run only inside
// run_keyring_session.sh, which gives each CTest entry a private session bus and a fresh,
// unlocked gnome-keyring.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "testing/base.h"
#include "config/merge.h"
#include "config/project.h"
#include "logging/logger.h"
#include "mgmt/server_manager.h"
#include "mgmt/testing.h"
#include "secrets/backend.h"
#include "secrets/file_store.h"
#include "secrets/manager.h"

namespace qov::mgmt {
namespace {

using namespace std::chrono_literals;

// Refuses to run anywhere but in the private session: these tests write keyring items.
class PrivateKeyringOnly : public ::testing::Environment {
 public:
  // Checks only that the variable exists, whatever its value. A fatal failure in a global
  // environment's set-up keeps googletest from running the tests, so no keyring item is written.
  void SetUp() override {
    if (!std::getenv("QOV_PRIVATE_KEYRING"))
      FAIL() << "run these tests through run_keyring_session.sh (they write keyring items)";
  }
};
// Registers during static initialization, before the tests start; googletest takes ownership of
// the object and deletes it.
const auto* const kPrivateKeyringOnly = ::testing::AddGlobalTestEnvironment(new PrivateKeyringOnly);

// Reads until end of file or a read error, and in both cases returns what has arrived; the
// descriptor stays open for its owner.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// What secret-tool (the libsecret command-line client) prints, standard output first.
std::string secretTool(std::vector<std::string> args) {
  // Standard input is null so that the client cannot wait for typed input.
  base::Result<base::Process> p = base::Process::Start({.path = "secret-tool",
                                                        .args = std::move(args),
                                                        .stdin_mode = base::StdioMode::kNull,
                                                        .stdout_mode = base::StdioMode::kPipe,
                                                        .stderr_mode = base::StdioMode::kPipe});
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return "";
  // The pipes are drained before the wait because a child blocked on a full pipe would never exit.
  std::string out = readAll(p->Stdout().Get());
  out += readAll(p->Stderr().Get());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(p->Wait(ctx).has_value());
  return out;
}

// The members depend on their order of declaration: the paths need tmp_, the store needs selector_
// and file_, and manager_ needs nearly all of them, so it comes last.
class KeyringServerManagerTest : public ::testing::Test {
 protected:
  // A failed read gives the error in angle brackets, so a comparison shows the cause instead of an
  // empty text.
  std::string file() const {
    auto text = base::ReadWholeFile(path_);
    return text ? *text : "<" + text.error().Message() + ">";
  }
  // Spells out the stored user name by hand, for example "project:<key>.alias:svc.secret:API_KEY",
  // so a change of the key format makes the lookups fail.
  std::string user(std::string_view alias, std::string_view name) const {
    return "project:" + id_.SecretKey() + ".alias:" + std::string(alias) +
           ".secret:" + std::string(name);
  }
  static SecretInput secret(std::string name, std::string value) {
    config::SecretPath p;
    p.kind = "secret";
    p.name = std::move(name);
    return {std::move(p), std::move(value)};
  }

  const base::Context bg_ = base::Context::Background();
  base::testing::TempDir tmp_;
  const std::string qov_dir_ = tmp_.Path() + "/project/.qov";
  const std::string path_ = qov_dir_ + "/config.toml";
  const config::ProjectID id_ = config::ProjectIDFromIdentity("keyring project");
  std::shared_ptr<secrets::FileSecretStore> file_ = std::make_shared<secrets::FileSecretStore>(
      tmp_.Path() + "/data/secrets.toml", logging::Logger::Discard());
  const secrets::BackendSelector selector_{std::string(secrets::kBackendKeychain), file_->Path()};
  std::shared_ptr<secrets::SecretManager> store_ =
      secrets::ProvideSecretManager(bg_, selector_, file_);
  ServerManager manager_{path_, logging::Logger::Discard(), store_, nullptr, nullptr, id_};
};

TEST_F(KeyringServerManagerTest, AFailedWriteLeavesNoItemInTheKeyring) {
  ServerConfig keep;
  keep.command = "keep";
  // Add returns an error that is true on failure, hence ASSERT_FALSE. This first write also
  // creates the directory that chmod needs below.
  ASSERT_FALSE(manager_.Add(bg_, "keep", keep, {}));
  const std::string before = file();

  ServerConfig s;
  s.command = "serve";
  s.env = config::TextMap{{"SERVICE_TOKEN", "tok-keyring-2"}, {"LOG_LEVEL", "info"}};
  // Without the write bit the existing file can still be read, but no temporary file can be
  // created beside it.
  ASSERT_EQ(::chmod(qov_dir_.c_str(), 0500), 0);
  base::Error err;
  {
    // Root would ignore the mode, so its overriding capabilities are lowered for this block only;
    // for other users the object does nothing and Ok() is true.
    testing::ScopedPermissionChecks checks;
    ASSERT_TRUE(checks.Ok());
    // Brings two secrets by different routes: API_KEY as an explicit input and SERVICE_TOKEN
    // through the environment map.
    err = manager_.Add(bg_, "svc", s, {secret("API_KEY", "sk-keyring-1")});
  }
  // Restored before the checks, as the second Add needs to write here.
  ASSERT_EQ(::chmod(qov_dir_.c_str(), 0750), 0);
  // The message ties the failure to creating the temporary file, not to an earlier refusal.
  EXPECT_EQ(err.Message(),
            "writing config: createtemp " + qov_dir_ + "/.config-*.toml: permission denied");
  EXPECT_EQ(file(), before);
  // Nothing of the service "qov" is left in the keyring, nor in the secrets file.
  EXPECT_EQ(secretTool({"search", "--all", "service", "qov"}), "");
  // The file store is examined as well because the secret manager was also given it.
  for (const char* name : {"API_KEY", "SERVICE_TOKEN"})
    EXPECT_FALSE(file_->Get("qov", user("svc", name)).has_value()) << name;

  // The same call once the directory can be written: both values are keyring items, and
  // neither value nor the secret-looking variable is in the file.
  ASSERT_FALSE(manager_.Add(bg_, "svc", s, {secret("API_KEY", "sk-keyring-1")}));
  EXPECT_EQ(secretTool({"lookup", "service", "qov", "username", user("svc", "API_KEY")}),
            "sk-keyring-1");
  EXPECT_EQ(secretTool({"lookup", "service", "qov", "username", user("svc", "SERVICE_TOKEN")}),
            "tok-keyring-2");
  const std::string text = file();
  EXPECT_EQ(text.find("sk-keyring-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-keyring-2"), std::string::npos) << text;
  // Searches with " =" because the bare name does remain in the file, in the `secrets` list
  // checked next.
  EXPECT_EQ(text.find("SERVICE_TOKEN ="), std::string::npos) << text;
  EXPECT_NE(text.find("    secrets = [\"SERVICE_TOKEN\"]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      LOG_LEVEL = \"info\"\n"), std::string::npos) << text;
  // With the keychain backend selected, the value must not also land in the file store.
  EXPECT_FALSE(file_->Get("qov", user("svc", "API_KEY")).has_value());
}

}  // namespace
}  // namespace qov::mgmt
