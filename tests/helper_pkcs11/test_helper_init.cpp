/*
 * Runs the token initialisation and card serial number helpers against the recording module and
 * checks its log, the user configuration file, the trace and the refresh commands. The fixture
 * links the module into a private tree as lib/vrnp11.so, points the machine file there and then
 * initialises the wrapper. The tests steer the module through environment variables, which work
 * because the module is loaded into this same process. TearDown removes those variables again, so
 * that one test's settings don't reach the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "tests/helper_pkcs11/helper_fixture.h"

namespace {

// Token initialisation and card serial numbers over a module that records
// what it gets.
class HelperInit : public ::testing::Test {
 protected:
  // The order matters: the machine file names lib/ and the script puts the link there, so both
  // must be done before Initialize looks for the module.
  void SetUp() override {
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") + "/\n");
    testsupport::WriteConfigFile(false, "[InitProfiles]\nSetCOS=1\n[SetCOS]\nKeySize=1024\n");
    ASSERT_TRUE(helpertest::Script(
        tree_, "lib.sh", std::string("mkdir -p lib; ln -s ") + FAKE_INIT_MODULE + " lib/vrnp11.so\n"));
    char user[kHelperPathSize] = {};
    ASSERT_EQ(ConfigGetPath(ConfigFile::User, user, sizeof user), kConfigOk);
    user_ = user;
    setenv("FAKE_P11_LOG", tree_.Path("calls.txt").c_str(), 1);
    // The module reads this file inside C_InitToken, which is how the tests see profile keys that
    // exist only for the length of that call.
    setenv("FAKE_CONFIG", user_.c_str(), 1);
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
  }

  void TearDown() override {
    CWrapperPkcs11& w = WrapperPkcs11();
    // Initialize is the last step of SetUp, so a failure before it leaves nothing to finalize.
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
    for (const char* name : {"FAKE_P11_LOG", "FAKE_CONFIG", "FAKE_INIT_RV", "FAKE_SERIAL",
                             "FAKE_SERIAL_VALUE", "FAKE_NO_SERIAL_OBJECT"}) {
      unsetenv(name);
    }
  }

  std::string Calls() { return testsupport::ReadFile(tree_.Path("calls.txt")); }

  // No "Puk=" or "Label=" line is left in the user file.
  ::testing::AssertionResult NoProfileSecrets() {
    // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that wanted result
    // from counting as a failed command.
    helpertest::RunResult run = helpertest::Run("grep -cE '^(Puk|Label)=' " + user_ + " || true");
    if (run.output == "0\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << run.output;
  }

  testsupport::TempTree tree_;
  std::string user_;
};

TEST_F(HelperInit, SoPinInBothFormsAndTheProfileKeysOnlyDuringTheCall) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  TraceSetFile(tree_.Path("trace.txt").c_str());
  struct Case {
    // With a 0x or 0X prefix the PIN is hexadecimal, so "0x0A1B" reaches the module as the two
    // bytes 0a 1b. Without it the characters themselves are sent: "12345678" arrives as 31 32 up
    // to 38.
    const char* soPin;
    const char* puk;
    const char* label;
    const char* answer;
    const char* pinHex;
    CK_RV expected;
  } cases[] = {
      {"0x0A1B", "87654321", "My Card", nullptr, "0a1b", CKR_OK},
      {"12345678", nullptr, nullptr, nullptr, "3132333435363738", CKR_OK},
      {"0XFF00ff", "11112222", "Other", "a0", "ff00ff", CKR_PIN_INCORRECT},
  };
  for (const Case& c : cases) {
    // Set but not cleared within the loop, so the failing case has to stay the last one.
    if (c.answer != nullptr) setenv("FAKE_INIT_RV", c.answer, 1);
    // Starts each case with an empty log; otherwise lines of an earlier case could satisfy the
    // searches below.
    std::remove(tree_.Path("calls.txt").c_str());
    EXPECT_EQ(HelperPkcs11InitToken(3, "SetCOS", c.soPin, c.puk, c.label), c.expected) << c.soPin;
    std::string calls = Calls();
    // The token label is the profile name filled up to 32 characters, 6 letters and 26 blanks. The
    // label the caller gave travels in the profile's Label key instead.
    EXPECT_NE(calls.find("C_InitToken slot=3 pin=" + std::string(c.pinHex) + " label=[SetCOS" +
                         std::string(26, ' ') + "]"),
              std::string::npos)
        << calls;
    // For a null PUK or label this looks for the bare key, so the line must be there during the
    // call even when no value was given.
    EXPECT_NE(calls.find(std::string("during Puk=") + (c.puk != nullptr ? c.puk : "")), std::string::npos)
        << calls;
    EXPECT_NE(calls.find(std::string("during Label=") + (c.label != nullptr ? c.label : "")),
              std::string::npos)
        << calls;
    EXPECT_TRUE(NoProfileSecrets()) << c.soPin;
    // A blank serial field: a new card serial number, written as the officer.
    if (c.expected == CKR_OK) {
      // User 0 is CKU_SO, and the PIN bytes must be the same ones that C_InitToken got.
      EXPECT_NE(calls.find("C_Login user=0 pin=" + std::string(c.pinHex)), std::string::npos) << calls;
      EXPECT_NE(calls.find("serial "), std::string::npos) << calls;
    } else {
      EXPECT_EQ(calls.find("serial "), std::string::npos) << calls;
    }
    // One refresh is expected for the refused initialisation too.
    EXPECT_EQ(refresh.Take(), 1);
  }
  char value[16] = {};
  EXPECT_EQ(ConfigGetString("SetCOS", "KeySize", value, sizeof value), kConfigOk) << "other keys stay";
  EXPECT_STREQ(value, "1024");
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree_.Path("trace.txt"));
  EXPECT_NE(trace.find("HelperPkcs11 - InitToken failed for profile 'SetCOS'"), std::string::npos);
  // The PINs and PUKs must not show up in the trace, not even for the failed call that is traced.
  for (const char* secret : {"87654321", "11112222", "12345678", "0A1B"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HelperInit, CommandOptionsReachInitToken) {
  testsupport::CFakeHostServices host;
  // Gives the token a serial number field that isn't blank, which is the condition for writing no
  // card serial number.
  setenv("FAKE_SERIAL", "0000111122223333", 1);
  EXPECT_EQ(HelperPkcs11InitTokenCommand("-inittoken -slotid 3 -profile SetCOS -sopin 0x3132 -puk 99998888 "
                                         "-label \"Card of Mine\""),
            CKR_OK);
  std::string calls = Calls();
  EXPECT_NE(calls.find("C_InitToken slot=3 pin=3132 label=[SetCOS"), std::string::npos) << calls;
  EXPECT_NE(calls.find("during Puk=99998888"), std::string::npos) << calls;
  EXPECT_NE(calls.find("during Label=Card of Mine"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("serial "), std::string::npos) << "the token has a serial number: " << calls;
  EXPECT_TRUE(NoProfileSecrets());
  // "x3" is no number, and the command reports it as an invalid slot.
  EXPECT_EQ(HelperPkcs11InitTokenCommand("-inittoken -slotid x3 -profile SetCOS -sopin 1"),
            CKR_SLOT_ID_INVALID);
}

TEST_F(HelperInit, ThousandCardSerialNumbersAreLuhnValid) {
  const uint8_t so[] = {'s', 'o'};
  // Called directly, without an initialisation, so the log holds just the sessions, logins and
  // "serial" lines of these writes.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(HelperPkcs11WriteCardSerialNumber(3, so, sizeof so));
  helpertest::RunResult run = helpertest::Run(std::string("/usr/bin/python3 ") + LUHN_CHECK + " " +
                                              tree_.Path("calls.txt") + " 1000");
  EXPECT_EQ(run.status, 0) << run.output;
  // Each write: open, officer login, write, logout, close.
  std::string calls = Calls();
  size_t opened = 0, closed = 0;
  for (size_t at = calls.find("C_OpenSession"); at != std::string::npos;
       at = calls.find("C_OpenSession", at + 1))
    ++opened;
  for (size_t at = calls.find("C_CloseSession"); at != std::string::npos;
       at = calls.find("C_CloseSession", at + 1))
    ++closed;
  EXPECT_EQ(opened, 1000u);
  EXPECT_EQ(closed, 1000u);
  // Read when a search starts, so it takes effect at once, without a new Initialize.
  setenv("FAKE_NO_SERIAL_OBJECT", "1", 1);
  EXPECT_FALSE(HelperPkcs11WriteCardSerialNumber(3, so, sizeof so)) << "the object is never created here";
}

TEST_F(HelperInit, CardSerialNumberReadsGroupedIntoTheTokenDetails) {
  HelperTokenInfo info;
  EXPECT_EQ(HelperPkcs11GetTokenDetails(3, &info, nullptr, 0), CKR_OK);
  EXPECT_STREQ(info.serialNumber, "") << "no number: empty";
  EXPECT_STREQ(info.model, "SETCOS 4.4 4.4.1");
  // The module takes FAKE_SERIAL_VALUE over in C_Initialize, so the wrapper has to go through a
  // finalize and a new initialize before the number shows.
  WrapperPkcs11().Finalize(nullptr);
  setenv("FAKE_SERIAL_VALUE", "1234567890123452", 1);
  // A decoy: the details must show the number from the card's object and not this token field.
  setenv("FAKE_SERIAL", "TOKENSERIAL", 1);
  ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
  ASSERT_EQ(HelperPkcs11GetTokenDetails(3, &info, nullptr, 0), CKR_OK);
  EXPECT_STREQ(info.serialNumber, "1234 5678 9012 3452");
  char buffer[22];
  EXPECT_EQ(HelperPkcs11ReadCardSerialNumber(3, false, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "1234567890123452");
  EXPECT_EQ(HelperPkcs11ReadCardSerialNumber(3, true, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "1234 5678 9012 3452");
  // The grouped text has 16 digits and 3 blanks, 20 bytes with its terminator, yet a buffer of 20
  // is refused. The call above succeeds with 22.
  char small[20];
  EXPECT_EQ(HelperPkcs11ReadCardSerialNumber(3, true, small, sizeof small), CKR_BUFFER_TOO_SMALL);
  setenv("FAKE_NO_SERIAL_OBJECT", "1", 1);
  // With the object hidden the number is empty, although the token field still says TOKENSERIAL:
  // there is no fallback to it.
  ASSERT_EQ(HelperPkcs11GetTokenDetails(3, &info, nullptr, 0), CKR_OK);
  EXPECT_STREQ(info.serialNumber, "");
}

}  // namespace
