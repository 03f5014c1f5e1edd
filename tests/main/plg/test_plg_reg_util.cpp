// The enrollment part in process over the suite's test module, where no
// key is generated: its flags and defaults, key positions, the password
// policy, what Clear keeps, and the certificate and key texts that write
// nothing. Requests and token writes are checked by openssl and
// pkcs11-tool in check_plg_enroll.py.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "main/plg/plg.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;

class RegUtilTest : public CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    UseModule(maintest::kTwoTokens);
  }
};

// The default is Base64 and Exportable together, so turning one off leaves exactly the other.
// "extractable" is a second name for Exportable, and the request type is matched without regard to
// case. PKCS10 and PKCS7 both give type 0.
TEST_F(RegUtilTest, FlagsAreBase64AndExportableAtFirstAndRequestTypesAreNamed) {
  const struct {
    const char* name;
    const char* value;
    uint32_t flags;
    uint32_t requestType;
  } cases[] = {
      {"Base64", "0", kRegUtilExportable, 0},
      {"URLEncode", "yes", kRegUtilDefaultFlags | kRegUtilUrlEncode, 0},
      {"Exportable", "0", kRegUtilBase64, 0},
      {"extractable", "no", kRegUtilBase64, 0},
      {"RequestType", "cmc", kRegUtilDefaultFlags, 1},
      {"RequestType", "PKCS10", kRegUtilDefaultFlags, 0},
      {"RequestType", "PKCS7", kRegUtilDefaultFlags, 0},
  };
  for (const auto& c : cases) {
    CPlg plg;
    EXPECT_EQ(plg.RegUtil().Flags(), kRegUtilDefaultFlags);
    plg.SetProperty(c.name, c.value);
    EXPECT_EQ(plg.RegUtil().Flags(), c.flags) << c.name << "=" << c.value;
    EXPECT_EQ(plg.RegUtil().RequestType(), c.requestType) << c.name << "=" << c.value;
    plg.Finalize();
  }
  // Sets CMC, type 1, before the unknown name. Starting from the default 0, a name that was
  // ignored could not be told from one that reset the type.
  CPlg plg;
  plg.SetProperty("RequestType", "CMC");
  plg.SetProperty("RequestType", "other");
  EXPECT_EQ(plg.RegUtil().RequestType(), 1u) << "another name leaves the type";
  plg.Finalize();
}

TEST_F(RegUtilTest, ClearForgetsThePageSettingsButNotTheSlotRenewModeOrFileName) {
  CPlg plg;
  plg.SetParentWnd(42);
  const char* names[][2] = {{"DataToBeSigned", "x"}, {"KeyUsage", "64"},   {"Detached", "1"},
                            {"RequestType", "CMC"},  {"RenewMode", "3"},   {"FileName", "/x/f"},
                            {"KeySize2", "2048"},    {"Value", "request"}, {"PasswordMinLen", "4"},
                            {"Exportable", "0"}};
  // KeyUsage without a number goes to key 1 and KeySize2 to key 2, which is why two keys are
  // expected next. KeyUsage also sets the signer's filter, so Clear has to undo it in both parts.
  for (const auto& pair : names) plg.SetProperty(pair[0], pair[1]);
  EXPECT_EQ(plg.RegUtil().Keys().size(), 2u);
  // What was set as "Value" is read back under the name "Request".
  EXPECT_STREQ(plg.GetProperty("Request"), "request");
  plg.Clear();
  EXPECT_TRUE(plg.Signer().Data().empty());
  // The filter starts with its eight bits set, and Clear returns it to that, not to zero.
  EXPECT_EQ(plg.Signer().KeyUsageFilter(), 0xFF);
  EXPECT_EQ(plg.Signer().Flags(), kSignerUrlEncode);
  EXPECT_EQ(plg.RegUtil().Flags(), kRegUtilDefaultFlags);
  EXPECT_EQ(plg.RegUtil().RequestType(), 0u);
  EXPECT_TRUE(plg.RegUtil().Keys().empty());
  EXPECT_STREQ(plg.GetProperty("Request"), "");
  EXPECT_EQ(plg.RegUtil().RenewMode(), 3);
  // PasswordMinLen was 4 above; Clear puts the limits at 0 to 64 and the type at 0 instead of
  // keeping the page's policy.
  EXPECT_EQ(plg.RegUtil().PinMinimum(), 0);
  EXPECT_EQ(plg.RegUtil().PinMaximum(), 64);
  EXPECT_EQ(plg.RegUtil().PinType(), 0);
  EXPECT_EQ(plg.RegUtil().ActiveSlot(), plg.ActiveSlot());
  plg.Finalize();
}

