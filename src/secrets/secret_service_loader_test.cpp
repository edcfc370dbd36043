#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "secrets/secret_service.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using config::testing::ScopedEnv;

bool keyringModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("qov-keyring.so") != std::string::npos;
}

// Without a session bus to find, the keyring fails every operation at once with the
// bus error (not "item not found", which would select the keyring), and the D-Bus stack
// is never loaded for it.
TEST(SecretServiceLoaderTest, WithoutASessionBusEveryOperationFailsWithoutLoadingTheModule) {
  struct stat st {};
  if (::stat(fmt::format("/run/user/{}/bus", ::getuid()).c_str(), &st) == 0)
    GTEST_SKIP() << "this machine has a user bus socket";
  base::testing::TempDir run;
  ScopedEnv no_address{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", run.Path().c_str()};
  const bool mapped_before = keyringModuleMapped();

  SecretServiceClient client;
  auto got = client.Get("qov", "someone");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), kErrKeyringItemNotFound));
  EXPECT_TRUE(got.error().Message().starts_with("connecting to the session bus: "))
      << got.error().Message();
  base::Error set = client.Set("qov", "someone", "v");
  ASSERT_TRUE(set);
  EXPECT_EQ(set.Message(), got.error().Message());
  base::Error del = client.Delete("qov", "someone");
  ASSERT_TRUE(del);
  EXPECT_FALSE(base::Is(del, kErrKeyringItemNotFound));
  if (!mapped_before) {
    EXPECT_FALSE(keyringModuleMapped());
  }
}

}  // namespace
}  // namespace qov::secrets
