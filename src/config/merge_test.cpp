/*
 * Checks loading and merging of the layer files, mainly through real files in a temporary
 * directory. The fixture writes the given texts to three fixed paths, deletes the files that are
 * not given, and runs LoadAndMerge; the tests then compare the merged configuration, the layer map
 * or the error. Precedence rules sit in a table whose entries carry their own check function, and
 * failures in a second table that names the file to blame. The last test calls DeepMerge directly
 * on records built in memory.
 */
#include "config/merge.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "config/parse.h"
#include "testing/base.h"

namespace qov::config {
namespace {

class MergeTest : public ::testing::Test {
 protected:
  // Writes the layer files that are given (nullopt: the file does not exist) and loads.
  base::Result<MergedConfig> Load(std::optional<std::string> global,
                                  std::optional<std::string> project,
                                  std::optional<std::string> local) {
    // The three paths are shared by every load within a test, so each call sets the state of all
    // of them, including the ones that must be absent.
    write(global_, global);
    write(project_, project);
    write(local_, local);
    return LoadAndMerge(global_, project_, local_);
  }

  // The merged configuration, failing the test when the load fails.
  MergedConfig MustLoad(std::optional<std::string> global, std::optional<std::string> project,
                        std::optional<std::string> local) {
    base::Result<MergedConfig> got = Load(global, project, local);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. The message is evaluated only on failure, when there is an error
    // to read.
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // After a failed load the caller gets an empty record whose `servers` is absent, so a caller
    // that dereferences it should test it first.
    return got.value_or(MergedConfig{});
  }

  // Declared before the paths, which are built from it during construction.
  base::testing::TempDir tmp_;
  const std::string global_ = tmp_.Path() + "/config.toml";
  const std::string project_ = tmp_.Path() + "/project.toml";
  const std::string local_ = tmp_.Path() + "/local.toml";

