/*
 * Checks the tables of PKCS #11 return values and attribute types against the values of p11-kit,
 * and the lookups built on them in both directions. The p11-kit values arrive through P11KitValues
 * as plain names and numbers, so its header never meets ours here. Further tests pin what the
 * lookups give for unknown input.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "common/pkcs11/pkcs11_names.h"
#include "tests/lang/p11kit_values.h"

namespace {

// Return values and attribute types share one map; their prefixes keep the names apart.
std::map<std::string, unsigned long> P11Kit() {
  size_t count = 0;
  const P11KitValue* values = P11KitValues(&count);
  std::map<std::string, unsigned long> map;
  for (size_t i = 0; i < count; ++i) map[values[i].name] = values[i].value;
  return map;
}

void ExpectSameAsP11Kit(const Pkcs11Name* rows, size_t count) {
  auto p11kit = P11Kit();
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Must come before the lookup below: operator[] would insert a missing name with the value 0.
    ASSERT_EQ(p11kit.count(rows[i].name), 1u);
    EXPECT_EQ(rows[i].value, p11kit[rows[i].name]);
  }
}

TEST(Pkcs11Names, ReturnValuesEqualP11Kit) {
  size_t count = 0;
  const Pkcs11Name* rows = Pkcs11CkrNames(&count);
  // The loops would pass on an empty table, so a least size is asked for.
  EXPECT_GE(count, 85u);
  ExpectSameAsP11Kit(rows, count);
  // Looks up by value, so two names for one value would fail here.
  for (size_t i = 0; i < count; ++i) EXPECT_STREQ(GetCkrName(rows[i].value), rows[i].name);
}

TEST(Pkcs11Names, AttributeTypesEqualP11Kit) {
  size_t count = 0;
  const Pkcs11Name* rows = Pkcs11CkaNames(&count);
  ExpectSameAsP11Kit(rows, count);
  // Looks up by name, because values may repeat: CKA_ECDSA_PARAMS and CKA_EC_PARAMS are both
  // 0x180.
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(GetCkaType(rows[i].name), rows[i].value) << rows[i].name;
}

// Unknown values are written in lower-case hex with at least eight digits; longer ones keep their
// upper digits.
TEST(Pkcs11Names, KnownReturnNames) {
  const struct {
    CK_RV value;
    const char* name;
  } cases[] = {
      {0x0, "CKR_OK"},
      {0x1, "CKR_CANCEL"},
      {0xA0, "CKR_PIN_INCORRECT"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x42, "0x00000042"},  // no v2.11 name
      {0x80006661, "0x80006661"},
      {0xABCDEF12, "0xabcdef12"},
      {0x1ABCDEF12, "0x1abcdef12"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetCkrName(c.value), c.name);
}

TEST(Pkcs11Names, UnknownNamesHaveThreadBuffers) {
  const char* mine = GetCkrName(0x4711);
  std::string other;
  // Copied inside the thread, as its buffer ends with it. The pointer in mine must still show the
  // first value afterwards.
  std::thread t([&] { other = GetCkrName(0x4712); });
  t.join();
  EXPECT_STREQ(mine, "0x00004711");
  EXPECT_EQ(other, "0x00004712");
}

TEST(Pkcs11Names, AttributeNames) {
  const struct {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
  } cases[] = {
      {"CKA_CLASS", 0x0},
      {"CKA_MODULUS", 0x120},
      {"CKA_ECDSA_PARAMS", 0x180},
      {"CKA_EC_PARAMS", 0x180},
      {"CKA_EC_POINT", 0x181},
      {"CKA_SECONDARY_AUTH", 0x200},
      {"CKA_AUTH_PIN_FLAGS", 0x201},
      {"CKA_HW_FEATURE_TYPE", 0x300},
      {"CKA_RESET_ON_INIT", 0x301},
      {"CKA_HAS_RESET", 0x302},
      {"CKA_SUB_PRIME_BITS", 0x134},
      {"cka_class", 0xFFFFFFFF},  // exact, with case
      {"CKA_LABEL ", 0xFFFFFFFF},
      {"CKA_WRAP_TEMPLATE", 0xFFFFFFFF},  // later than the names known here
      {"", 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCkaType(c.name), c.type) << c.name;
  // A null name is answered like an unknown one, with 32 set bits even where the type is wider.
  EXPECT_EQ(GetCkaType(nullptr), 0xFFFFFFFFUL);
}

}  // namespace
