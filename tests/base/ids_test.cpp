/*
 * Checks sha256Hex against fixed lower-case digests and randomID against isRecordID, asserting
 * that each result holds a value before it is dereferenced.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz {
namespace {

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The length 3 keeps the embedded NUL and the b after it; from the literal alone the string
  // would stop at "a".
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    auto got = sha256Hex(c.data);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.data);
  }
}

TEST(RandomID, IsARecordIDAndDiffersEachTime) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(isRecordID(*a)) << *a;
  EXPECT_TRUE(isRecordID(*b)) << *b;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vz