// No number and 0 both mean key 1. A higher position fills the gap with empty keys, so KeySize3
// gives sizes 0, 0 and 2048. Position 64 is the last one; 65, a number too long for an integer and
// a suffix that is no number add nothing. A second value for one position replaces the first,
// whatever the case of the name. KeyLabel without a number makes no key, unlike KeySize and KeyId.
TEST_F(RegUtilTest, KeyPositionsCountFromOneAndGrowTheList) {
  const struct {
    std::vector<std::pair<const char*, const char*>> properties;
    size_t keys;
    std::vector<CK_ULONG> bits;
  } cases[] = {
      {{{"KeySize", "2048"}}, 1, {2048}},
      {{{"KeySize0", "2048"}}, 1, {2048}},
      {{{"KeySize1", "2048"}, {"keysize", "1536"}}, 1, {1536}},
      {{{"KeySize3", "2048"}}, 3, {0, 0, 2048}},
      {{{"KeySize64", "1024"}}, 64, {}},
      {{{"KeySize65", "1024"}}, 0, {}},
      {{{"KeySize99999999999999999999", "1024"}}, 0, {}},
      {{{"KeySizes", "1024"}}, 0, {}},
      {{{"KeyLabel", "object"}}, 0, {}},
      {{{"KeyLabel2", "second"}, {"KeyId", "0x0A0B"}, {"KeyUsage1", "64"}}, 2, {0, 0}},
  };
  for (const auto& c : cases) {
    // The trace file is shared by the cases, so it is removed first; otherwise a line from an
    // earlier case could satisfy the check below.
    std::filesystem::remove(trace_);
    CPlg plg;
    for (const auto& [name, value] : c.properties) plg.SetProperty(name, value);
    const auto& keys = plg.RegUtil().Keys();
    EXPECT_EQ(keys.size(), c.keys) << c.properties[0].first;
    // The loop stops at the shorter list, so a case may leave its sizes out, as KeySize64 does for
    // its 64 keys.
    for (size_t i = 0; i < c.bits.size() && i < keys.size(); ++i) EXPECT_EQ(keys[i].bits, c.bits[i]) << i;
    // Of the names with this prefix, KeySize64 does add keys, so the condition picks out KeySize65
    // alone.
    if (c.keys == 0 && std::strncmp(c.properties[0].first, "KeySize6", 8) == 0) {
      EXPECT_FALSE(TraceLines("PlgRegUtil - Bad key position").empty());
    }
    plg.Finalize();
  }
  CPlg plg;
  // The label for key 2 comes first and creates both entries; the id and usage that follow must
  // fill the empty first entry and not add another.
  plg.SetProperty("KeyLabel2", "second");
  plg.SetProperty("KeyId", "0x0A0B");
  plg.SetProperty("KeyUsage1", "64");
  const auto& keys = plg.RegUtil().Keys();
  // Stops the test here if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(keys[0].usage, 64);
  EXPECT_EQ(keys[1].label, "second");
  EXPECT_EQ(plg.Signer().KeyUsageFilter(), 64) << "the signer takes KeyUsage1 too";
  plg.Finalize();
}

// Before a Reset only the empty password passes, as even one character is refused. With limits 6
// and 8, "short" has 5 characters and fails, "sixsix" has 6 and passes, and the 14 of "too long a
// one" fail. A wrong length and a broken type rule give the same 161. "abcdXY" fails under type 2
// but passes under type 3, so the type chooses between rules and is no mere switch.
TEST_F(RegUtilTest, ValidatePasswordUsesThePolicyLimitsGivenAndFailsWithoutThem) {
  const struct {
    bool reset;  // the limits 0 to 64 of Clear, else those given or none
    const char* limits[3];
    const char* password;
    int32_t result;
  } cases[] = {
      {false, {nullptr, nullptr, nullptr}, "", 0},
      {false, {nullptr, nullptr, nullptr}, "a", 161},
      {true, {nullptr, nullptr, nullptr}, "anything at all", 0},
      {true, {"6", "8", nullptr}, "short", 161},
      {true, {"6", "8", nullptr}, "sixsix", 0},
      {true, {"6", "8", nullptr}, "too long a one", 161},
      {true, {"4", "12", "2"}, "Ab12cd", 0},
      {true, {"4", "12", "2"}, "1234ab", 161},
      {true, {"4", "12", "2"}, "aaab12", 161},
      {true, {"4", "12", "2"}, "abcdXY", 161},
      {true, {"4", "12", "3"}, "abcdXY", 0},
      {true, {"4", "12", "130"}, "Ab12cd", 0},
  };
  for (const auto& c : cases) {
    CPlg plg;
    if (c.reset) plg.Invoke("Reset");
    static constexpr const char* kNames[] = {"PasswordMinLen", "PasswordMaxLen", "PasswordType"};
    for (int i = 0; i < 3; ++i) {
      // A null entry leaves its property unset, so that limit stays as Reset or the constructor
      // left it.
      if (c.limits[i] != nullptr) plg.SetProperty(kNames[i], c.limits[i]);
    }
    plg.SetProperty("Password", c.password);
    EXPECT_EQ(plg.Invoke("ValidatePassword"), c.result) << c.password;
    plg.Finalize();
  }
}

