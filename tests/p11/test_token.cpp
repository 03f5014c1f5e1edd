// The token base: information, session counting and states, the mechanism
// list, the logout deadline, and the defaults of the operations a real token
// brings.
#include "p11/testtoken/test_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/cryptoki.h"
#include "platform/clock.h"
#include "tests/support/support.h"

namespace {

// A PIN buffer for one call.
struct Pin {
  // strlen leaves the terminating zero out, so the buffer holds just the PIN's characters.
  explicit Pin(const char* text) { buffer.Assign(text, strlen(text)); }
  // Lets Pin("1234") stand directly where a token method takes a CBuffer. The temporary lives
  // until the end of the full expression, which covers the call.
  operator const CBuffer&() const { return buffer; }
  CBuffer buffer;
};

class Token : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(base_.Initialize(999), CKR_OK);
    ASSERT_EQ(test_.Initialize(200), CKR_OK);
  }
  // Tests move the clock for the whole process; resetting it here also works after a failed
  // assertion.
  void TearDown() override { platform::ClockResetForTest(); }
  testsupport::TempTree tree_;
  CCryptoKi events_;  // not initialised: events go nowhere
  CToken base_;
  // Gets a reference to events_, so that member has to be declared first. The last two texts are
  // the user PIN and the SO PIN, as the logins below use them.
  CTestToken test_{events_, "Label", "1234", "87654321"};
};

TEST_F(Token, BaseInformation) {
  CK_TOKEN_INFO info;
  ASSERT_EQ(base_.GetTokenInfo(&info), CKR_OK);
  // The label and the serial number are padded with blanks and have no terminating zero, so the
  // strings are built with explicit lengths.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), std::string(32, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), std::string(16, ' '));
  EXPECT_EQ(info.ulMaxSessionCount, 256u);
  EXPECT_EQ(info.ulMaxRwSessionCount, 256u);
  EXPECT_EQ(info.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(base_.GetSlotId(), 999u);
  // A second Initialize is refused even with the same slot number.
  EXPECT_EQ(base_.Initialize(999), CKR_GENERAL_ERROR);
  EXPECT_FALSE(base_.IsWriteProtected());
  EXPECT_TRUE(base_.IsTokenPresent());
  EXPECT_TRUE(test_.IsLoginRequired());
}

TEST_F(Token, MechanismListWithTheSizeQuery) {
  CK_ULONG count = 0;
  ASSERT_EQ(base_.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 21u);
  CK_MECHANISM_TYPE types[21] = {};
  // With room for 5 the call fills five entries, sets count to the full 21 and answers
  // CKR_BUFFER_TOO_SMALL. Entry 5 keeps the zero it was initialised with.
  count = 5;
  EXPECT_EQ(base_.GetMechanismList(types, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 21u);
  EXPECT_EQ(types[4], static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));
  EXPECT_EQ(types[5], 0u) << "nothing beyond the capacity";
  // count still holds the 21 written by the failed call, so it now states the true capacity.
  ASSERT_EQ(base_.GetMechanismList(types, &count), CKR_OK);
  const CK_MECHANISM_TYPE expected[] = {CKM_MD5,           CKM_SHA_1,       CKM_RSA_PKCS_KEY_PAIR_GEN,
                                        CKM_RSA_PKCS,      CKM_RSA_X_509,   CKM_MD5_RSA_PKCS,
                                        CKM_SHA1_RSA_PKCS, CKM_DES_CBC,     CKM_DES_CBC_PAD,
                                        CKM_DES_ECB,       CKM_DES_KEY_GEN, CKM_DES3_CBC,
                                        CKM_DES3_CBC_PAD,  CKM_DES3_ECB,    CKM_DES3_KEY_GEN,
                                        CKM_RC2_CBC,       CKM_RC2_CBC_PAD, CKM_RC2_ECB,
                                        CKM_RC2_KEY_GEN,   CKM_RC4,         CKM_RC4_KEY_GEN};
  for (size_t i = 0; i < 21; ++i) EXPECT_EQ(types[i], expected[i]) << i;
}

TEST_F(Token, MechanismInformationTable) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_RV expected;
    // For the ciphers and RSA these are key sizes in bits: 192 for triple DES is three keys of 64
    // bits, parity included.
    CK_ULONG minimum, maximum;
    CK_FLAGS flags;
  } cases[] = {
      {CKM_SHA_1, CKR_OK, 0, 512, CKF_DIGEST},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 512, 4096, CKF_GENERATE_KEY_PAIR},
      {CKM_SHA1_RSA_PKCS, CKR_OK, 512, 4096, CKF_SIGN | CKF_VERIFY},
      {CKM_DES3_ECB, CKR_OK, 192, 192, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
      {CKM_RC4_KEY_GEN, CKR_OK, 40, 2048, CKF_GENERATE},
      {0x40, CKR_MECHANISM_INVALID, 0, 0, 0},
      {CKM_MD2, CKR_MECHANISM_INVALID, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(base_.GetMechanismInfo(c.type, &info), c.expected) << c.type;
    // What a refused call leaves in info is not part of the test.
    if (c.expected != CKR_OK) continue;
    EXPECT_EQ(info.ulMinKeySize, c.minimum) << c.type;
    EXPECT_EQ(info.ulMaxKeySize, c.maximum) << c.type;
    EXPECT_EQ(info.flags, c.flags) << c.type;
  }
}

