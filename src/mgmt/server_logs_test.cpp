/*
 * Checks the line cutting on its own and then the whole tool through CallTool. The fixture
 * configures one server with output, one without and one remote, and shares its reader and
 * registry with each tool it builds. Expected line numbers follow from the 150 numbered lines
 * written in SetUp, so changing that count or the limits changes the tables.
 */
#include "mgmt/server_logs.h"

#include <gtest/gtest.h>

#include "lifecycle/ring_buffer.h"
#include "mgmt/tool_test_support.h"

namespace qov::mgmt {
namespace {

using testing::CallTool;
using testing::TextOf;

// Hands out whatever `cfg` holds, so a test swaps the configuration by assigning the field; left
// null, it acts as no configuration at all.
class snapshotReader final : public ConfigReader {
 public:
  std::shared_ptr<const config::Config> Current() const override { return cfg; }
  config::Scope ScopeFor(std::string_view) const override { return {}; }
  std::shared_ptr<const config::Config> cfg;
};

// "\n\n" counts as two empty lines and comes back unchanged, while "a\nb" gains the newline its
// last line lacked.
TEST(ServerLogsTest, LastLines) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb", 5, "a\nb\n"}, {"", 5, ""},
      {"\n\n", 5, "\n\n"},        {"only", 1, "only\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractLastNLines(c.text, c.n), c.want) << c.text;
}

class ServerLogsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    config::Server local;
    local.command = "run";
    config::Server remote;
    remote.url = "https://mcp.example/mcp";
    cfg->servers = config::ServerMap{{"local", local}, {"quiet", local}, {"remote", remote}};
    reader_->cfg = cfg;
    std::string lines;
    for (int i = 1; i <= 150; ++i) lines += "line " + std::to_string(i) + "\n";
    health_->GetOrCreateBuffer("local")->Write(lines);
  }
  mcp::ToolEntry tool() { return NewServerLogsTool(reader_, health_); }
  // The numbers of the lines an answer holds: first and count.
  static std::pair<std::string, size_t> span(const std::string& text) {
    // Counting newlines counts lines because extractLastNLines ends each line with one.
    size_t count = std::count(text.begin(), text.end(), '\n');
    return {text.substr(0, text.find('\n')), count};
  }

  std::shared_ptr<snapshotReader> reader_ = std::make_shared<snapshotReader>();
  std::shared_ptr<lifecycle::HealthRegistry> health_ =
      std::make_shared<lifecycle::HealthRegistry>();
};

// 3.0 passes as an integer and counts as 3; 1e300 does not fit an int and must still end at the
// maximum.
TEST_F(ServerLogsToolTest, LineCounts) {
  struct Case {
    std::string arguments, first;
    size_t count;
  } cases[] = {
      {R"({"server":"local"})", "line 131", 20},
      {R"({"server":"local","lines":0})", "line 131", 20},
      {R"({"server":"local","lines":-5})", "line 131", 20},
      {R"({"server":"local","lines":3})", "line 148", 3},
      {R"({"server":"local","lines":3.0})", "line 148", 3},
      {R"({"server":"local","lines":500})", "line 51", 100},
      {R"({"server":"local","lines":1e300})", "line 51", 100},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_FALSE(r.GetBool("isError")) << c.arguments << TextOf(r);
    EXPECT_EQ(span(TextOf(r)), std::make_pair(c.first, c.count)) << c.arguments;
  }
}

// A missing server reads as an empty alias and gets the same message. 2.5 is refused because it
// has a fraction, unlike the 3.0 accepted above.
TEST_F(ServerLogsToolTest, RefusalsAndEmptyCaptures) {
  struct Case {
    std::string arguments, want;
  } cases[] = {
      {R"({})", "server is required"},
      {R"({"server":"local","lines":2.5})",
       "invalid parameters: lines: expected an integer, got number"},
      {R"({"server":"local","lines":"5"})",
       "invalid parameters: lines: expected an integer, got string"},
      {R"({"server":"nobody"})", R"(server "nobody" not found)"},
      {R"({"server":"remote"})",
       "no managed process for remote server \"remote\" \xe2\x80\x94 remote HTTP servers do not "
       "capture stderr"},
  };
  for (const Case& c : cases) {
    mcp::JsonObject r = CallTool(tool(), c.arguments);
    EXPECT_TRUE(r.GetBool("isError")) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments;
  }
  // Has to run before the call below, since reading the logs is what creates the entry checked at
  // the end.
  EXPECT_FALSE(health_->CurrentState("quiet").found);
  mcp::JsonObject quiet = CallTool(tool(), R"({"server":"quiet"})");
  EXPECT_FALSE(quiet.GetBool("isError"));
  EXPECT_EQ(TextOf(quiet), "No stderr output captured for \"quiet\".");
  EXPECT_EQ(testing::MetaOf(quiet, "qov_server"), R"("quiet")");
  EXPECT_TRUE(health_->CurrentState("quiet").found) << "the read leaves an empty entry";
}

}  // namespace
}  // namespace qov::mgmt