 private:
  // Removing the old file first keeps one table case from seeing the text of the case before. The
  // temporary stream is closed at the end of its statement, so the text is on disk before the load
  // starts.
  static void write(const std::string& path, const std::optional<std::string>& text) {
    ::unlink(path.c_str());
    if (text) std::ofstream(path) << *text;
  }
};

TEST_F(MergeTest, NoFilesGiveTheBuiltinConfiguration) {
  MergedConfig got = MustLoad(std::nullopt, std::nullopt, std::nullopt);
  // Three absent layers, each counted as version 1 with nothing else set, must leave the built-in
  // record equal in every field.
  EXPECT_EQ(got.config, BuiltinConfig());
  EXPECT_EQ(got.layers, (LayerMap{{"ui_builder", Layer::kGlobal}}));
}

TEST_F(MergeTest, MissingLayersCountAsVersionOne) {
  base::Result<Config> missing = LoadLayerOrEmpty(tmp_.Path() + "/absent.toml", Layer::kProject);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Config{});  // nothing parsed, nothing defaulted
  MergedConfig got =
      MustLoad(std::nullopt, "version = 1\n[servers.a]\ncommand = \"c\"\n", std::nullopt);
  EXPECT_EQ(got.config.version, 1);
}

TEST_F(MergeTest, LaterLayerWinsPerField) {
  struct Case {
    const char* name;
    std::optional<std::string> global, project, local;
    // Receives the merged configuration. The loop has already made sure that `servers` is present,
    // so the checks dereference it directly.
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"enabled only in the project keeps the global command",
       "version = 1\n[servers.a]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\nenabled = true\n",
       "version = 1\n[servers.a]\nenabled = false\n", std::nullopt,
       [](const Config& c) {
         const Server& a = c.servers->at("a");
         EXPECT_EQ(a.command, "npx");
         EXPECT_EQ(a.args, (TextList{"-y", "pkg"}));
         // A written `false` beats the global `true`: what counts is that the optional is set, not
         // its value.
         EXPECT_EQ(a.enabled, false);
       }},
      {"an empty list replaces the base list",
       "version = 1\n[servers.a]\ncommand = \"c\"\nargs = [\"x\", \"y\"]\n", std::nullopt,
       "version = 1\n[servers.a]\nargs = []\n",
       [](const Config& c) { EXPECT_EQ(c.servers->at("a").args, TextList{}); }},
      {"env is a union, the later layer winning per key",
       "version = 1\n[servers.a]\ncommand = \"c\"\n[servers.a.env]\nA = \"1\"\nB = \"2\"\n",
       "version = 1\n[servers.a.env]\nB = \"3\"\n", std::nullopt,
       [](const Config& c) {
         // A comes from the global table alone; B is in both, and the project's "3" replaces "2".
         EXPECT_EQ(c.servers->at("a").env, (TextMap{{"A", "1"}, {"B", "3"}}));
       }},
      {"tools are replaced whole",
       "version = 1\n[servers.a]\ncommand = \"c\"\n[servers.a.tools]\ndefault = \"disabled\"\n"
       "enabled = [\"x\"]\n",
       "version = 1\n[servers.a.tools]\ndisabled = [\"y\"]\n", std::nullopt,
       [](const Config& c) {
         // The default_ text stays empty and `enabled` absent in the wanted record: the global
         // "disabled" and its list ["x"] go away with the table they were in.
         Tools want;
         want.disabled = TextList{"y"};
         EXPECT_EQ(c.servers->at("a").tools, want);
       }},
      {"registries are replaced whole",
       "version = 1\n[[registries]]\nurl = \"https://one\"\n[[registries]]\nurl = "
       "\"https://two\"\n",
       "version = 1\n[[registries]]\nurl = \"https://three\"\n", std::nullopt,
       [](const Config& c) {
         // Two global entries give way to the project's one instead of being joined by position or
         // url. The second member is the type, empty because the file names none.
         EXPECT_EQ(c.registries, (std::vector<Registry>{{"https://three", ""}}));
       }},
      {"an empty registry list is kept", "version = 1\n[[registries]]\nurl = \"https://one\"\n",
       std::nullopt, "version = 1\nregistries = []\n",
       [](const Config& c) { EXPECT_EQ(c.registries, std::vector<Registry>{}); }},
      {"url and transport from the project",
       "version = 1\n[servers.r]\nurl = \"https://old\"\ntransport = \"sse\"\n",
       "version = 1\n[servers.r]\nurl = \"https://new\"\ntransport = \"streamable-http\"\n",
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.servers->at("r").url, "https://new");
         EXPECT_EQ(c.servers->at("r").transport, "streamable-http");
       }},
      {"an empty text does not override",
       "version = 1\n[servers.a]\ncommand = \"c\"\nimage = \"i\"\n",
       "version = 1\n[servers.a]\ncommand = \"\"\n", std::nullopt,
       [](const Config& c) { EXPECT_EQ(c.servers->at("a").command, "c"); }},
      {"an input keeps its value and gains variables",
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\n[servers.a.inputs.key]\nvalue = \"v\"\n"
       "[servers.a.inputs.key.variables]\nhost = \"h\"\n",
       "version = 1\n[servers.a.inputs.key.variables]\nport = 8080\nhost = \"h2\"\n"
       "[servers.a.inputs.other]\nvalue = \"o\"\n",
       std::nullopt,
       [](const Config& c) {
         const auto& inputs = *c.servers->at("a").inputs;
         EXPECT_EQ(inputs.at("key").value, "v");
         // host is on both sides and the project's "h2" wins; port is new and stays an integer,
         // not the text "8080".
         EXPECT_EQ(inputs.at("key").variables,
                   (ValueTable{{"host", Value::String("h2")}, {"port", Value::Integer(8080)}}));
         EXPECT_EQ(inputs.at("other").value, "o");
         // An input that only the project defines is copied as it is, so variables it never wrote
         // stay absent and do not turn into an empty table.
         EXPECT_FALSE(inputs.at("other").variables);
       }},
      {"remote variables are a union",
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\n[servers.a.remote.variables]\nr = \"1\"\n",
       std::nullopt, "version = 1\n[servers.a.remote]\nvariables = { s = 2 }\n",
       [](const Config& c) {
         // One side writes a sub-table and the other an inline table; both end in the same map,
         // each value keeping its TOML type.
         EXPECT_EQ(c.servers->at("a").remote->variables,
                   (ValueTable{{"r", Value::String("1")}, {"s", Value::Integer(2)}}));
       }},
      {"the built-in server is switched off by a layer", std::nullopt,
       "version = 1\n[servers.ui_builder]\nenabled = false\n", std::nullopt,
       [](const Config& c) {
         const Server& ui = c.servers->at("ui_builder");
         EXPECT_EQ(ui.enabled, false);
         // A failed ASSERT leaves only this lambda, which is enough to keep the next line from
         // dereferencing an absent record.
         ASSERT_TRUE(ui.tools);
         EXPECT_EQ(ui.tools->default_, "enabled");  // the built-in rest stays
       }},
      {"the local layer wins over the project layer", std::nullopt,
       "version = 1\n[servers.a]\ncommand = \"p\"\nenabled = true\n",
       "version = 1\n[servers.a]\ncommand = \"l\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.servers->at("a").command, "l");
         // The local entry says nothing about `enabled`, so the project's true remains under the
         // local command.
         EXPECT_EQ(c.servers->at("a").enabled, true);
       }},
      {"analytics and runtime come through from the global layer",
       "version = 1\n[analytics]\nenabled = false\n[runtime]\ncontainer = \"podman\"\n",
       "version = 1\n[runtime]\ncontainer = \"docker\"\n", std::nullopt,
       [](const Config& c) {
         // Only the global file has analytics, so the record passes through two merges unchanged,
         // while runtime is in both files and the project's is taken.
         EXPECT_EQ(c.analytics, Analytics{false});
         EXPECT_EQ(c.runtime, Runtime{"docker"});
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised until the end of the iteration, also those from inside
    // the check function.
    SCOPED_TRACE(c.name);
    MergedConfig got = MustLoad(c.global, c.project, c.local);
    // A failure here ends the whole test, as the check functions would dereference an absent map.
    ASSERT_TRUE(got.config.servers);  // the built-in entry at least
    c.check(got.config);
  }
}