TEST_F(Token, The257thSessionIsRefused) {
  for (CK_SESSION_HANDLE h = 1; h <= 256; ++h) {
    // Odd handles open read/write, so of the 256 sessions 128 are read/write, as the counts below
    // expect.
    ASSERT_EQ(base_.OpenSession(CKF_SERIAL_SESSION | (h % 2 ? CKF_RW_SESSION : 0), h), CKR_OK) << h;
  }
  // The limit holds for all sessions together: with only 128 read/write sessions open, one more of
  // either kind is refused.
  EXPECT_EQ(base_.OpenSession(CKF_SERIAL_SESSION, 257), CKR_SESSION_COUNT);
  EXPECT_EQ(base_.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 257), CKR_SESSION_COUNT);
  CK_TOKEN_INFO info;
  ASSERT_EQ(base_.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 256u);
  EXPECT_EQ(info.ulRwSessionCount, 128u);
  // Handle 1 is odd and was opened read/write, so it is closed with the same flags. That frees one
  // place for 257.
  ASSERT_EQ(base_.CloseSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);
  EXPECT_EQ(base_.OpenSession(CKF_SERIAL_SESSION, 257), CKR_OK);
  ASSERT_EQ(base_.CloseAllSessions(), CKR_OK);
  ASSERT_EQ(base_.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 0u);
  EXPECT_EQ(info.ulRwSessionCount, 0u);
  // Never below zero.
  ASSERT_EQ(base_.CloseSession(2, CKF_RW_SESSION), CKR_OK);
  ASSERT_EQ(base_.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 0u);
}

TEST_F(Token, SessionStatesByLogin) {
  struct Case {
    const char* who;  // nobody, user, so
    bool readWrite;
    CK_STATE state;
    CK_RV openReadOnly;
  } cases[] = {
      {"nobody", false, CKS_RO_PUBLIC_SESSION, CKR_OK},
      {"nobody", true, CKS_RW_PUBLIC_SESSION, CKR_OK},
      {"user", false, CKS_RO_USER_FUNCTIONS, CKR_OK},
      {"user", true, CKS_RW_USER_FUNCTIONS, CKR_OK},
      {"so", true, CKS_RW_SO_FUNCTIONS, CKR_SESSION_READ_WRITE_SO_EXISTS},
  };
  for (const Case& c : cases) {
    // Clears the login of the case before. In the first round nobody is logged in, and Logout must
    // answer CKR_OK all the same.
    ASSERT_EQ(test_.Logout(), CKR_OK);
    if (std::string(c.who) == "user") {
      ASSERT_EQ(test_.Login(CKU_USER, Pin("1234")), CKR_OK);
    }
    if (std::string(c.who) == "so") {
      ASSERT_EQ(test_.Login(CKU_SO, Pin("87654321")), CKR_OK);
    }
    // The state follows from the login and the read/write flag alone; the case's sessions are
    // opened only afterwards.
    EXPECT_EQ(test_.GetSessionState(c.readWrite), c.state) << c.who << c.readWrite;
    EXPECT_EQ(test_.OpenSession(CKF_SERIAL_SESSION, 1), c.openReadOnly) << c.who;
    EXPECT_EQ(test_.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 2), CKR_OK) << c.who;
  }
  // The SO of the last case is still logged in. The wrong user PIN is nevertheless answered as
  // incorrect, not with CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
  EXPECT_EQ(test_.Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
}

TEST_F(Token, DeadlineLogsOutAtTheFirstQueryAfterIt) {
  ASSERT_EQ(test_.Login(CKU_USER, Pin("1234")), CKR_OK);
  ASSERT_EQ(test_.SetLogoutDeadline(60), CKR_OK);
  // The deadline is given in seconds and the clock is moved in milliseconds. At 59 seconds the
  // login holds; 2 more make 61, past the 60.
  platform::ClockAdvanceForTest(59 * 1000);
  EXPECT_TRUE(test_.IsLoggedIn(CKU_USER));
  EXPECT_TRUE(test_.CheckAutoLogout());
  platform::ClockAdvanceForTest(2 * 1000);
  const std::string trace = tree_.Path("trace.txt");
  // Tracing is switched on only around the query, so the traced logout must come from IsLoggedIn
  // itself and not from the clock being moved.
  TraceSetFile(trace.c_str());
  EXPECT_FALSE(test_.IsLoggedIn(kAnyUser));
  TraceSetFile(nullptr);
  EXPECT_NE(testsupport::ReadFile(trace).find("Token - Automatic logout"), std::string::npos);
  // The deadline is gone with the login: a new login lasts.
  ASSERT_EQ(test_.Login(CKU_USER, Pin("1234")), CKR_OK);
  // An hour is far beyond the old 60 seconds, so a deadline left over would end this login.
  platform::ClockAdvanceForTest(3600 * 1000);
  EXPECT_TRUE(test_.IsLoggedIn(CKU_USER));
}

