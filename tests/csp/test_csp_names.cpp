// Container names over the suite's test module: the name forms and the
// slot each selects, the label rule, the identifier, the acquire forms
// (verification contexts, default and empty names, new key sets, the wait
// for an absent token on the test's own pause, deleted key sets), the
// container enumeration's answers, the smart-card logon certificate of
// openssl's making and the byte order.
#include <cstring>
#include <functional>
#include <sstream>

#include "common/capi/cryptoapi_types.h"
#include "common/capi/helper_csp.h"
#include "csp/csp_container.h"
#include "tests/common/test_der_support.h"
#include "tests/csp/csp_fixture.h"

namespace {

using namespace capi;
using csptest::Bytes;
using csptest::InOrder;

// Slots in list order: a placeholder first, two readers of three slots
// (only some with tokens), soft tokens.
constexpr const char* kScript =
    "[slot 999]\ndescription = Empty Slot\nlabel = Placeholder\n"
    "[slot 1]\ndescription = Virtual PCD 00 00\nlabel = Card One\n"
    "[slot 2]\ndescription = Virtual PCD 00 00\ntoken = no\n"
    "[slot 4]\ndescription = Virtual PCD 00 01\ntoken = no\n"
    "[slot 5]\ndescription = Virtual PCD 00 01\ntoken = no\n"
    "[slot 100]\ndescription = Soft Token\nlabel = Holder\n"
    "[slot 101]\ndescription = Soft Token\nlabel = Holder Two\n"
    "[slot 102]\ndescription = Soft Token\nlabel = ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n";

// Runs each test against scripted PKCS#11 slots: SetUp starts on kScript, and a test that needs
// other slots undoes the base fixture and calls Start again with its own script. The expected slot
// numbers in the tables below come from the order and the token lines of that script, so a change
// to kScript moves them.
class CspNamesTest : public csptest::CspFixture {
 protected:
  void SetUp() override { Start(kScript); }
  // The script file and the variable naming it are in place before Prepare brings in the test
  // module. A test calling this a second time must first call CspFixture::TearDown, since SetUp
  // has already prepared the fixture once.
  void Start(const std::string& script) {
    testsupport::WriteFile(tree_.Path("script.ini"), script);
    // The last argument lets a second Start in the same test replace the value left by the first.
    setenv("FAKE_P11_SCRIPT", tree_.Path("script.ini").c_str(), 1);
    Prepare("", P11_TEST_MODULE);
    ASSERT_TRUE(module_.loaded());
    module_.Reset();
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
  }
  // The variable goes last, after the base fixture has been taken down. Tests that restart call
  // the base TearDown directly, so the variable stays set between their two starts.
  void TearDown() override {
    csptest::CspFixture::TearDown();
    unsetenv("FAKE_P11_SCRIPT");
  }