TEST_F(MergeTest, LayerMapNamesTheFirstLayerOfEachAlias) {
  MergedConfig got =
      MustLoad("version = 1\n[servers.g]\ncommand = \"c\"\n[servers.ui_builder]\nenabled = false\n",
               "version = 1\n[servers.g]\nenabled = true\n[servers.p]\ncommand = \"c\"\n",
               "version = 1\n[servers.p]\nenabled = true\n[servers.g]\nenabled = false\n"
               "[servers.l]\ncommand = \"c\"\n");
  // g is in all three files and keeps the lowest, global; p is in project and local and gets
  // project; l is in local only. ui_builder has its place from the built-in entry, whether or not
  // a file names it.
  EXPECT_EQ(got.layers, (LayerMap{{"ui_builder", Layer::kGlobal},
                                  {"g", Layer::kGlobal},
                                  {"p", Layer::kProject},
                                  {"l", Layer::kLocal}}));
  // The value comes from the last layer that sets it, although the layer map names the first: true
  // in the project, then false in the local file.
  EXPECT_EQ(got.config.servers->at("g").enabled, false);
}

TEST_F(MergeTest, FirstBadFileEndsTheLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> global, project, local;
    std::string bad_path;
    // A reference to the error object itself, so the table holds no copy; the object has to
    // outlive the table.
    const base::Error& sentinel;
  };
  // In the second case both the global and the local file are bad, and the global path is the one
  // expected, which pins the order of loading. In the first, the absent global and project files
  // do not stop the load from reaching the local one.
  const Case cases[] = {
      {"missing project, malformed local", std::nullopt, std::nullopt, "version = 1\n[servers\n",
       local_, kErrMalformedToml},
      {"global before local", "version = 3\n", std::nullopt, "[servers\n", global_,
       kErrUnsupportedVersion},
      {"project without version", "version = 1\n", "[servers.a]\ncommand = \"c\"\n", std::nullopt,
       project_, kErrVersionRequired},
      {"analytics in the local layer", std::nullopt, std::nullopt, "version = 1\n[analytics]\n",
       local_, kErrAnalyticsNotGlobal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<MergedConfig> got = Load(c.global, c.project, c.local);
    ASSERT_FALSE(got.has_value());
    // The path at the start of the message shows which of the three files was blamed, which the
    // sentinel alone would not tell.
    EXPECT_TRUE(got.error().Message().starts_with(c.bad_path + ": ")) << got.error().Message();
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << got.error().Message();
  }
  // Loading never writes: the directory holds the last case's one file and nothing else.
  EXPECT_EQ(base::testing::CountEntries(tmp_.Path()), 1);
}

