/*
 * Exercises CheckServerURL and CheckRequiredSecrets by comparing the refusals they return. Both
 * return an empty optional to pass and a text to refuse, so the tests check the absence of a
 * refusal as well as its exact wording. The secret cases share one entry from withSecretHeader and
 * vary only the values given and the checker.
 */
#include "mgmt/entry_checks.h"

#include <gtest/gtest.h>

namespace qov::mgmt {
namespace {

TEST(CheckServerURLTest, OnlyAbsoluteHttpURLsWithAHostPass) {
  const struct {
    const char* url;
    const char* refusal;  // "" when it passes
  } cases[] = {
      {"", ""},
      {"https://h.example/mcp", ""},
      {"http://127.0.0.1:8080/sse", ""},
      {"not a url", "invalid url \"not a url\": must be an absolute http or https URL"},
      {"h.example/mcp", "invalid url \"h.example/mcp\": must be an absolute http or https URL"},
      {"file:///etc/passwd",
       "invalid url \"file:///etc/passwd\": must be an absolute http or https URL"},
      {"https:///path", "invalid url \"https:///path\": must name a host"},
      {"http://a b/", "invalid url \"http://a b/\": invalid character \" \" in host name"},
  };
  // A pass has no text and becomes "" here, so one comparison covers both outcomes; the empty URL
  // in the first row is expected to pass.
  for (const auto& c : cases) EXPECT_EQ(CheckServerURL(c.url).value_or(""), c.refusal) << c.url;
}

// Only Authorization is marked required. X-Trace is there to show that an optional slot stays out
// of the refusal text.
registry::CatalogEntry withSecretHeader() {
  registry::CatalogEntry entry;
  config::SecretSlot required;
  required.path = {"header", "", "", "", "Authorization"};
  required.required = true;
  config::SecretSlot optional;
  optional.path = {"header", "", "", "", "X-Trace"};
  entry.execution.secret_slots = {required, optional};
  return entry;
}

TEST(CheckRequiredSecretsTest, ARequiredSecretMustComeWithTheWriteOrBeStored) {
  const registry::CatalogEntry entry = withSecretHeader();
  const config::SecretPath auth{"header", "", "", "", "Authorization"};
  Refusal missing = CheckRequiredSecrets("a", entry, {}, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "Missing required secrets:\n  Authorization");
  // An empty value is no value.
  EXPECT_TRUE(CheckRequiredSecrets("a", entry, {{auth, ""}}, nullptr));
  EXPECT_FALSE(CheckRequiredSecrets("a", entry, {{auth, "Bearer t"}}, nullptr));
  // Already stored for the alias: the checker finds it.
  SecretChecker stored = [](std::string_view, const std::vector<config::SecretPath>&) {
    return std::vector<config::SecretPath>{};
  };
  EXPECT_FALSE(CheckRequiredSecrets("a", entry, {}, stored));
  // A checker returns the paths it could not find: echoing them all means nothing is stored, while
  // the empty list above means everything is.
  SecretChecker none = [](std::string_view, const std::vector<config::SecretPath>& paths) {
    return paths;
  };
  EXPECT_TRUE(CheckRequiredSecrets("a", entry, {}, none));
}

}  // namespace
}  // namespace qov::mgmt
