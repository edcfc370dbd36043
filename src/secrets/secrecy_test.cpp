// Secret values never reach a log line: the whole path from the stores through the
// configuration service runs with every record captured at DEBUG, and the captured
// text is searched for the values.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/service.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/multi_handler.h"
#include "secrets/backend.h"
#include "secrets/file_store.h"
#include "secrets/keychain_store.h"
#include "secrets/manager.h"
#include "secrets/resolver.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::secrets {
namespace {

using config::testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view kFileSecret = "s3cr3tFileValue9f8e7d";
constexpr std::string_view kEnvSecret = "s3cr3tEnvValue1a2b3c";
constexpr std::string_view kNewSecret = "s3cr3tNewValue4d5e6f";

TEST(SecrecyTest, NoLogLineCarriesASecretValue) {
  base::testing::TempDir tmp;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qov-test-bus");
  ScopedEnv data("XDG_DATA_HOME", (tmp.Path() + "/data").c_str());
  ScopedEnv env("ENV_SRV__TOKEN", std::string(kEnvSecret).c_str());

  auto text = std::make_shared<config::testing::LogSink>();
  auto json = std::make_shared<config::testing::LogSink>();
  logging::Logger logger(
      std::make_shared<logging::MultiHandler>(std::vector<std::shared_ptr<logging::Handler>>{
          std::make_shared<logging::LineHandler>(logging::NewTextFormatter(),
                                                 logging::Level::kDebug,
                                                 std::vector<std::shared_ptr<base::Writer>>{text}),
          std::make_shared<logging::LineHandler>(
              logging::NewJsonFormatter(), logging::Level::kDebug,
              std::vector<std::shared_ptr<base::Writer>>{json})}));

  const base::Context bg = base::Context::Background();
  std::shared_ptr<FileSecretStore> file = ProvideFileSecretStore(bg, logger);
  config::SecretPath key_path{std::string(config::kSecretKindSecret), "", "", "", "API_KEY"};
  ASSERT_FALSE(file->SetSecretByPath(bg, config::Scope(), "weather", key_path, kFileSecret));
  ASSERT_EQ(::chmod(file->Path().c_str(), 0644), 0);  // repaired, with a warning, at a read

  const std::string global = tmp.Path() + "/config.toml";
  std::ofstream(global) << "version = 1\n"
                           "[servers.weather]\ncommand = \"w\"\nsecrets = [\"API_KEY\"]\n"
                           "[servers.env-srv]\nurl = \"https://example.test/mcp\"\n"
                           "headers = { Authorization = \"Bearer ${TOKEN}\" }\n"
                           "secrets = [\"TOKEN\"]\n";
  std::shared_ptr<const config::SecretResolver> resolver =
      ProvideSecretResolver(bg, ProvideSecretStore(bg), file);
  base::Context ctx =
      bg.WithValue(config::kConfigFallbackIntervalKey, std::chrono::nanoseconds(50ms));
  base::Result<std::shared_ptr<config::ConfigService>> made = config::NewConfigService(
      ctx, config::GlobalConfigPath{global}, config::ProjectConfigPath{tmp.Path() + "/p.toml"},
      config::LocalConfigPath{tmp.Path() + "/l.toml"}, logger, config::ProjectIDFromIdentity("p"),
      resolver);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<config::ConfigService> service = *made;

  BackendSelector selector = ProvideBackendSelector(bg, logger);
  std::shared_ptr<SecretManager> manager = ProvideSecretManager(bg, selector, file);

  auto [serve_ctx, stop] = base::WithCancel(bg);
  std::thread serve([&, serve_ctx = serve_ctx] { (void)service->Serve(serve_ctx); });
  auto wait = [&] {
    config::ConfigService::Subscription sub = service->On(bg);
    auto [bounded, cancel] = base::WithTimeout(bg, 10s);
    return !sub.signal->Wait(bounded);
  };
  ASSERT_TRUE(wait());  // the fallback ticks run reloads meanwhile
  ASSERT_FALSE(manager->SetSecretByPath(bg, config::Scope(), "weather", key_path, kNewSecret));
  ASSERT_TRUE(wait());
  EXPECT_EQ(service->Current()->servers->at("weather").resolved_env.at("API_KEY"), kNewSecret);
  EXPECT_EQ(service->Current()->servers->at("env-srv").resolved_headers.at("Authorization"),
            "Bearer " + std::string(kEnvSecret));
  ASSERT_FALSE(manager->DeleteSecretByPath(bg, config::Scope(), "weather", key_path));
  ASSERT_FALSE(manager->SetSecretByPath(bg, config::Scope(), "weather", key_path, kFileSecret));
  // A file that breaks under a value logs the failure, not the value.
  std::ofstream(file->Path(), std::ios::trunc)
      << "[global]\n\"alias:weather.secret:API_KEY\" = " << kFileSecret << "\n";
  base::Error set = manager->SetSecretByPath(bg, config::Scope(), "weather", key_path, kNewSecret);
  EXPECT_EQ(set.Message().find(kFileSecret), std::string::npos) << set.Message();
  std::ofstream(global, std::ios::app) << "[servers.broken\n";
  EXPECT_TRUE(json->WaitCount("config reload failed", 2, 10s));
  stop();
  serve.join();

  for (const auto& [format, sink] : {std::pair{"text", text}, std::pair{"json", json}}) {
    std::string logged = sink->Text();
    EXPECT_NE(logged.find("secret file permissions too open"), std::string::npos) << format;
    EXPECT_NE(logged.find("secret backend selected"), std::string::npos) << format;
    EXPECT_NE(logged.find("config reload applied"), std::string::npos) << format;
    EXPECT_NE(logged.find("config reload failed"), std::string::npos) << format;
    for (std::string_view secret : {kFileSecret, kEnvSecret, kNewSecret})
      EXPECT_EQ(logged.find(secret), std::string::npos) << format << " log has " << secret << ":\n"
                                                        << logged;
  }
}

}  // namespace
}  // namespace qov::secrets
