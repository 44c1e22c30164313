// The descriptor's record formats: member order and omitted members.
#include "catalog/descriptor_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vz {
namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void; after a
// failed decode the caller still gets an Any and the test goes on.
json::Any parsed(const std::string& text) {
  json::Any a;
  auto st = json::decode(text, a, json::Mode::strict);
  EXPECT_TRUE(st) << text;
  return a;
}

TEST(DescriptorContent, ParameterFormat) {
  ParameterDescriptor bare{"ctx", "上下文", "integer"};
  EXPECT_EQ(json::encode(bare), R"({"id":"ctx","label":"上下文","type":"integer"})");

  ParameterDescriptor full{"ctx",
                           "Context",
                           "integer",
                           "tokens",
                           parsed("1048576"),
                           parsed("128000"),
                           parsed("2097152"),
                           parsed("\"a<b\""),
                           "tokens <= max",
                           true};
  EXPECT_EQ(json::encode(full),
            R"({"id":"ctx","label":"Context","type":"integer","unit":"tokens","default":1048576,"min":128000,)"
            R"("max":2097152,"step":"a\u003cb","description":"tokens \u003c= max","fixed":true})");

  // A value given as JSON null is present, not absent.
  ParameterDescriptor nullDefault{"x", "X", "text"};
  // The assignment fills the member with an Any that holds null, which is different from leaving
  // it unset as in bare above.
  nullDefault.Default = json::Any();
  EXPECT_EQ(json::encode(nullDefault), R"({"id":"x","label":"X","type":"text","default":null})");
}

TEST(DescriptorContent, HighlightAndModeFormats) {
  EXPECT_EQ(json::encode(HighlightDescriptor{"显存", "112 GiB", ""}), R"({"label":"显存","value":"112 GiB"})");
  EXPECT_EQ(json::encode(HighlightDescriptor{"a", "b", "c"}), R"({"label":"a","value":"b","description":"c"})");

  ModeDescriptor mode{"m", "T", 4, "D", {"fast"}, {"big", "hot"}, "img.png"};
  EXPECT_EQ(json::encode(mode),
            R"({"id":"m","title":"T","maxNumSeqs":4,"description":"D","pros":["fast"],"cons":["big","hot"],)"
            R"("image":"img.png"})");
  // Zero maxNumSeqs and an empty description are still written for a mode, while the empty pros,
  // cons and image are left out. A highlight differs: its empty description is dropped.
  EXPECT_EQ(json::encode(ModeDescriptor{"m", "T", 0, ""}), R"({"id":"m","title":"T","maxNumSeqs":0,"description":""})");
}

TEST(DescriptorContent, ModelOmitsZeroFigures) {
  ModelDescriptor m;
  m.Name = "n";
  EXPECT_EQ(json::encode(m), R"({"name":"n","contextLength":0,"reuseAcrossDevices":false})");
}

TEST(DescriptorContent, CapabilitySwitches) {
  auto on = packageCapabilities(true);
  auto off = packageCapabilities(false);
  // The count is pinned, so adding or removing a capability means changing this number as well.
  EXPECT_EQ(on.size(), 19u);
  EXPECT_TRUE(on.at("runtimeCache"));
  EXPECT_FALSE(off.at("runtimeCache"));
  // With the one differing key taken out of both maps, the comparison below covers all the
  // remaining ones.
  on.erase("runtimeCache");
  off.erase("runtimeCache");
  EXPECT_EQ(on, off) << "only runtimeCache follows the warm caches";
}

}  // namespace
}  // namespace vz
