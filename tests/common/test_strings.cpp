/*
 * Checks the string helpers on plain C strings: comparison, search, bounded copy and append.
 * Comparison results are reduced to their sign, and searches are checked by the address they
 * return inside the searched text.
 */
#include "common/base/strings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reduces a result to -1, 0 or 1, so the table does not depend on its size.
int Sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
  const char* a;
  const char* b;
  int compare;        // StringCompare sign
  int compareNoCase;  // StringCompareNoCase sign (-1 for other lengths)
};

// StringCompareNoCase gives no order between different lengths: "abcd" against "abc" is -1 as
// well. The e-acute row needs unsigned bytes, as 0xC3 sorts after 'e' only then.
const CompareCase kCompareCases[] = {
    {"abc", "abc", 0, 0},   {"abc", "abcd", -1, -1}, {"abcd", "abc", 1, -1}, {"ABC", "abc", -1, 0},
    {"", "", 0, 0},         {"", "a", -1, -1},       {"b", "a", 1, 1},       {"\xc3\xa9", "e", 1, -1},
    {"Vrn.INI", "vrn.ini", -1, 0},
};

TEST(Strings, CompareTable) {
  for (const auto& c : kCompareCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Sign(StringCompare(c.a, c.b)), c.compare);
    EXPECT_EQ(Sign(StringCompareNoCase(c.a, c.b)), c.compareNoCase);
  }
}

TEST(Strings, CompareNAndNoCaseN) {
  EXPECT_EQ(StringCompareN("abcdef", "abcxyz", 3), 0);
  EXPECT_NE(StringCompareN("abcdef", "abcxyz", 4), 0);
  EXPECT_EQ(StringCompareN("ab", "abc", 5), 0);  // over the smallest length
  EXPECT_EQ(StringCompareNoCaseN("NPvrn", "np", 2), 0);
  EXPECT_NE(StringCompareNoCaseN("n", "np", 2), 0);  // a shorter text is unequal
  EXPECT_EQ(StringCompareNoCaseN("ab", "AB", 5), 0);
}

TEST(Strings, FindFunctions) {
  const char* name = "VRNP11.DLL";
  // Case is ignored but the result points into the original text, at the 'P'.
  EXPECT_EQ(StringFindNoCase(name, "p11"), name + 3);
  EXPECT_EQ(StringFind(name, "p11"), nullptr);
  EXPECT_EQ(StringFind("ab", "abc"), nullptr);
  const char* twice = "xabcabc";
  EXPECT_EQ(StringFind(twice, "abc"), twice + 1);
  EXPECT_EQ(StringFindNoCase(twice, "ABC"), twice + 1);
  const char* path = "/a/b/c";
  EXPECT_EQ(StringFindChar(path, '/'), path);
  EXPECT_EQ(StringFindLastChar(path, '/'), path + 4);
  EXPECT_EQ(StringFindChar(path, 'z'), nullptr);
}

TEST(Strings, CopyNCutsOnCharacterBoundary) {
  char buffer[8];
  StringCopyN(buffer, "abcdef", 3);
  EXPECT_STREQ(buffer, "abc");
  // "a" then e-acute (2 bytes): a cut after 2 bytes would split it.
  StringCopyN(buffer, "a\xc3\xa9z", 2);
  EXPECT_STREQ(buffer, "a");
  // Three bytes take in the whole two-byte character, so nothing is dropped.
  StringCopyN(buffer, "a\xc3\xa9z", 3);
  EXPECT_STREQ(buffer, "a\xc3\xa9");
  // The caller provides the room: nine characters and the terminator fit in 16.
  char appended[16] = "vrn";
  EXPECT_STREQ(StringAppend(appended, "p11.so"), "vrnp11.so");
  EXPECT_EQ(StringLength(appended), 9u);
}

}  // namespace