// A missing text and one that does not decode both answer 6, while one that decodes but holds no
// certificate answers 19. A token label of only dots is refused as well, with 7 from CreateToken
// and 6 from CreateRequest. Since several cases share a result, the trace line is what shows which
// check stopped the command.
TEST_F(RegUtilTest, CertificateAndKeyTextsThatDoNotDecodeWriteNothing) {
  const struct {
    const char* name;
    const char* value;
    const char* command;
    int32_t result;
    const char* trace;
  } cases[] = {
      {nullptr, nullptr, "WriteCertificate", 6, "PlgRegUtil - No certificate specified"},
      {"Certificate", "M!!!", "WriteCertificate", 6, "PlgRegUtil - Bad certificate"},
      {"Certificate", "%30%03%02%01%01", "WriteCertificate", 19, "PlgRegUtil - Bad certificate content"},
      {"Certificate", "x;MIIB", "WriteCertificate", 19, "PlgRegUtil - Bad certificate content"},
      {nullptr, nullptr, "WriteKey", 6, "PlgRegUtil - No key specified"},
      {"Key", "-----BEGIN X-----\n!!\n-----END X-----", "WriteKey", 6, "PlgRegUtil - Bad key"},
      {nullptr, nullptr, "DeleteCertificate", 6, "PlgRegUtil - No certificate specified"},
      {nullptr, nullptr, "CreateToken", 6, "PlgRegUtil - No token label specified"},
      {"TokenLabel", "..", "CreateToken", 7, "PlgRegUtil - Token label not allowed"},
      {"TokenLabel", ".", "CreateRequest", 6, "PlgRegUtil - Token label not allowed"},
      {"RequestType", "CMC", "CreateRequest", 6, "PlgRegUtil - No key specified"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(trace_);
    CPlg plg;
    if (c.name != nullptr) plg.SetProperty(c.name, c.value);
    // Given in each case, so that a missing password cannot be the reason for a failure.
    plg.SetProperty("Password", "1234");
    EXPECT_EQ(plg.Invoke(c.command), c.result) << c.command << " " << (c.value != nullptr ? c.value : "");
    EXPECT_FALSE(TraceLines(c.trace).empty()) << c.trace;
    plg.Finalize();
  }
}

// Without a page address the PIN set by the caller is used for one login, right or wrong. For the
// refused page C_Login is not reached at all and the command answers CKR_CANCEL. The three cases
// leave the command at different points, and the session has to be closed on each of those ways
// out.
TEST_F(RegUtilTest, CreateRequestLogsInWithThePagesPinOnlyWhereAllowedAndClosesItsSession) {
  const struct {
    const char* page;  // null: no page address
    const char* pin;
    size_t logins;
    int32_t result;  // the test module makes no keys: CKR_GENERAL_ERROR after a login
  } cases[] = {
      {nullptr, "1234", 1, static_cast<int32_t>(CKR_GENERAL_ERROR)},
      {nullptr, "9999", 1, static_cast<int32_t>(CKR_PIN_INCORRECT)},
      {"https://refused.example/", "1234", 0, static_cast<int32_t>(CKR_CANCEL)},
  };
  for (const auto& c : cases) {
    // Sets the module up again although SetUp did so already, because the login count must start
    // at zero for each case: the second case expects 1, not 2.
    UseModule(maintest::kTwoTokens);
    CPlg plg;
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    plg.SetProperty("Password", c.pin);
    // Gives the request one key to generate, at position 1.
    plg.SetProperty("KeySize", "1024");
    EXPECT_EQ(plg.Invoke("CreateRequest"), c.result) << c.pin;
    EXPECT_EQ(Calls("C_Login"), c.logins) << c.pin;
    EXPECT_EQ(OpenSessions(), 0u) << "the request's session is closed";
    // CKR_GENERAL_ERROR alone could come from elsewhere; the trace line shows that the login was
    // passed and key generation was the step that failed.
    if (c.result == static_cast<int32_t>(CKR_GENERAL_ERROR)) {
      EXPECT_FALSE(TraceLines("PlgRegUtil - Failed to generate key pair").empty());
    }
    plg.Finalize();
  }
}

}  // namespace