  // The test's own handle on the same module that Prepare is given. Through it a test changes the
  // slots while the provider is at work, as Pauses does with its insert command. It is built
  // before SetUp, so a failed load shows at the loaded() check in Start.
  csptest::CTestModule module_{P11_TEST_MODULE};
};

TEST_F(CspNamesTest, EachNameFormSelectsItsSlot) {
  struct Case {
    const char* name;
    bool found;
    CK_SLOT_ID slot;
  };
  // The label and blanks up to the field's width, and one blank more.
  const std::string padded = "\\" + std::string("Holder") + std::string(26, ' ') + "\\x";
  // The token label field holds 32 characters: "Holder" with 26 blanks fills it exactly and
  // matches, while 27 blanks make 33 characters, which no label can hold.
  const std::string tooLong = "\\" + std::string("Holder") + std::string(27, ' ') + "\\x";
  // Selecting a slot does not ask for a token: the reader "Virtual PCD 00 01" gives slot 4 though
  // neither of its slots holds one, and the first slot in list order wins. The reader's
  // description may stand inside longer text. A number in parentheses is taken as it is, so 42 is
  // found without being in the script, but 0 counts as no slot. A label must match whole: "Hold"
  // does not select "Holder".
  const Case cases[] = {
      {"\\\\.\\Virtual PCD 00 01", true, 4},
      {"\\\\.\\Reader Virtual PCD 00 00 (logon)", true, 1},
      {"\\\\.\\Unknown Reader", false, 0},
      {"\\\\.\\", false, 0},  // four characters: not the reader form
      {"0123456789ABCDEF0123456789ABCDEF01234567 (42)", true, 42},
      {"x(7)", true, 7},
      {"no number ()", false, 0},
      {"(0)", false, 0},
      {"\\Holder\\id", true, 100},
      {"\\Holder Two\\x", true, 101},
      {"\\Hold\\x", false, 0},
      {"\\Holder   \\x", true, 100},
      {"\\ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\\x", true, 102},
      {padded.c_str(), true, 100},
      {tooLong.c_str(), false, 0},
      {"\\Nobody\\x", false, 0},
      {"plain", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "<null>");
    // A value that is no expected answer, so the check below proves that a failed search writes 0
    // and does not leave the caller's variable untouched.
    CK_SLOT_ID slot = 12345;
    EXPECT_EQ(CspGetContainerSlot(c.name, &slot), c.found);
    EXPECT_EQ(slot, c.slot);
  }
}

TEST(CspLabelRule, TheLabelOrTheLabelWithBlanksUpToTheFieldMatches) {
  CK_UTF8CHAR field[32];
  // PKCS#11 pads labels with blanks and does not end them with a null, so the field is filled
  // first and its size is passed along.
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, "Holder", 6);
  struct Case {
    std::string text;
    bool matches;
  };
  // The comparison is case-sensitive, and the blanks at the end are optional up to 32 characters
  // in all. An empty text does not match a label that has characters.
  const Case cases[] = {
      {"Holder", true},    {"Holder ", true}, {std::string("Holder") + std::string(26, ' '), true},
      {"Holde", false},    {"holder", false}, {std::string("Holder") + std::string(27, ' '), false},
      {"Holder X", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CspLabelMatches(c.text, field, sizeof field), c.matches) << c.text;
  std::memset(field, ' ', sizeof field);
  EXPECT_TRUE(CspLabelMatches("", field, sizeof field)) << "a blank label";
}

TEST(CspContainerNames, TheIdentifierIsTheTextAfterTheSecondBackslash) {
  // Only a name that starts with a backslash and has a second one is cut. In the reader form the
  // first two characters are both backslashes, so what remains is ".\Reader". Other names come
  // back whole, and a name ending at its second backslash gives an empty identifier.
  const std::pair<const char*, const char*> cases[] = {
      {"\\Label\\key id", "key id"},  {"\\Label\\", ""},
      {"\\\\.\\Reader", ".\\Reader"}, {"plain name", "plain name"},
      {"\\NoSecond", "\\NoSecond"},   {"a\\b\\c", "a\\b\\c"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(CspContainerIdentifier(name), id) << name;
}

TEST(CspByteOrder, IntegersCrossReversedAndShortOnesStayAsTheyAre) {
  const std::pair<Bytes, Bytes> cases[] = {
      {{}, {}}, {{7}, {7}}, {{1, 2}, {2, 1}}, {{1, 2, 3}, {3, 2, 1}}, {{0, 0, 1, 0x80}, {0x80, 1, 0, 0}},
  };
  // The pair is copied out of the constant table because the reversal works in place.
  for (auto [in, out] : cases) {
    // The function returns the pointer it was given, so a call can stand inside an expression; an
    // empty buffer goes through the same way.
    EXPECT_EQ(CspReverseBytes(in.data(), in.size()), in.data());
    EXPECT_EQ(in, out);
  }
  // A null pointer comes back as null even with a length of 4, without being read.
  EXPECT_EQ(CspReverseBytes(nullptr, 4), nullptr);
}

// The pauses of the token wait, counted; at one of them a token comes in.
struct Pauses {
  // The members are static because the pause hook is a plain function that gets nothing but the
  // milliseconds. Each test therefore resets them before it acquires.
  static int count;
  // The number of the pause, counted from 1, at which the token comes in. 0 means never, as the
  // count is raised before it is compared.
  static int insertAt;
  // Points to the running test's module_, which ends with that test, so every test using the hook
  // sets it anew.
  static csptest::CTestModule* module;
  static void Pause(uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, 333u);
    // Slot 5 is one of the reader slots that kScript leaves without a token. Nothing sleeps here,
    // so a full wait of nine pauses, about three seconds at 333 ms each, costs the test no time.
    if (++count == insertAt) module->Control("insert 5");
  }
};
int Pauses::count = 0;
int Pauses::insertAt = 0;
csptest::CTestModule* Pauses::module = nullptr;

TEST_F(CspNamesTest, TheAcquireFormsBindTheirSlotsAndNames) {
  struct Case {
    const char* name;
    DWORD flags;
    bool ok;
    CK_SLOT_ID slot;
    const char* containerName;  // null: none
    DWORD error;
    int pauses;
  };
  // A verification context without a name binds no slot, but one with a known label still does.
  // Without a usable name the first slot with a real token is taken: 999 is only the placeholder,
  // so it is slot 1. A null name becomes "Slot1", while an empty one stays empty. An unknown label
  // also falls back to slot 1 at once; only a name that points to a definite slot or reader waits
  // for its token, nine pauses, and then fails.
  const Case cases[] = {
      {nullptr, CRYPT_VERIFYCONTEXT, true, 0, nullptr, 0, 0},
      {"", CRYPT_VERIFYCONTEXT, true, 0, "", 0, 0},
      {nullptr, 0, true, 1, "Slot1", 0, 0},
      {"", 0, true, 1, "", 0, 0},
      {"\\Holder\\key", 0, true, 100, "\\Holder\\key", 0, 0},
      {"\\Holder\\key", CRYPT_VERIFYCONTEXT, true, 100, "\\Holder\\key", 0, 0},
      {"\\Unknown\\key", 0, true, 1, "\\Unknown\\key", 0, 0},
      {"\\Unknown\\key", CRYPT_NEWKEYSET | CRYPT_SILENT, true, 1, "\\Unknown\\key", 0, 0},
      {"\\\\.\\Virtual PCD 00 00", CRYPT_MACHINE_KEYSET, true, 1, "\\\\.\\Virtual PCD 00 00", 0, 0},
      {"ABCD (55)", 0, false, 0, nullptr, NTE_BAD_KEYSET, 9},
      {"\\\\.\\Virtual PCD 00 01", 0, false, 0, nullptr, NTE_BAD_KEYSET, 9},
  };
  Pauses::module = &module_;
  // Set before the first acquire, since the last two cases would otherwise go through the real
  // wait.
  CspSetPauseForTest(Pauses::Pause);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "<null>") + " flags " + std::to_string(c.flags));
    Pauses::count = 0;
    Pauses::insertAt = 0;
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    SetLastError(0);
    const uint32_t loads = CspLoadCount();
    const HCRYPTPROV handle = Acquire(c.name, c.flags);
    EXPECT_EQ(handle != 0, c.ok);
    EXPECT_EQ(Pauses::count, c.pauses);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(CspLoadCount(), loads) << "a failed acquire undoes its load";
      continue;
    }
    CspContextRef record = CspGetContextHandle(handle);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->slot, c.slot);
    // A session is open exactly when a slot is bound; the unnamed verification contexts have
    // neither.
    EXPECT_EQ(record->session != 0, c.slot != 0);
    EXPECT_EQ(record->flags, c.flags);
    EXPECT_EQ(record->containerName.has_value(), c.containerName != nullptr);
    if (c.containerName != nullptr) {
      // The substitute text turns a missing name into a plain mismatch instead of an exception.
      EXPECT_EQ(record->containerName.value_or("-"), c.containerName);
    }
    CspReleaseContextHandle(record);
    EXPECT_TRUE(CPReleaseContext(handle, 0));
  }
}

