// The engine tests' fixture: the module initialised with one test token,
// a read/write session on it, and helpers for keys and operations through
// the exports.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/testtoken/test_token.h"
#include "tests/support/support.h"

namespace enginetest {

constexpr CK_SLOT_ID kSlot = kFirstTestSlot;

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

using Bytes = std::string;

inline CK_BYTE_PTR In(const Bytes& b) { return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(b.data())); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links the test token kind into the program.
    static void (*volatile insert)(CCryptoKi&) = &TestTokensInsert;
    (void)insert;
    testsupport::WriteConfigFile(true,
                                 "[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                                 "[Test Tokens]\n1=Alpha,1234,87654321\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    session_ = Open();
  }
  void TearDown() override { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(kSlot, kRw, nullptr, nullptr, &session), CKR_OK);
    return session;
  }
  void Login() {
    static const char kPin[] = "1234";
    ASSERT_EQ(C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4),
              CKR_OK);
  }
  CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> attributes) {
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_CreateObject(session_, attributes.data(), attributes.size(), &handle), CKR_OK);
    return handle;
  }
  // A session secret key of the type with the value; extra rows follow.
  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, std::vector<CK_ATTRIBUTE> extra = {}) {
    static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    static CK_BBOOL yes = CK_TRUE;
    keyTypes_.push_back(type);
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &secret, sizeof(secret)},
                                            {CKA_KEY_TYPE, &keyTypes_.back(), sizeof(CK_KEY_TYPE)},
                                            {CKA_VALUE, In(value), value.size()},
                                            {CKA_ENCRYPT, &yes, 1},
                                            {CKA_DECRYPT, &yes, 1}};
    // Extra rows replace the defaults of their type.
    for (const CK_ATTRIBUTE& a : extra) {
      std::erase_if(attributes, [&](const CK_ATTRIBUTE& b) { return b.type == a.type; });
      attributes.push_back(a);
    }
    return Create(attributes);
  }

  // One-shot or multi-part output of an operation, by the size query first.
  template <class Call>
  CK_RV Output(Call call, Bytes* out) {
    CK_ULONG length = 0;
    CK_RV rv = call(nullptr, &length);
    if (rv != CKR_OK) return rv;
    Bytes result(length, '\0');
    rv = call(In(result), &length);
    if (rv == CKR_OK) *out = result.substr(0, length);
    return rv;
  }

  testsupport::TempTree tree_;
  CK_SESSION_HANDLE session_ = 0;
  std::vector<CK_KEY_TYPE> keyTypes_ = std::vector<CK_KEY_TYPE>();

 public:
  EngineTest() { keyTypes_.reserve(64); }
};

}  // namespace enginetest
