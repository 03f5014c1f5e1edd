// Our Cryptoki header lays out every structure as p11-kit's installed one
// does; the two headers never meet in one translation unit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, size_t>> Layout_ours();
std::vector<std::pair<std::string, size_t>> Layout_p11kit();
std::vector<std::pair<std::string, size_t>> Values_ours();
std::vector<std::pair<std::string, size_t>> Values_p11kit();

TEST(HeaderAbi, SizesAndOffsetsMatchP11Kit) {
  const auto ours = Layout_ours();
  const auto theirs = Layout_p11kit();
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << ours[i].first;
}

TEST(HeaderAbi, FunctionListHoldsSixtyEightPointers) {
  for (const auto& [name, value] : Layout_ours()) {
    if (name == "sizeof CK_FUNCTION_LIST") {
      EXPECT_EQ(value, 8u + 68u * sizeof(void*));
    }
    if (name == "sizeof CK_ULONG") {
      EXPECT_EQ(value, sizeof(unsigned long));
    }
  }
}

TEST(HeaderAbi, ValuesMatchP11Kit) {
  std::map<std::string, size_t> theirs;
  for (const auto& [name, value] : Values_p11kit()) theirs[name] = value;
  size_t compared = 0;
  for (const auto& [name, value] : Values_ours()) {
    auto it = theirs.find(name);
    if (it == theirs.end()) continue;
    ++compared;
    EXPECT_EQ(value, it->second) << name;
  }
  // All but a few aliases and our own values are in p11-kit's header too.
  EXPECT_GE(compared, 420u);
}
