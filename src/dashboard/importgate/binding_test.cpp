/*
 * Drives the two import decisions with dashboards, manifests and servers built in memory, and runs
 * the returned mutators on a Plan to see which fields change. The collision tests go from Resolve
 * to Replace or ImportAsNew. The binding tests put a Mapper over a fixed server list, call Prepare
 * for the rows and candidates, and then Bind for a submitted set. Refusals are compared by
 * sentinel and often by exact text, so a change of wording in the models has to be repeated here.
 */
#include "dashboard/importgate/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qov::dashboard::importgate {
namespace {

using importstage::Plan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the plan by value, so the caller's copy stays as it was and can be compared with the
// result afterwards.
Plan Applied(const importstage::PlanMutator& mutate, Plan plan = {}) {
  mutate(plan);
  return plan;
}

TEST(CollisionTest, ResolveOffersWhatTheProjectAllows) {
  struct Case {
    const char* name;
    std::string artifact_id;
    std::string artifact_name;
    std::vector<Local> dashboards;
    bool want_open;
    std::optional<Local> want_target;
    bool want_name_taken;
    size_t want_matching;
  };
  // A decision is expected as soon as the id or the name meets an existing dashboard, but a target
  // only when exactly one dashboard carries the id. With the id on both `a` and `b` the case is
  // open, has two matches and no target.
  const Case cases[] = {
      {"nothing in common", "id-1", "sales", {{"ops", "id-2"}}, false, std::nullopt, false, 0},
      {"the id under another name",
       "id-1",
       "sales",
       {{"ops", "id-2"}, {"revenue", "id-1"}},
       true,
       Local{"revenue", "id-1"},
       false,
       1},
      {"the id twice",
       "id-1",
       "sales",
       {{"a", "id-1"}, {"b", "id-1"}},
       true,
       std::nullopt,
       false,
       2},
      {"only the name", "id-1", "sales", {{"sales", "id-9"}}, true, std::nullopt, true, 0},
      {"an artifact without an id matches no id-less dashboard",
       "",
       "sales",
       {{"ops", ""}},
       false,
       std::nullopt,
       false,
       0},
  };
  for (const Case& c : cases) {
    Collision got = Resolve(c.artifact_id, c.artifact_name, c.dashboards);
    EXPECT_EQ(got.open, c.want_open) << c.name;
    EXPECT_EQ(got.target, c.want_target) << c.name;
    EXPECT_EQ(got.name_taken, c.want_name_taken) << c.name;
    EXPECT_EQ(got.matching.size(), c.want_matching) << c.name;
    // The notice must be there exactly when two or more dashboards carry the id, so the expected
    // match count decides it.
    EXPECT_EQ(got.notice.empty(), c.want_matching < 2) << c.name;
  }
}

TEST(CollisionTest, ReplaceTakesTheTargetsNameAndKeepsTheID) {
  Collision c = Resolve("id-1", "sales", {{"ops", "id-2"}, {"revenue", "id-1"}});
  auto replace = c.Replace();
  ASSERT_TRUE(replace);
  // Bindings and mint_id are set beforehand to tell the fields that Replace resets from those it
  // leaves alone.
  Plan before;
  before.bindings = std::map<std::string, std::string>{{"gh", "github"}};
  before.mint_id = true;
  Plan plan = Applied(*replace, before);
  EXPECT_EQ(plan.name, "revenue");
  EXPECT_EQ(plan.replace_target, "revenue");
  // The true set above has to be cleared, because replacing keeps the id that artifact and target
  // share.
  EXPECT_FALSE(plan.mint_id);
  EXPECT_EQ(plan.bindings, before.bindings);  // unchanged

  // Import as new instead: a free name, a fresh id (the artifact's is in use), no target.
  auto as_new = c.ImportAsNew("sales");
  ASSERT_TRUE(as_new);
  // Starts from the plan that Replace has already changed. The mutator must therefore remove the
  // replace target and turn mint_id on again, so that a user who changes their mind leaves nothing
  // of the first choice behind.
  Plan fresh = Applied(*as_new, plan);
  EXPECT_EQ(fresh.name, "sales");
  EXPECT_EQ(fresh.replace_target, std::nullopt);
  EXPECT_TRUE(fresh.mint_id);
}

TEST(CollisionTest, ADuplicatedIDOffersOnlyImportAsNew) {
  // Both collisions at once: `alpha` and `beta` carry the id, and a third dashboard carries only
  // the name.
  Collision c = Resolve("id-1", "sales", {{"alpha", "id-1"}, {"sales", "id-3"}, {"beta", "id-1"}});
  EXPECT_TRUE(Is(c.Replace().error(), kErrReplaceNotOffered));
  // The carriers appear in listing order. `sales` is left out, since its id is id-3.
  EXPECT_EQ(c.notice,
            "More than one dashboard already in this project carries the dashboard ID `id-1`: "
            "`alpha`, `beta`. Replace is not offered, and this import continues as import as new.");
  EXPECT_THAT(c.remedy, ::testing::StartsWith("To make Replace available next time"));
  EXPECT_THAT(c.agent_remedy, ::testing::StartsWith("To make replace possible later"));
  EXPECT_TRUE(c.name_taken);
  ASSERT_TRUE(c.name_carrier);
  EXPECT_EQ(c.name_carrier->id, "id-3");

  // Only the name is refused here; the same call with a free name succeeds below.
  auto taken = c.ImportAsNew("sales");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), kErrNameTaken));
  EXPECT_EQ(taken.error().Message(),
            "a dashboard of that name is already in this project: \"sales\"");
  auto free = c.ImportAsNew("sales-2");
  ASSERT_TRUE(free);
  // id-1 is in use in the project, so the new dashboard needs a fresh one.
  EXPECT_TRUE(Applied(*free).mint_id);
}

