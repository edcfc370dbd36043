#include "secrets/keys.h"

#include <gtest/gtest.h>

namespace qov::secrets {
namespace {

config::SecretPath Path(std::string_view kind, std::string name, std::string input,
                        std::string header, std::string variable) {
  return {std::string(kind), std::move(input), std::move(header), std::move(variable),
          std::move(name)};
}

TEST(DisplayKeyTest, ShowsTheNamesAUserGave) {
  struct Case {
    config::SecretPath path;
    const char* want;
  } cases[] = {
      {Path(config::kSecretKindSecret, "ACCOUNT_ID", "", "", ""), "ACCOUNT_ID"},
      {Path(config::kSecretKindInput, "token", "", "", ""), "token"},
      {Path(config::kSecretKindHeader, "Authorization", "", "", ""), "Authorization"},
      {Path(config::kSecretKindInputVariable, "", "A", "", "V"), "A / V"},
      {Path(config::kSecretKindHeaderVariable, "", "", "H", "V"), "H / V"},
      {Path(config::kSecretKindRemoteVariable, "", "", "", "V"), "remote / V"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayKeyForPath(c.path), c.want) << c.path.kind;
}

TEST(DisplayKeyDeathTest, AnUnknownKindStopsTheProcess) {
  EXPECT_DEATH(DisplayKeyForPath(Path("password", "A", "", "", "")),
               "secrets: unhandled SecretKind: \"password\"");
}

}  // namespace
}  // namespace qov::secrets