TEST_F(Token, BaseDefaultsOfARealTokensOperations) {
  CBuffer bytes;
  bytes.Assign("abcd", 4);
  CAttributes list;
  CK_OBJECT_HANDLE handle = 0;
  struct Case {
    const char* name;
    // The calls run while the table is being built, in its order; the loop below only compares the
    // results.
    CK_RV rv;
    CK_RV expected;
  } cases[] = {
      {"Login", base_.Login(CKU_USER, bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"Logout", base_.Logout(), CKR_FUNCTION_NOT_SUPPORTED},
      {"InitToken", base_.InitToken(bytes, bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"ResetToken", base_.ResetToken(bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"InitPin", base_.InitPin(bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"SetPin", base_.SetPin(bytes, bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"UnlockPin", base_.UnlockPin(bytes, bytes), CKR_FUNCTION_NOT_SUPPORTED},
      {"CreateObject", base_.CreateObject(list, &handle), CKR_TOKEN_WRITE_PROTECTED},
      {"DestroyObject", base_.DestroyObject(0x10001), CKR_OBJECT_HANDLE_INVALID},
      {"GetAttributeValue", base_.GetAttributeValue(0x10001, list, true), CKR_OBJECT_HANDLE_INVALID},
      {"SetAttributeValue", base_.SetAttributeValue(0x10001, list), CKR_OBJECT_HANDLE_INVALID},
      {"SeedRandom", base_.SeedRandom(bytes), CKR_RANDOM_NO_RNG},
      {"GenerateRandom", base_.GenerateRandom(bytes), CKR_RANDOM_NO_RNG},
      {"Sign", base_.Sign(0x10001, bytes, bytes, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"Decrypt", base_.Decrypt(0x10001, bytes, bytes, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"GenerateKeyPair", base_.GenerateKeyPair(list, list, &handle, &handle), CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.expected) << c.name;
  EXPECT_FALSE(base_.IsLoggedIn(kAnyUser));
  EXPECT_FALSE(base_.LogoutAfterSign());
  // The caller owns the engine that CreateEngine returns, so it goes straight into a unique_ptr.
  std::unique_ptr<CEngine> engine(base_.CreateEngine(CKM_SHA_1, nullptr));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetMechanismType(), CKM_SHA_1);
  EXPECT_EQ(base_.CreateEngine(CKM_MD2, nullptr), nullptr) << "listed nowhere, made nowhere";
  CK_OBJECT_HANDLE found[4];
  // count goes in as the capacity of found and comes back as the number of matches.
  CK_ULONG count = 4;
  EXPECT_EQ(base_.FindObjects(list, found, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(Token, PrivateTokenObjectsOnlyAfterLogin) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE secret[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  // CKA_PRIVATE is left out here. That the object is found without a login shows that it counts as
  // not private by default.
  CK_ATTRIBUTE open[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, 1}};
  CAttributes secretList, openList, all;
  ASSERT_EQ(secretList.SetTemplate(secret, 3), CKR_OK);
  ASSERT_EQ(openList.SetTemplate(open, 2), CKR_OK);
  CK_OBJECT_HANDLE hidden = 0, shown = 0;
  // Creating the private object succeeds without a login; only finding and reading it depend on
  // one.
  ASSERT_EQ(test_.CreateObject(secretList, &hidden), CKR_OK);
  ASSERT_EQ(test_.CreateObject(openList, &shown), CKR_OK);
  EXPECT_EQ(hidden, kFirstTokenObject);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 4;
  ASSERT_EQ(test_.FindObjects(all, found, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found[0], shown);
  CAttributes read;
  // The answer is the same as for a handle that does not exist, although hidden was given out
  // above.
  EXPECT_EQ(test_.GetAttributeValue(hidden, read, true), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(test_.Login(CKU_USER, Pin("1234")), CKR_OK);
  // The search before set count to 1. Left so, it would state room for a single handle where two
  // are expected.
  count = 4;
  ASSERT_EQ(test_.FindObjects(all, found, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  // read goes in empty and comes back filled with the object's attributes, which the next check
  // looks into.
  EXPECT_EQ(test_.GetAttributeValue(hidden, read, true), CKR_OK);
  EXPECT_TRUE(read.EqualsBool(CKA_PRIVATE, CK_TRUE));
}

}  // namespace