TEST(CollisionTest, ANameCollisionAloneKeepsTheArtifactsID) {
  Collision c = Resolve("id-1", "sales", {{"sales", "id-9"}});
  // An equal name gives nothing to replace, because the target is found by id alone.
  EXPECT_TRUE(Is(c.Replace().error(), kErrReplaceNotOffered));
  EXPECT_TRUE(Is(c.ImportAsNew("sales").error(), kErrNameTaken));
  auto free = c.ImportAsNew("sales-2");
  ASSERT_TRUE(free);
  // No dashboard carries id-1, so the import can keep it under the new name.
  EXPECT_FALSE(Applied(*free).mint_id);
  // Not open: the intake seeds the plan with the artifact's own name.
  auto seeded = Resolve("id-1", "sales", {}).ImportAsNew("sales");
  ASSERT_TRUE(seeded);
  Plan plan = Applied(*seeded);
  EXPECT_EQ(plan.name, "sales");
  EXPECT_FALSE(plan.mint_id);
}

// --- bindings ---

artifact::Requirement Needs(std::string provenance, std::string source) {
  artifact::Requirement r;
  r.provenance = std::move(provenance);
  r.source = std::move(source);
  // Custom requirements carry execution details, the others a version range. The satisfaction
  // check relies on this split, since it parses the version of whatever is not custom.
  if (r.provenance == "custom")
    r.config = artifact::Config{"run", {}, "", "", ""};
  else
    r.version = "^1";
  return r;
}

Candidate Server(std::string alias, std::string source, bool enabled = true) {
  Candidate c;
  c.alias = std::move(alias);
  c.enabled = enabled;
  c.declaration.source = std::move(source);
  c.declaration.command = "npx";
  // The alias goes into the arguments so that a test can tell which server an offered config came
  // from. It is read from the candidate because the parameter has been moved from.
  c.declaration.args = {"-y", c.alias};
  return c;
}

Mapper MapperOf(std::vector<Candidate> servers) {
  // The lambda holds its own copy of the list and returns a new copy per call, so the mapper does
  // not depend on the argument's lifetime.
  return Mapper([servers] { return servers; });
}

TEST(MapperTest, PrepareOffersEnabledServersAndFillsClearAnswers) {
  // The aliases are out of order on purpose, so the expected list also checks the sorting. `qov`
  // is reserved but shares its source with `db`; if it counted, `data` would have two servers and
  // no clear answer.
  Mapper mapper = MapperOf({Server("gh-2", "io.github/gh"), Server("gh-1", "io.github/gh"),
                            Server("fs", "io.fs/fs"), Server("db-off", "io.db/db", false),
                            Server("db", "io.db/db"), Server("ui_builder", "", true),
                            Server("qov", "io.db/db")});
  artifact::Manifest manifest{{"github", Needs("brimvale", "io.github/gh")},
                              {"files", Needs("brimvale", "io.fs/fs")},
                              {"data", Needs("external", "io.db/db")},
                              {"tool", Needs("custom", "")},
                              {"none", Needs("brimvale", "io.none/none")}};
  // One prefill names an offered server and one a disabled server. `tool` is custom and has no
  // source, so it can take `fs` only through the prefill.
  Mapping m = mapper.Prepare(manifest, {{"tool", "fs"}, {"github", "db-off"}});

  std::vector<std::string> offered;
  for (const OfferedAlias& o : m.candidates) offered.push_back(o.alias);
  EXPECT_THAT(offered, ElementsAre("db", "fs", "gh-1", "gh-2"));
  EXPECT_EQ(m.candidates[0].config, (artifact::Config{"npx", {"-y", "db"}, "", "", ""}));

  struct Want {
    const char* local_name;
    const char* binding;
    const char* origin;
  };
  // In local name order, which differs from the order the manifest was written in.
  const Want wants[] = {
      {"data", "db", "automatic"},  // the disabled server and the reserved alias do not count
      {"files", "fs", "automatic"},
      {"github", "", ""},  // two servers of the source; a prefill that is now disabled is ignored
      {"none", "", ""},
      {"tool", "fs", "prefilled"},
  };
  ASSERT_EQ(m.rows.size(), std::size(wants));
  for (size_t i = 0; i < m.rows.size(); ++i) {
    EXPECT_EQ(m.rows[i].local_name, wants[i].local_name);
    EXPECT_EQ(m.rows[i].binding, wants[i].binding) << wants[i].local_name;
    EXPECT_EQ(m.rows[i].origin, wants[i].origin) << wants[i].local_name;
    // An empty expected binding means that the user still has to pick.
    EXPECT_EQ(m.rows[i].RequiresPick(), *wants[i].binding == '\0') << wants[i].local_name;
  }
  EXPECT_EQ(m.rows[1].requirement, manifest.at("files"));
}

