/*
 * Tests the alias lookup alone, against configurations built in place, and then through a deriver
 * whose snapshot changes between exports. The second test swaps the shared pointer that the lookup
 * reads, so one and the same deriver must give a manifest first and failures afterwards.
 */
#include "httpserver/dashboardhandler/export_deriver.h"

#include <gtest/gtest.h>

#include "config/model.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/gates.h"

namespace qov::httpserver::dashboardhandler {
namespace {

TEST(ServerDeclarationForAlias, CopiesTheLaunchDescriptionOfAnyEntry) {
  config::Config cfg;
  cfg.servers.emplace();
  // The two entries split the fields between them: gh has a command and args, while files has the
  // other fields and leaves args unset.
  config::Server& gh = (*cfg.servers)["gh"];
  gh.enabled = false;  // a disabled server is still configured
  gh.command = "npx";
  gh.args = config::TextList{"-y", "gh-mcp"};
  gh.env = config::TextMap{{"GITHUB_TOKEN", "secret"}};
  config::Server& files = (*cfg.servers)["files"];
  files.source = "com.brimvale/files";
  files.registry = "https://r.example";
  files.version = "1.4.0";
  files.url = "https://files.example/mcp";
  files.transport = "sse";
  files.image = "img";

  std::optional<registry::ServerDeclaration> d = serverDeclarationForAlias(&cfg, "gh");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->command, "npx");
  EXPECT_EQ(d->args, (std::vector<std::string>{"-y", "gh-mcp"}));
  d = serverDeclarationForAlias(&cfg, "files");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, "com.brimvale/files");
  EXPECT_EQ(d->registry, "https://r.example");
  EXPECT_EQ(d->version, "1.4.0");
  EXPECT_EQ(d->url, "https://files.example/mcp");
  EXPECT_EQ(d->transport, "sse");
  EXPECT_EQ(d->image, "img");
  // The optional args of files were never set, so this empty list comes from the lookup's
  // fallback.
  EXPECT_TRUE(d->args.empty());

  EXPECT_FALSE(serverDeclarationForAlias(&cfg, "GH")) << "aliases compare exactly";
  EXPECT_FALSE(serverDeclarationForAlias(nullptr, "gh"));
  // Here the servers map itself is unset, which is a different path from a map that lacks the
  // alias.
  config::Config no_servers;
  EXPECT_FALSE(serverDeclarationForAlias(&no_servers, "gh"));
}

TEST(ProvideExportDeriver, LooksTheAliasUpInTheSnapshotCurrentAtEachExport) {
  auto with_gh = std::make_shared<config::Config>();
  with_gh->servers.emplace();
  (*with_gh->servers)["gh"].command = "npx";
  // The lookup below captures this variable by reference, so each later assignment changes what
  // the existing deriver sees.
  std::shared_ptr<const config::Config> current = with_gh;
  std::shared_ptr<const dashboard::artifact::Deriver> deriver = ProvideExportDeriver(
      [&] { return current; },
      [](const base::Context&, const registry::ServerDeclaration&,
         const registry::RequirementLabel&) -> base::Result<registry::ProvenanceTag> {
        return registry::ProvenanceTag{"custom", "", ""};
      });
  // The declaration names just the alias gh, so the outcomes below depend on whether the snapshot
  // has that server.
  dashboard::artifact::Declaration decl{"sales", "id", "1", true, {{"gh", {}}}};
  base::Result<dashboard::artifact::Derivation> got = deriver->Derive(base::Context(), decl);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->manifest.at("gh").config->command, "npx");

  current = std::make_shared<config::Config>();  // the server was removed since
  got = deriver->Derive(base::Context(), decl);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), dashboard::artifact::kErrAliasNotConfigured));
  // The lookup turns a null snapshot into nullopt, so this too ends as a failed derivation.
  current = nullptr;  // no configuration at all
  EXPECT_FALSE(deriver->Derive(base::Context(), decl));
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