TEST_F(CspNamesTest, ATokenThatComesDuringTheWaitIsFoundAndOneThatNeverComesFailsAfterNinePauses) {
  Pauses::module = &module_;
  CspSetPauseForTest(Pauses::Pause);
  Pauses::count = 0;
  // The token arrives in the third pause and the search after it succeeds, so the count stays at 3
  // with no fourth pause.
  Pauses::insertAt = 3;
  const HCRYPTPROV handle = Acquire("x (5)", 0);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Pauses::count, 3);
  EXPECT_TRUE(CPReleaseContext(handle, 0));
  Pauses::count = 0;
  Pauses::insertAt = 0;
  ForgetTrace();
  // Slot 6 is not in the script and nothing is inserted this time, so the wait runs to its end.
  EXPECT_EQ(Acquire("x (6)", 0), 0u);
  EXPECT_EQ(Pauses::count, 9);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_TRUE(
      InOrder(Trace(), {"CSP - No PIN for token", "CSP - AcquireContext ... (Keyset does not exist)"}));
}

TEST_F(CspNamesTest, NewKeySetsCreateOnlyWithoutSilentAndDeletedKeySetsLeaveNothing) {
  ForgetTrace();
  HCRYPTPROV handle = Acquire("\\Unknown\\key", CRYPT_NEWKEYSET);
  ASSERT_NE(handle, 0u);
  // The test module makes no soft tokens: the first usable slot is taken.
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Failed to add new token (\\Unknown\\key)"}));
  EXPECT_TRUE(CPReleaseContext(handle, 0));
  ForgetTrace();
  // With CRYPT_SILENT no new token is attempted, so the failure line seen above must be absent,
  // yet the acquire still succeeds on an existing slot.
  handle = Acquire("\\Unknown\\key", CRYPT_NEWKEYSET | CRYPT_SILENT);
  ASSERT_NE(handle, 0u);
  for (const std::string& line : Trace()) EXPECT_EQ(line.find("Failed to add new token"), std::string::npos);
  EXPECT_TRUE(CPReleaseContext(handle, 0));

  // Both counts are taken once the earlier contexts are released, so any difference after the
  // deletion is the deletion's own.
  const uint32_t loads = CspLoadCount();
  const size_t contexts = CspLiveContexts();
  VTableProvStruc table = csptest::HostTable();
  // Not zero beforehand, so the check below shows that deleting a key set succeeds and still hands
  // back no context.
  handle = 1;
  ForgetTrace();
  EXPECT_TRUE(CPAcquireContext(&handle, "\\Holder\\key", CRYPT_DELETEKEYSET, &table));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(CspLoadCount(), loads) << "its load is undone";
  EXPECT_EQ(CspLiveContexts(), contexts);
  EXPECT_TRUE(InOrder(
      Trace(), {"CSP - DeleteKeySet ...", "CSP - DeleteKeySet ... done", "CSP - AcquireContext ... (OK)"}));
}

