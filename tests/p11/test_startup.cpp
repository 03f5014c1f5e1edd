// The card serial's grouping and the host program's arguments for a failed
// login.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p11/startup.h"

namespace {

std::string Grouped(const char* text) {
  char buffer[64];
  std::strcpy(buffer, text);
  Pkcs11GroupSerial(buffer, sizeof buffer);
  return buffer;
}

TEST(GroupSerial, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1234567890123456789", "1234 5678 901 2345 6789"},
      {"1234567890123456", "1234 5678 9012 3456"},
      {"12345", "1234 5"},
      {"1234", "1234"},
      {"12345678", "1234 5678"},
      {"", ""},
      {"12345678901234567890", "1234 5678 9012 3456 7890"},
  };
  for (const Case& c : cases) EXPECT_EQ(Grouped(c.in), c.out) << c.in;
}

TEST(GroupSerial, StaysInsideTheBuffer) {
  char buffer[8] = "1234567";
  Pkcs11GroupSerial(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "1234 56");
}

TEST(LoginFailureArguments, OneArgumentPerValue) {
  const auto arguments = Pkcs11LoginFailureArguments(CKR_PIN_INCORRECT, "my program", "AB12 34");
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], "-eventlog");
  EXPECT_EQ(arguments[1], "160");
  EXPECT_EQ(arguments[2], "my program");
  EXPECT_EQ(arguments[3], "AB12 34");
}

}  // namespace