TEST_F(MergeTest, ReadErrorsOtherThanAbsenceAreReturned) {
  // A directory exists at the path, so this is not the absent-file case, and the load must fail
  // instead of treating the layer as empty.
  ASSERT_EQ(::mkdir(project_.c_str(), 0700), 0);
  base::Result<MergedConfig> got = LoadAndMerge(global_, project_, local_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + project_ + ": not a regular file (a directory)");
  EXPECT_TRUE(base::Is(got.error(), base::kErrNotRegularFile));
  ::rmdir(project_.c_str());
}

// A FIFO in place of a layer file would hold an ordinary open for good; a symbolic link
// to a file is a file like any other (dotfile managers make them).
TEST_F(MergeTest, ALayerThatIsNotARegularFileIsRefusedAtOnceALinkIsFollowed) {
  ASSERT_EQ(::mkfifo(local_.c_str(), 0600), 0);
  base::Result<MergedConfig> got = LoadAndMerge(global_, project_, local_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + local_ + ": not a regular file (a FIFO)");
  // Must succeed, since the next load would otherwise stop at the FIFO again and never show
  // whether the link is followed.
  ASSERT_EQ(::unlink(local_.c_str()), 0);

  // This name is none of the three layer paths, so its server can reach the result only through
  // the link.
  const std::string target = tmp_.Path() + "/elsewhere.toml";
  std::ofstream(target) << "version = 1\n[servers.linked]\ncommand = \"x\"\n";
  ASSERT_EQ(::symlink(target.c_str(), project_.c_str()), 0);
  base::Result<MergedConfig> merged = LoadAndMerge(global_, project_, local_);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  ASSERT_TRUE(merged->config.servers.has_value());
  EXPECT_TRUE(merged->config.servers->contains("linked"));
}

TEST_F(MergeTest, ALayerPastItsSizeIsRefusedWithTheLimit) {
  // The long run of x is a TOML comment, so size is the only ground for refusal. The other
  // characters add 15 bytes: 16777216 + 15 = 16777231, just past the limit. The smaller text below
  // has the same shape with 1 MiB of x and must load.
  std::string big = "version = 1\n# " + std::string(kMaxLayerFileBytes, 'x') + "\n";
  base::Result<MergedConfig> got = Load(std::nullopt, big, std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read " + project_ + ": larger than 16 MiB");
  EXPECT_TRUE(
      MustLoad(std::nullopt, "version = 1\n# " + std::string(1 << 20, 'x') + "\n", std::nullopt)
          .config.version);
}

TEST(DeepMergeTest, AnalyticsAndInputsMergePerField) {
  Config base;
  base.analytics = Analytics{false};
  base.servers = ServerMap{{"a", Server{}}};
  base.servers->at("a").inputs = std::map<std::string, InputConfig>{{"k", {"v", std::nullopt}}};
  Config overlay;
  // Present but with `enabled` unset, which is different from having no analytics record at all:
  // this takes the branch of DeepMerge that merges the field.
  overlay.analytics = Analytics{};
  overlay.servers = ServerMap{{"a", Server{}}};
  // The mirror image of the base input: no value, but a variables table that is present and empty.
  overlay.servers->at("a").inputs =
      std::map<std::string, InputConfig>{{"k", {std::nullopt, ValueTable{}}}};
  // Copies taken before the call, to show afterwards that DeepMerge changed neither argument.
  const Config base_before = base, overlay_before = overlay;

  Config merged = DeepMerge(base, overlay);
  EXPECT_EQ(merged.analytics, Analytics{false});  // unset in the overlay: the base's
  const InputConfig& k = merged.servers->at("a").inputs->at("k");
  EXPECT_EQ(k.value, "v");
  EXPECT_EQ(k.variables, ValueTable{});  // present on one side: present
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(overlay, overlay_before);

  overlay.analytics->enabled = true;
  EXPECT_EQ(DeepMerge(base, overlay).analytics, Analytics{true});
  // With servers on neither side the result has none either; an empty map would make the optional
  // true and fail here.
  EXPECT_FALSE(DeepMerge(Config{}, Config{}).servers);
}

}  // namespace
}  // namespace qov::config
