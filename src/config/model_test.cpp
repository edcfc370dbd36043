#include "config/model.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qov::config {
namespace {

TEST(LayerTest, Names) {
  EXPECT_EQ(String(Layer::kGlobal), "global");
  EXPECT_EQ(String(Layer::kProject), "project");
  EXPECT_EQ(String(Layer::kLocal), "local");
}

TEST(LayerDeathTest, UnknownLayerStopsTheProcess) {
  EXPECT_DEATH((void)String(static_cast<Layer>(3)), "unhandled Layer\\(3\\)");
}

TEST(CoerceToStringTest, Values) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"true", Value::Boolean(true), "true"},
      {"false", Value::Boolean(false), "false"},
      {"negative integer", Value::Integer(-7), "-7"},
      {"large integer", Value::Integer(std::numeric_limits<int64_t>::min()),
       "-9223372036854775808"},
      {"one million", Value::Float(1e6), "1e+06"},
      {"just below the exponent form", Value::Float(123456.0), "123456"},
      {"small", Value::Float(0.00001), "1e-05"},
      {"at the small bound", Value::Float(0.0001), "0.0001"},
      {"fraction", Value::Float(1.5), "1.5"},
      {"shortest round trip", Value::Float(0.1), "0.1"},
      {"text", Value::String("abc"), "abc"},
      {"empty text", Value::String(""), ""},
      {"date-time", Value::Temporal(Value::Type::kDateTime, "1979-05-27T07:32:00Z"),
       "1979-05-27T07:32:00Z"},
      {"array", Value::Array({Value::String("a"), Value::Integer(1)}), "[a 1]"},
      {"table", Value::Table({{"k", Value::Boolean(true)}, {"a", Value::String("x")}}),
       "map[a:x k:true]"},
  };
  for (const Case& c : cases) EXPECT_EQ(CoerceToString(c.value), c.want) << c.name;
}

TEST(SplitReservedAliasPrefixTest, Names) {
  struct Case {
    std::string_view name;
    std::string_view prefix, rest;
    bool found;
  };
  const Case cases[] = {
      {"ui_builder__create_dashboard", "ui_builder", "create_dashboard", true},
      {"qov__status", "qov", "status", true},
      {"qov__", "qov", "", true},
      {"qov__a__b", "qov", "a__b", true},  // the rest may hold "__"
      {"github__search", "", "", false},
      {"github__qov__status", "", "", false},  // only the part before the first "__" counts
      {"qov", "", "", false},
      {"QOV__status", "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    ReservedAliasPrefix got = SplitReservedAliasPrefix(c.name);
    EXPECT_EQ(got.prefix, c.prefix) << c.name;
    EXPECT_EQ(got.rest, c.rest) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
  }
}

TEST(BuiltinConfigTest, EnablesEachVirtualServer) {
  Config builtin = BuiltinConfig();
  EXPECT_EQ(builtin.version, 1);
  ASSERT_TRUE(builtin.servers);
  ASSERT_EQ(builtin.servers->size(), kVirtualAliases.size());
  for (std::string_view alias : kVirtualAliases) {
    EXPECT_TRUE(IsReservedAlias(alias)) << alias;
    const Server& entry = builtin.servers->at(std::string(alias));
    Server want;
    want.enabled = true;
    want.tools.emplace();
    want.tools->default_ = "enabled";
    EXPECT_EQ(entry, want) << alias;
  }
  EXPECT_FALSE(builtin.registries);
  EXPECT_FALSE(builtin.analytics);
}

}  // namespace
}  // namespace qov::config