TEST(MapperTest, BindValidatesTheSubmittedSetWhole) {
  // `off` is there for the wording about disabled servers, and `local` has no source and serves
  // the custom requirement.
  Mapper mapper =
      MapperOf({Server("gh", "io.github/gh"), Server("off", "io.x/x", false), Server("local", "")});
  artifact::Manifest manifest{{"a", Needs("brimvale", "io.github/gh")},
                              {"b", Needs("brimvale", "io.github/gh")},
                              {"tool", Needs("custom", "")}};
  Mapping m = mapper.Prepare(manifest, {});
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map submitted;
    const base::Error* want;  // nullptr: accepted
    std::string want_text;
  };
  // Submitted entries are checked before the search for unbound custom requirements: with `tool`
  // bound to an empty alias, the refusal is about the alias. The map is ordered by key, so `a`
  // decides before `b` although `b` is written first. The alias `{local_name}` must come out as
  // sent; a second scan of the filled text would turn it into `a`.
  const Case cases[] = {
      {"b is fine, a is not configured: a decides",
       {{"b", "gh"}, {"a", "nowhere"}, {"tool", "local"}},
       &kErrAliasNotOffered,
       "`nowhere` is not a server this project configures, so it is not a server that can be used "
       "here. Configure it and submit this row again, or pick a different server for `a`."},
      {"reserved",
       {{"a", "ui_builder"}, {"tool", "local"}},
       &kErrAliasNotOffered,
       "`ui_builder` is a QOV-reserved alias, which QOV keeps for its own built-in servers, so it "
       "is never a server that can be used here. Pick a different server for `a`."},
      {"disabled",
       {{"a", "off"}, {"tool", "local"}},
       &kErrAliasNotOffered,
       "`off` is configured in this project but disabled, and a disabled server satisfies no "
       "requirement, so it is not a server that can be used here. Enable it and submit this row "
       "again, or pick a different server for `a`."},
      {"unknown local name",
       {{"zzz", "gh"}, {"tool", "local"}},
       &kErrNameNotRequirement,
       "that name is not a requirement of this dashboard: \"zzz\""},
      {"custom left unbound",
       {{"a", "gh"}},
       &importstage::kErrCustomUnbound,
       "a custom requirement must be bound before the dashboard is written: \"tool\""},
      {"custom bound to nothing fails on the alias first",
       {{"tool", ""}},
       &kErrAliasNotOffered,
       "`` is not a server this project configures, so it is not a server that can be used here. "
       "Configure it and submit this row again, or pick a different server for `tool`."},
      {"an alias that looks like a placeholder is shown as sent",
       {{"a", "{local_name}"}, {"tool", "local"}},
       &kErrAliasNotOffered,
       "`{local_name}` is not a server this project configures, so it is not a server that can "
       "be used here. Configure it and submit this row again, or pick a different server for "
       "`a`."},
      {"catalog requirements may stay unbound", {{"tool", "local"}}, nullptr, ""},
  };
  for (const Case& c : cases) {
    auto got = m.Bind(c.submitted);
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The accepted set reaches the plan exactly as submitted; requirements left unbound get no
      // entry.
      EXPECT_EQ(Applied(*got).bindings, c.submitted) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.name;
    // Only the alias refusal has a separate diagnostic. For the other refusals the expected text
    // is the message itself.
    if (const auto* refusal = base::As<AliasNotOfferedError>(got.error())) {
      EXPECT_EQ(refusal->diagnostic, c.want_text) << c.name;
      EXPECT_EQ(got.error().Message(),
                "that server is not one that can be used here: \"" + refusal->alias + "\"")
          << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want_text) << c.name;
    }
  }
}

TEST(MapperTest, AnEmptySubmissionClearsEarlierBindings) {
  Mapping m = MapperOf({Server("gh", "io.github/gh")})
                  .Prepare({{"a", Needs("brimvale", "io.github/gh")}}, {});
  // An empty set is accepted because the only requirement is not custom.
  auto bind = m.Bind({});
  ASSERT_TRUE(bind);
  Plan before;
  before.name = "kept";
  before.bindings = std::map<std::string, std::string>{{"a", "gh"}};
  Plan after = Applied(*bind, before);
  // Bind changes the bindings and leaves the rest of the plan alone.
  EXPECT_EQ(after.name, "kept");
  // The optional must hold an empty map. Being unset would be a different state from having
  // submitted no bindings.
  ASSERT_TRUE(after.bindings);
  EXPECT_THAT(*after.bindings, IsEmpty());
}

}  // namespace
}  // namespace qov::dashboard::importgate
