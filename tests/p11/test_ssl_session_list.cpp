// The SSL-session list value: whole-element matching, appending within the
// length limit and removing only the own process id.
#include <gtest/gtest.h>

#include <string>

#include "p11/sslsessions/ssl_session_list.h"

namespace {

// Checks the list functions on plain strings: elements parted by semicolons are compared with a
// process id as wholes, an id is added at most once and only if it fits, and removal tells whether
// the list changed.
struct HasCase {
  const char* list;
  long pid;
  bool has;
};

TEST(SslSessionList, WholeElementsOnly) {
  const HasCase cases[] = {
      {"", 12, false},          {"12;", 12, true},       {"312;", 12, false}, {"123;", 12, false},
      {"312;12;45;", 12, true}, {"312;45;12", 12, true}, {";;12;", 12, true}, {"x12;", 12, false},
      {"1;2;", 12, false},      {"12 ;", 12, true},      {"-12;", 12, false},
  };
  for (const HasCase& c : cases) EXPECT_EQ(SslSessionListHas(c.list, c.pid), c.has) << c.list;
}

TEST(SslSessionList, AppendsOnceBehindAnElementOfTheSameDigits) {
  std::string list = "312;";
  EXPECT_TRUE(SslSessionListAppend(&list, 12));
  EXPECT_EQ(list, "312;12;");
  EXPECT_FALSE(SslSessionListAppend(&list, 12));
  EXPECT_EQ(list, "312;12;");
  // The missing semicolon is added before the new id; otherwise 45 and 7 would merge into 457.
  std::string open = "45";
  EXPECT_TRUE(SslSessionListAppend(&open, 7));
  EXPECT_EQ(open, "45;7;");
}

TEST(SslSessionList, ValueNeverGrowsBeyondTheLimit) {
  // The list is 3 characters short of the limit. "1234;" needs 5 and is refused, while "12;" needs
  // 3 and fills it exactly.
  std::string list(kSslSessionListMax - 3, '9');
  list.back() = ';';
  const std::string before = list;
  EXPECT_FALSE(SslSessionListAppend(&list, 1234));
  EXPECT_EQ(list, before);
  EXPECT_TRUE(SslSessionListAppend(&list, 12));
  EXPECT_EQ(list.size(), kSslSessionListMax);
}

TEST(SslSessionList, RemovesOnlyTheOwnElement) {
  struct Case {
    const char* before;
    const char* after;
    bool changed;
  };
  // Every matching element goes, not just the first, and "45;12" keeps the semicolon behind 45.
  const Case cases[] = {
      {"312;12;45;", "312;45;", true}, {"12;", "", true},      {"312;", "312;", false},
      {"12;312;12;", "312;", true},    {"45;12", "45;", true}, {"", "", false},
  };
  for (const Case& c : cases) {
    std::string list = c.before;
    EXPECT_EQ(SslSessionListRemove(&list, 12), c.changed) << c.before;
    EXPECT_EQ(list, c.after) << c.before;
  }
}

}  // namespace
