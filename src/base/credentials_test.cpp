#include "base/credentials.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

TEST(RedactUrlCredentialsTest, HidesUserInformationAndCredentialParameters) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:pass@host.example/mcp", "https://[redacted]@host.example/mcp"},
      {"https://host.example/mcp?api_key=abc123&region=eu",
       "https://host.example/mcp?api_key=[redacted]&region=eu"},
      {"https://u:p@host.example/sse?token=t0k#frag",
       "https://[redacted]@host.example/sse?token=[redacted]#frag"},
      // References name a value kept elsewhere and stay.
      {"https://host.example/mcp?api_key=${API_KEY}",
       "https://host.example/mcp?api_key=${API_KEY}"},
      {"https://host.example/mcp?page=2", "https://host.example/mcp?page=2"},
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080/mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlCredentials(c.url), c.want) << c.url;
}

TEST(RedactUrlQueryCredentialsTest, LeavesTheUserInformationToTheCaller) {
  EXPECT_EQ(RedactUrlQueryCredentials("http://u:xxxxx@h.example/mcp?token=t0k&x=1"),
            "http://u:xxxxx@h.example/mcp?token=[redacted]&x=1");
}

TEST(RedactArgCredentialsTest, HidesFlagValuesAssignmentsHeadersAndTokens) {
  const std::vector<std::string> args = {
      "-y",
      "--token=s3cret",
      "--api-key",
      "k3y",
      "-e",
      "GITHUB_TOKEN=ghp_literal",
      "--header",
      "Authorization: Bearer abc",
      "ghp_0123456789abcdefghij",
      "https://u:p@host/mcp",
      "--port=8080",
      "--token=${TOKEN}",
  };
  const std::vector<std::string> want = {
      "-y",         "--token=[redacted]",          "--api-key",   "[redacted]",
      "-e",         "GITHUB_TOKEN=[redacted]",     "--header",    "Authorization: [redacted]",
      "[redacted]", "https://[redacted]@host/mcp", "--port=8080", "--token=${TOKEN}",
  };
  EXPECT_EQ(RedactArgCredentials(args), want);
}

TEST(WithholdArgCredentialsTest, PlaceholdersNameTheFlag) {
  WithheldArgs got = WithholdArgCredentials({"--api-key=abc", "ghp_0123456789abcdefghij"},
                                            CredentialMode::kPlaceholder);
  EXPECT_EQ(got.args, (std::vector<std::string>{"--api-key=${API_KEY}", "${ARG_2}"}));
  ASSERT_EQ(got.withheld.size(), 2u);
  EXPECT_EQ(got.withheld[0].where, "argument 1 (--api-key)");
}

}  // namespace
}  // namespace qov::base