TEST_F(CspNamesTest, NoUsableSlotFailsWithKeysetNotDefined) {
  // Undoes what SetUp prepared with kScript; Start then builds the fixture again on a script where
  // no slot is usable: a placeholder and a reader without a token.
  csptest::CspFixture::TearDown();
  Start(
      "[slot 999]\ndescription = Empty Slot\nlabel = Placeholder\n[slot 1]\ndescription = Reader\ntoken = "
      "no\n");
  const uint32_t loads = CspLoadCount();
  EXPECT_EQ(Acquire(nullptr, 0), 0u);
  // This differs from the NTE_BAD_KEYSET of a named slot whose token never came: here no slot was
  // named and no default could be found.
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(CspLoadCount(), loads);
}

TEST_F(CspNamesTest, EnumerationOfANamedContextYieldsItsNameOnce) {
  const HCRYPTPROV named = Acquire("\\Holder\\key", 0);
  const HCRYPTPROV slotted = Acquire(nullptr, 0);
  ASSERT_NE(named, 0u);
  char name[256];
  DWORD length = 0;
  // Without a buffer the call reports 256, room for any name it may return, not the 12 bytes this
  // one needs.
  EXPECT_TRUE(CPGetProvParam(named, PP_ENUMCONTAINERS, nullptr, &length, 0));
  EXPECT_EQ(length, 256u);
  // The name takes 11 characters and its terminator, 12 bytes, so 5 are too few.
  length = 5;
  EXPECT_FALSE(CPGetProvParam(named, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // The length is both input and output, so it is set again before each call that passes a buffer.
  length = sizeof name;
  ASSERT_TRUE(CPGetProvParam(named, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, CRYPT_FIRST));
  EXPECT_STREQ(name, "\\Holder\\key");
  EXPECT_EQ(length, std::strlen("\\Holder\\key") + 1);
  ForgetTrace();
  // Without CRYPT_FIRST the call asks for the next name, and a context opened by name has only the
  // one.
  EXPECT_FALSE(CPGetProvParam(named, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, 0));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(
      InOrder(Trace(), {"CSP - No more containers", "CSP - GetProvParam ... (No more data is available)"}));
  // The test module's tokens hold no public keys: nothing to enumerate.
  length = sizeof name;
  EXPECT_FALSE(
      CPGetProvParam(slotted, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, CRYPT_FIRST));
  // The name "Slot1" that this context was given by default is not listed as a container.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(CPReleaseContext(named, 0));
  EXPECT_TRUE(CPReleaseContext(slotted, 0));
}

TEST_F(CspNamesTest, StoredPinsRightWrongAndBlocked) {
  csptest::CspFixture::TearDown();
  Start("[slot 100]\ndescription = Soft Token\nlabel = Holder\npin = 1234\ntries = 3\n");
  const HCRYPTPROV provider = Acquire("\\Holder\\key", 0);
  ASSERT_NE(provider, 0u);
  CspContextRef record = CspGetContextHandle(provider);
  CspReleaseContextHandle(record);
  const BYTE* right = reinterpret_cast<const BYTE*>("1234");
  const BYTE* wrong = reinterpret_cast<const BYTE*>("0000");
  EXPECT_TRUE(CPSetProvParam(provider, PP_KEYEXCHANGE_PIN, right, 0));
  EXPECT_STREQ(CspGetKeySpecPin(*record, AT_KEYEXCHANGE), "1234");
  // A PIN is kept for its own key spec, so setting the exchange PIN leaves the signature PIN
  // unset.
  EXPECT_EQ(CspGetKeySpecPin(*record, AT_SIGNATURE), nullptr);
  ForgetTrace();
  struct Case {
    const BYTE* pin;
    DWORD error;  // 0: accepted
  };
  // Three wrong PINs lock the test token; then the right one is refused too.
  const Case cases[] = {{wrong, SCARD_W_WRONG_CHV},   {right, 0},
                        {wrong, SCARD_W_WRONG_CHV},   {wrong, SCARD_W_WRONG_CHV},
                        {wrong, SCARD_W_CHV_BLOCKED}, {right, SCARD_W_CHV_BLOCKED}};
  // The right PIN in second place restores the tries. The first wrong one leaves 2 of 3, the right
  // one brings back 3, and the next three leave 2, 1 and 0, so only the last of them reports the
  // block. Without that reset the block would already come at the fourth case.
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CPSetProvParam(provider, PP_KEYEXCHANGE_PIN, c.pin, 0) != 0, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_STREQ(CspGetKeySpecPin(*record, AT_KEYEXCHANGE), "1234") << "a refused PIN is not kept";
    }
  }
  EXPECT_TRUE(InOrder(Trace(),
                      {"CSP - Failed to set pin", "CSP - SetProvParam ... (OK)", "CSP - Failed to set pin"}));
  // An unknown parameter is refused for its type, whatever state the token's PIN is in.
  EXPECT_FALSE(CPSetProvParam(provider, 0x99, right, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

// Certificates of openssl's making, and what openssl reads in their
// subject alternative names.
class CspLogonCertificateTest : public ::testing::Test {
 protected:
  struct Made {
    Bytes der;
    std::string openssl;  // the UPN openssl shows, or empty
  };
  // Makes a self-signed certificate whose extensions come from the section v3, which the
  // extensions text must contain. The name serves as file stem and subject and goes unquoted into
  // a shell line, so it must be a single plain word, and a different one for each certificate to
  // be kept.
  Made Make(const std::string& name, const std::string& extensions) {
    testsupport::WriteFile(tree_.Path(name + ".cnf"), "[req]\ndistinguished_name=dn\n[dn]\n" + extensions);
    // The commands are chained, so a failure of any of them shows in the one status checked below.
    const dertest::RunResult made =
        dertest::Run("(cd " + tree_.root() + " && openssl req -x509 -newkey rsa:1024 -nodes -keyout " + name +
                     ".key -days 5 -subj /CN=" + name + " -config " + name + ".cnf -extensions v3 -out " +
                     name + ".pem && openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der)");
    EXPECT_EQ(made.status, 0) << made.output;
    const std::string der = testsupport::ReadFile(tree_.Path(name + ".der"));
    Made result{Bytes(der.begin(), der.end()), {}};
    const dertest::RunResult shown =
        dertest::Run("openssl x509 -noout -ext subjectAltName -in " + tree_.Path(name + ".pem"));
    // The marker is five characters long, hence the offset of 5. The value then runs to the next
    // comma or line end, as further names may follow it. Where openssl shows no UPN, the field
    // stays empty.
    const size_t at = shown.output.find("UPN::");
    if (at != std::string::npos) {
      result.openssl = shown.output.substr(at + 5);
      result.openssl = result.openssl.substr(0, result.openssl.find_first_of(",\n"));
    }
    return result;
  }
  testsupport::TempTree tree_;
};

TEST_F(CspLogonCertificateTest, TheUpnIsTheFirstStringOtherNameOfALogonCertificate) {
  const std::string logon = "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2,clientAuth\n";
  struct Case {
    const char* name;
    std::string extensions;
    const char* upn;  // empty: not a logon certificate with a UPN
  };
  // The certificate must carry the smart-card logon usage, the first identifier in the logon text;
  // clientAuth alone is not enough. Among the alternative names an e-mail address and an otherName
  // holding an integer are passed over, and an IA5 string does not count. The otherName's own type
  // is not compared, so "not-a-upn" is returned.
  const Case cases[] = {
      {"utf8", "[v3]\n" + logon + "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test\n",
       "user@example.test"},
      {"printable",
       "[v3]\n" + logon + "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;PRINTABLESTRING:Logon User\n",
       "Logon User"},
      {"after_email",
       "[v3]\n" + logon +
           "subjectAltName=email:a@b.test,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:second@example.test\n",
       "second@example.test"},
      {"integer_first",
       "[v3]\n" + logon +
           "subjectAltName=otherName:1.2.3.4;INTEGER:5,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:third@example."
           "test\n",
       "third@example.test"},
      {"any_type", "[v3]\n" + logon + "subjectAltName=otherName:1.2.3.4;UTF8:not-a-upn\n", "not-a-upn"},
      {"ia5",
       "[v3]\n" + logon + "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;IA5STRING:ia5@example.test\n", ""},
      {"no_logon_usage",
       "[v3]\nextendedKeyUsage=clientAuth\nsubjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x.test\n",
       ""},
      {"no_usage", "[v3]\nsubjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x.test\n", ""},
      {"no_san", "[v3]\n" + logon, ""},
      {"email_only", "[v3]\n" + logon + "subjectAltName=email:a@b.test\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Made made = Make(c.name, c.extensions);
    // Filled beforehand to show that a refusal leaves an empty string in the buffer and not its
    // old content.
    char upn[128] = "junk";
    EXPECT_EQ(HelperCspGetLogonUpn(made.der.data(), made.der.size(), upn, sizeof upn), c.upn[0] != '\0');
    EXPECT_STREQ(upn, c.upn);
    // openssl names the UPN type; ours takes the first string otherName.
    if (std::string(c.name) == "utf8" || std::string(c.name) == "after_email") {
      EXPECT_EQ(made.openssl, c.upn);
    }
  }
  const Made made = Make("short", cases[0].extensions);
  char small[10] = "junk";
  EXPECT_FALSE(HelperCspGetLogonUpn(made.der.data(), made.der.size(), small, sizeof small))
      << "too long to copy";
  EXPECT_FALSE(HelperCspGetLogonUpn(nullptr, 0, small, sizeof small));
  EXPECT_FALSE(HelperCspGetLogonUpn(made.der.data(), made.der.size() / 2, small, sizeof small));
}

TEST_F(CspLogonCertificateTest, TheConfiguredUserMustBeTheUpnInAnyCase) {
  const Made made = Make("user",
                         "[v3]\nextendedKeyUsage=1.3.6.1.4.1.311.20.2.2\n"
                         "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:User@Example.Test\n");
  struct Case {
    const char* setting;
    bool accepted;
  };
  // An empty setting places no limit on the user; any other must equal the certificate's UPN apart
  // from upper and lower case.
  const Case cases[] = {
      {"", true}, {"User@Example.Test", true}, {"user@example.test", true}, {"other@x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The setting is written before CspLoad and the load is reset at the end of each round, so
    // that every case runs with its own user name.
    testsupport::WriteConfigFile(true, std::string("[Csp]\nLoadMyself=0\nWinlogonUser=") + c.setting + "\n");
    ASSERT_TRUE(CspLoad());
    EXPECT_EQ(CspIsWinlogonCertificate(made.der.data(), made.der.size()), c.accepted);
    CspResetLoadForTest();
  }
}

}  // namespace
