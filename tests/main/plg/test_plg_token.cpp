// The plug-in object's token operations, data-object part and drive part
// in process: the attribute texts a page gives, the face picture of a
// travel document's DG2, the drive properties and letters,
// and, over the suite's test module, logins, PIN changes, the parameters
// of initialisation and reset, profiles, updates, export and the signer's
// certificate on a token.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/host_services.h"
#include "common/base/language.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "main/dialogs/dlg_pin_page.h"
#include "main/main_hooks.h"
#include "main/plg/plg.h"
#include "main/plg/plg_passport.h"
#include "main/res/text_ids.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/ui.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;
using Bytes = std::vector<uint8_t>;

// Copies the value in the machine's own width and byte order, as a CK_ULONG attribute is laid out
// in memory. The expected bytes therefore fit the platform the test runs on: with an eight-byte
// CK_ULONG, Ulong(1) is eight bytes, not four.
Bytes Ulong(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps the text of each message box while it is installed.
class CBoxTexts : public platform::CUi {
 public:
  // Installation is global and the destructor sets it back to null, not to an earlier handler. Two
  // of these objects must not overlap, or the inner one's end leaves the outer one without calls.
  CBoxTexts() { platform::UiInstall(this); }
  ~CBoxTexts() override { platform::UiInstall(nullptr); }
  // Answers with the default button of the style, so the code under test goes on as if the user
  // had simply pressed Enter. A null text is kept as an empty string, so the count of boxes stays
  // right.
  int MessageBox(void*, const char* text, const char*, uint32_t style) override {
    texts.emplace_back(text != nullptr ? text : "");
    return platform::UiDefaultButton(style);
  }
  std::vector<std::string> texts;
};

// The attribute's type and the shape of the text choose the form together. For a numeric type such
// as CKA_CLASS, two characters and eight hex digits become one CK_ULONG, and the first two
// characters need not be 0x. The same text under CKA_LABEL becomes its four bytes. A shorter 0x
// text is plain hex, and a text without 0x or a flag is taken as it stands.
TEST(PlgObjectValues, APagesTextBecomesTheAttributesBytes) {
  // Odd digits fill the high half of a last byte: 0xabC gives AB C0 and 0x1 gives 10. A stray
  // letter still counts, as the z in 0xAz3 acts as A and gives AA 30. The 0x prefix goes before
  // the Base64 flag, so 0x0102 stays 01 02. With both flags the URL decoding comes first: AAE%3D
  // turns into AAE=, then into 00 01.
  const struct {
    CK_ATTRIBUTE_TYPE type;
    const char* text;
    uint32_t flags;
    Bytes bytes;
  } cases[] = {
      {CKA_CLASS, "0x00000000", 0, Ulong(0)},
      {CKA_CLASS, "0x00000003", 0, Ulong(CKO_PRIVATE_KEY)},
      {CKA_MODULUS_BITS, "0x00000400", 0, Ulong(1024)},
      {CKA_VALUE_LEN, "0x0000fFfF", 0, Ulong(0xFFFF)},
      {CKA_KEY_TYPE, "xx00000001", 0, Ulong(1)},
      {CKA_LABEL, "0x00000000", 0, {0, 0, 0, 0}},
      {CKA_CLASS, "0x1", 0, {0x10}},
      {CKA_TOKEN, "0x01", 0, {1}},
      {CKA_TOKEN, "true", 0, Text("true")},
      {CKA_VALUE, "0xabC", 0, {0xAB, 0xC0}},
      {CKA_VALUE, "0xAz3", 0, {0xAA, 0x30}},
      {CKA_VALUE, "0x", 0, {}},
      {CKA_VALUE, "AAEC", kPlgObjectBase64, {0, 1, 2}},
      {CKA_VALUE, "a%20b+c", kPlgObjectUrlEncode, Text("a b c")},
      {CKA_VALUE, "AAE%3D", kPlgObjectBase64 | kPlgObjectUrlEncode, {0, 1}},
      {CKA_VALUE, "0x0102", kPlgObjectBase64, {1, 2}},
      {CKA_LABEL, "Label", 0, Text("Label")},
      {CKA_LABEL, "", 0, {}},
  };
  // The flags are printed with the text because the same kind of text appears with different
  // flags, and the text alone would not name the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(CPlgObject::ParseAttributeValue(c.type, c.text, c.flags), c.bytes)
        << c.text << " flags " << c.flags;
  }
}

// ---- the face picture ----

Bytes Tlv(uint32_t tag, const Bytes& value) {
  Bytes out;
  // A tag above FF takes two bytes, high byte first, so 0x7F61 is written as 7F 61 and 0x75 as the
  // single byte 75.
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  const size_t n = value.size();
  // Lengths up to 127 fit in the length byte itself. From 128 on, that byte says how many length
  // bytes follow.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // The two-byte form serves from 128 up to 65535, even where one byte would do: 200 becomes 82
    // 00 C8 and 306 becomes 82 01 32. A longer value would lose its upper bits, so the test data
    // must stay below that.
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  for (uint8_t b : value) out.push_back(b);
  return out;
}

// The left operand is taken by value and extended, so the caller's bytes stay unchanged and chains
// such as header + body + image can be written in one expression.
Bytes operator+(Bytes a, const Bytes& b) {
  for (uint8_t byte : b) a.push_back(byte);
  return a;
}

// A facial record: its header, the facial information with the given
// feature points (eye and hair colour FF, "unknown"), the points, the
// image information, then the image.
Bytes FacialRecord(const Bytes& image, int points) {
  // Fourteen bytes of header. The four bytes after the version text stay zero, so the search for
  // the picture cannot lean on a filled-in length here.
  Bytes record = Bytes{'F', 'A', 'C', 0, '0', '1', '0', 0} + Bytes{0, 0, 0, 0, 0, 1};
  // Twenty bytes. The number of points goes into a single byte, so it must stay below 256. The two
  // FF bytes lie before the image on purpose: a search that stops at the first FF would land here.
  record = record +
           Bytes{0, 0, 0, 0, 0, static_cast<uint8_t>(points), 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Eight bytes for a point, with another FF among them. Three points put 24 more bytes, and three
  // more false starts, in front of the image.
  for (int i = 0; i < points; ++i) record = record + Bytes{1, 0xFF, 0, 10, 0, 20, 0, 0};
  // Twelve bytes of image information end the headers. The image thus begins at offset 14 + 20 +
  // 12 = 46 without points, at 54 with one and at 70 with three.
  return record + Bytes{1, 0, 0, 64, 0, 80, 1, 2, 0, 0, 0, 0} + image;
}

// Builds the nesting from the inside out: 75 holds 7F61, which holds the count (02) and 7F60,
// which holds the header A1 and then the data. The parameters change just the data's tag and
// whether the outer 75 is there, so a case can vary one of them and leave the rest equal.
Bytes Dg2(const Bytes& data, uint32_t dataTag = 0x5F2E, bool wrapped = true) {
  Bytes group = Tlv(0x7F61, Tlv(0x02, {1}) + Tlv(0x7F60, Tlv(0xA1, Tlv(0x80, {1, 1})) + Tlv(dataTag, data)));
  return wrapped ? Tlv(0x75, group) : group;
}

// The refused cases fail at different depths: no signature in the data, another outer tag, no data
// block inside 7F60, an outer length of 0x1000 with two bytes behind it, and no input. In the case
// without a record header the leading FF 01 02 must be skipped, as FF alone is no signature.
TEST(PlgFacePicture, ThePictureIsFoundByItsSignatureAfterTheRecordHeader) {
  // The 300 filler bytes make the picture 306 bytes long, so the lengths around it need the
  // two-byte form and the reader is tested on that too.
  const Bytes jpeg = Bytes{0xFF, 0xD8, 0xFF, 0xE0} + Bytes(300, 0x55) + Bytes{0xFF, 0xD9};
  const Bytes jp2 = Bytes{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A} + Bytes(200, 0x11);
  const Bytes j2k = Bytes{0xFF, 0x4F, 0xFF, 0x51} + Bytes(50, 0x22);
  const struct {
    const char* name;
    Bytes value;
    bool found;
    Bytes picture;
  } cases[] = {
      {"JPEG after a header whose colours are FF", Dg2(FacialRecord(jpeg, 0)), true, jpeg},
      {"with feature points holding FF", Dg2(FacialRecord(jpeg, 3)), true, jpeg},
      {"JPEG 2000 file", Dg2(FacialRecord(jp2, 1)), true, jp2},
      {"JPEG 2000 code stream", Dg2(FacialRecord(j2k, 0)), true, j2k},
      {"tag 7F2E", Dg2(FacialRecord(jpeg, 0), 0x7F2E), true, jpeg},
      {"without the file's wrapper", Dg2(FacialRecord(jpeg, 0), 0x5F2E, false), true, jpeg},
      {"no record header: the first signature", Dg2(Bytes{0xFF, 1, 2} + jpeg), true, jpeg},
      {"no picture signature", Dg2(FacialRecord(Bytes(100, 0xFF), 0)), false, {}},
      {"another data group", Tlv(0x61, Tlv(0x5F1F, Text("P<UTO"))), false, {}},
      {"no biometric data block",
       Tlv(0x75, Tlv(0x7F61, Tlv(0x02, {1}) + Tlv(0x7F60, Tlv(0xA1, {})))),
       false,
       {}},
      {"cut short", Bytes{0x75, 0x82, 0x10, 0x00, 0x7F, 0x61}, false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a byte that no case expects. A refused value must therefore empty the output,
    // not merely leave it alone, for the comparison below to hold.
    Bytes picture{9};
    EXPECT_EQ(PlgFacePicture(c.value.data(), c.value.size(), &picture), c.found) << c.name;
    EXPECT_EQ(picture, c.picture) << c.name;
  }
}

// ---- over the test module ----

class PlgTokenTest : public CMainTest {
 protected:
  // The hooks are global and point to functions of this file that count and record. They go back
  // to the defaults before the base fixture takes down the rest, so a later test does not reach
  // them.
  void TearDown() override {
    MainHooksSet(MainHooks());
    CMainTest::TearDown();
  }
};

// The hooks are plain functions without an object of their own, so they report through these
// globals. InstallPinDialogs sets them to zero, and a test that reads them must call it first.
int changed = 0, unlocked = 0;
CK_SLOT_ID dialogSlot = 0;

// The two dialogs answer with different numbers, 2 here and 1 for unlocking. The result alone then
// shows which one ran, and neither can be taken for the module's 0 or CKR_PIN_INCORRECT.
int ChangePinDialog(PlgWindow, CK_SLOT_ID slot) {
  ++changed;
  dialogSlot = slot;
  return 2;
}

int UnlockPinDialog(PlgWindow, CK_SLOT_ID slot) {
  ++unlocked;
  dialogSlot = slot;
  return 1;
}

void InstallPinDialogs() {
  // Starts from the hooks in force and replaces two of them, so what the fixture or another step
  // has set stays in place.
  MainHooks hooks = MainHooksGet();
  hooks.changePin = ChangePinDialog;
  hooks.unlockPin = UnlockPinDialog;
  MainHooksSet(hooks);
  changed = unlocked = 0;
  dialogSlot = 0;
}

TEST_F(PlgTokenTest, PinChangesGoToTheModuleWithThePinsGivenElseToTheDialogs) {
  // The list of servers names one site. It decides nothing for the first object, which has no page
  // address, but it separates the two pages at the end of the test.
  UseModule("[slot 3]\nlabel = Three\npin = 1234\npuk = 87654321\n",
            "[AllowedServers]\nhttps://bank.example=1\n");
  InstallPinDialogs();
  CPlg plg;
  EXPECT_EQ(plg.ChangePassword(), 2) << "no PINs: the dialog's answer";
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(dialogSlot, 3u);
  plg.SetProperty("Password", "9999");
  plg.SetProperty("NewPassword", "5678");
  // The old PIN is wrong, so this answer can come only from the module. It shows that giving both
  // PINs leads past the dialog.
  EXPECT_EQ(plg.ChangePassword(), static_cast<int32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(TraceLines("Plg - Failed to change password for slot 3").size(), 1u);
  // Only the old PIN is set again. The new one given before the failed attempt is still held and
  // is the one that the next call sets.
  plg.SetProperty("Password", "1234");
  EXPECT_EQ(plg.ChangePassword(), 0);
  EXPECT_EQ(changed, 1) << "no dialog with PINs given";
  plg.SetProperty("Password", "5678");
  EXPECT_EQ(plg.Login(), CKR_OK) << "the new PIN logs in";
  EXPECT_EQ(plg.Logout(), CKR_OK);
  // Unlocking takes the PUK in place of the old PIN. From here on the token's PIN is 4321, which
  // the last part of the test relies on.
  plg.SetProperty("UnlockPassword", "87654321");
  plg.SetProperty("NewPassword", "4321");
  EXPECT_EQ(plg.UnlockPassword(), 0);
  EXPECT_EQ(unlocked, 0);
  plg.SetProperty("UnlockPassword", "00000000");
  EXPECT_EQ(plg.UnlockPassword(), static_cast<int32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(TraceLines("Plg - Failed to unlock password for slot 3").size(), 1u);
  // Counts over the successful and the failed calls alike, so a session left open on the error
  // path would show here.
  EXPECT_EQ(OpenSessions(), 0u) << "each change closes its session";
  plg.Finalize();

  // A page that the list refuses: its PINs reach no module, the dialogs ask.
  CPlg page;
  page.SetProperty("Server", "https://other.example/");
  // These are the right PIN and the right PUK. Had they reached the module, both calls would
  // answer 0, so the dialogs' answers 2 and 1 below prove that they were held back.
  page.SetProperty("Password", "4321");
  page.SetProperty("NewPassword", "1111");
  page.SetProperty("UnlockPassword", "87654321");
  EXPECT_EQ(page.ChangePassword(), 2);
  EXPECT_EQ(page.UnlockPassword(), 1);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(page.Login(), CKR_CANCEL) << "no PIN and no prompt";
  page.Finalize();
  CPlg allowed;
  // The entry holds the site without a path, and an address below it is allowed. The login with
  // 4321 also shows that the refused page's 1111 was not set.
  allowed.SetProperty("Server", "https://bank.example/sign");
  allowed.SetProperty("Password", "4321");
  EXPECT_EQ(allowed.Login(), CKR_OK) << "the unlocked PIN of an allowed page";
  allowed.Finalize();
}

TEST_F(PlgTokenTest, LoginAndLogoutKeepTheSlotsSession) {
  UseModule("[slot 3]\nlabel = Three\n");
  CPlg plg;
  plg.SetProperty("Password", "1234");
  // A logout without a login is no error: it answers CKR_OK and leaves only a trace line. The same
  // holds below for a second login, which must not open a second session.
  EXPECT_EQ(plg.Logout(), CKR_OK);
  EXPECT_EQ(TraceLines("Plg - Not logged in").size(), 1u);
  EXPECT_EQ(plg.Login(), CKR_OK);
  EXPECT_STREQ(plg.GetProperty("LoggedIn"), "true");
  EXPECT_EQ(plg.Login(), CKR_OK);
  EXPECT_EQ(TraceLines("Plg - Already logged in").size(), 1u);
  EXPECT_EQ(OpenSessions(), 1u) << "the one session of the slot";
  EXPECT_EQ(plg.Logout(), CKR_OK);
  EXPECT_EQ(OpenSessions(), 0u);
  EXPECT_STREQ(plg.GetProperty("LoggedIn"), "false");
  plg.Finalize();

  // A module without a slot, so the object finds no token at all. The direct call and the command
  // by name must give the same code, the latter as a signed number.
  UseModule("[module]\nwait = normal\n");
  CPlg none;
  EXPECT_EQ(none.Login(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(TraceLines("Plg - No token available").size(), 1u);
  EXPECT_EQ(none.Invoke("Login"), static_cast<int32_t>(CKR_TOKEN_NOT_PRESENT));
  none.Finalize();
}

TEST_F(PlgTokenTest, InitialisationAndResetNeedTheirParameters) {
  UseModule("[slot 3]\nlabel = Three\n");
  CPlg plg;
  // In the first case only the password is missing, in the second only the profile, and ResetToken
  // with neither must name the password.
  const struct {
    const char* command;
    const char* password;
    const char* profile;
    const char* trace;
  } cases[] = {
      {"InitToken", nullptr, "Default", "Plg - Parameter 'Password' not specified"},
      {"InitToken", "1234", nullptr, "Plg - Parameter 'Profile' not specified"},
      {"ResetToken", nullptr, nullptr, "Plg - Parameter 'Password' not specified"},
  };
  for (const auto& c : cases) {
    // The trace is removed before each command, so a count of one belongs to this case. The first
    // and the third case expect the same text and would otherwise add up.
    std::filesystem::remove(trace_);
    // An empty text counts as not given. Setting it also clears what the case before left in the
    // object.
    plg.SetProperty("Password", c.password != nullptr ? c.password : "");
    plg.SetProperty("Profile", c.profile != nullptr ? c.profile : "");
    EXPECT_EQ(plg.Invoke(c.command), static_cast<int32_t>(CKR_FUNCTION_FAILED)) << c.command;
    EXPECT_EQ(TraceLines(c.trace).size(), 1u) << c.command;
  }
  // The missing parameter is found before the module is asked, so a token cannot be wiped by a
  // half-given command.
  EXPECT_EQ(Calls("C_InitToken"), 0u);
  plg.Finalize();
}

TEST_F(PlgTokenTest, ProfilesComeFromTheConfigurationAndUpdateNeedsAnAddress) {
  // Index n reads key n + 1, so "0" gives the value of key 1. The semicolon in the second name is
  // part of it and does not split it.
  UseModule("[slot 3]\nlabel = Three\n", "[InitProfiles]\n1=Default\n2=Bank;x\n");
  CPlg plg;
  EXPECT_STREQ(plg.EnumProperty("Profile", "0"), "Default");
  EXPECT_STREQ(plg.EnumProperty("Profile", "1"), "Bank;x");
  EXPECT_STREQ(plg.EnumProperty("Profile", "2"), "") << "a missing key: empty";
  EXPECT_STREQ(plg.EnumProperty("Profile", "999"), "");
  // The range ends at index 999. Inside it a missing key gives an empty text, and only an index
  // outside gives null, so an empty answer does not mean that the end was reached.
  EXPECT_EQ(plg.EnumProperty("Profile", "1000"), nullptr);
  {
    // The block ends the collector's life before Finalize, so boxes are caught for the one command
    // only.
    CBoxTexts boxes;
    EXPECT_EQ(plg.Invoke("Update"), 1) << "no [Links] Update";
    // The error is the library's own text, not its number alone.
    EXPECT_EQ(boxes.texts, std::vector<std::string>{LanguageText(MainText::kNoUpdateAddress)});
    // A text made of the suffix alone would also equal itself in the comparison above. Asking for
    // more than its six characters makes sure that there are words in front of it.
    EXPECT_GT(LanguageText(MainText::kNoUpdateAddress).size(), std::strlen(" (E24)"));
  }
  plg.Finalize();
}

TEST_F(PlgTokenTest, ExportWritesTheSoftTokensFileOrTheSignersCertificateAsBase64) {
  const std::string token = tree_.Path("second.tkn");
  // The length is given because the bytes hold a zero: 5 + 1 + 4 + 1 = 11. Without it the string
  // would end after "token", and an export that stops at a zero byte would go unnoticed.
  testsupport::WriteFile(token, std::string("token\0file\xff", 11));
  const std::string der =
      testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/sim/fixtures/rsa1024/cert.der");
  ASSERT_FALSE(der.empty());
  char* encoded = nullptr;
  // The encoder allocates the text and the caller frees it with free. The copy into the string has
  // to come first.
  Base64EncodeAlloc(&encoded, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  const std::string certificate = encoded;
  std::free(encoded);
  UseModule(maintest::kTwoTokens, "[Soft Tokens]\n1=" + token + "\n");
  CPlg plg;
  // The active slot, the ending of the name and a held certificate decide together. Slot 100
  // writes its file to a .tkn name in either case, slot 1 has no such file, and a .cer name works
  // only once a certificate is held. A name without an ending, or the token's own file as target,
  // is refused.
  const struct {
    const char* active;
    std::string target;
    bool certificate;
    int32_t result;
    std::string written;
  } cases[] = {
      {"100", tree_.Path("out.tkn"), false, 0, "dG9rZW4AZmlsZf8="},
      {"100", tree_.Path("OUT.TKN"), false, 0, "dG9rZW4AZmlsZf8="},
      {"1", tree_.Path("card.TKN"), false, 6, ""},
      {"100", token, false, 6, ""},
      {"100", tree_.Path("noextension"), false, 6, ""},
      {"100", tree_.Path("out.cer"), false, 6, ""},
      {"1", tree_.Path("out.cer"), true, 0, certificate},
  };
  for (const auto& c : cases) {
    // Old output is removed so that the check for a missing file is about this case. The token's
    // own file is left out, since it is the source of the export.
    if (c.target != token) std::filesystem::remove(c.target);
    plg.SetProperty("ActiveSlot", c.active);
    plg.SetProperty("FileName", c.target.c_str());
    // Only the last case holds a certificate. The case before it uses the same file name without
    // one, so the certificate must not be set before the loop.
    if (c.certificate) plg.Signer().HoldCertificate(Bytes(der.begin(), der.end()));
    EXPECT_EQ(plg.Invoke("Export"), c.result) << c.target;
    // An empty expectation means that no file may appear, not even an empty one. For the token's
    // own path that cannot be asked, so its content is compared after the loop.
    if (!c.written.empty()) {
      EXPECT_EQ(testsupport::ReadFile(c.target), c.written) << c.target;
    } else if (c.target != token) {
      EXPECT_FALSE(std::filesystem::exists(c.target)) << c.target;
    }
  }
  EXPECT_EQ(testsupport::ReadFile(token), std::string("token\0file\xff", 11)) << "never written over itself";
  plg.Finalize();
}

TEST_F(PlgTokenTest, HasCertificateAsksTheTokensForTheSignersCertificateAndForgetsIt) {
  const std::string der =
      testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/sim/fixtures/rsa1024/cert.der");
  ASSERT_FALSE(der.empty());
  const std::string file = tree_.Path("cert.der");
  testsupport::WriteFile(file, der);
  UseModule("[slot 3]\nlabel = Three\ncertificate = " + file + "\n");
  CPlg plg;
  // The signer holds its own certificate, and the command compares it with those on the tokens.
  // Here both come from the same file, so the answer is 1.
  plg.Signer().HoldCertificate(Bytes(der.begin(), der.end()));
  EXPECT_EQ(plg.Invoke("HasCertificate"), 1);
  const uint8_t* held = nullptr;
  size_t length = 0;
  EXPECT_FALSE(plg.Signer().HeldCertificate(&held, &length)) << "freed after the question";
  Bytes other(der.begin(), der.end());
  // One bit of the last byte is changed and the length stays the same. A comparison by length or
  // by the first bytes alone would still say yes.
  other[other.size() - 1] ^= 1;
  // The question before has used up the held certificate, so another must be given before asking
  // again.
  plg.Signer().HoldCertificate(other);
  EXPECT_EQ(plg.Invoke("HasCertificate"), 0);
  plg.Finalize();
}

// The module's answers to the logins and logouts, in call order.
std::vector<std::string> LoginCalls(const std::vector<std::string>& lines) {
  std::vector<std::string> calls;
  for (const std::string& line : lines) {
    // Searching backwards from position 0 tests for a beginning. The space after the name keeps
    // longer call names out. What follows is kept from "user=" on, with the result, as in "login
    // user=0 = 0x00000000"; a login line without "user=" would throw.
    if (line.rfind("C_Login ", 0) == 0) calls.push_back("login " + line.substr(line.find("user=")));
    // The last " = " of the line stands before the result, so the slot or session in front of it
    // does not enter the comparison.
    if (line.rfind("C_Logout ", 0) == 0) calls.push_back("logout" + line.substr(line.rfind(" = ")));
  }
  return calls;
}

TEST_F(PlgTokenTest, AnOfficerLogsInForEachChangeAndOutAgainAfterIt) {
  const std::string file = tree_.Path("cert.der");
  testsupport::WriteFile(
      file, testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/sim/fixtures/rsa1024/cert.der"));
  // The officer's PIN differs from the user's. That makes the kind of login visible: 87654321
  // succeeds as officer and fails as user.
  UseModule("[slot 3]\nlabel = Three\nso_pin = 87654321\ncertificate = " + file + "\n");
  CPlg plg;
  const struct {
    const char* type;
    const char* command;
    const char* login;
  } cases[] = {
      {"SO", "DestroyObject", "login user=0 = 0x00000000"},
      {"CKU_SO", "UpdateObject", "login user=0 = 0x00000000"},
      // The type is the text exactly: another spelling is the user.
      {"so", "DestroyObject", "login user=1 = 0x000000a0"},
  };
  for (const auto& c : cases) {
    plg.SetProperty("PasswordType", c.type);
    plg.SetProperty("Password", "87654321");
    plg.SetProperty("CKA_CLASS", "0x00000001");
    plg.SetProperty("CKA_LABEL", "Certificate 1");
    plg.SetProperty("CKA_VALUE", "changed");
    // The module's log is emptied after the properties are set, so the list below holds the logins
    // of this one command.
    std::filesystem::remove(log_);
    // The module cannot change its certificates: the change's own answer.
    const int32_t result = plg.Invoke(c.command);
    const std::vector<std::string> calls = LoginCalls(Lines(log_));
    // The expected login tells which way the command goes. As officer (user=0) the login succeeds,
    // the change is tried and a logout must follow even though it fails. As user the PIN is wrong,
    // so the login's error is the answer and there is nothing to log out.
    if (std::string(c.login).find("user=0") != std::string::npos) {
      EXPECT_EQ(result, static_cast<int32_t>(CKR_GENERAL_ERROR)) << c.command;
      EXPECT_EQ(calls, (std::vector<std::string>{c.login, "logout = 0x00000000"})) << c.command;
    } else {
      EXPECT_EQ(result, static_cast<int32_t>(CKR_PIN_INCORRECT)) << c.type;
      EXPECT_EQ(calls, std::vector<std::string>{c.login}) << c.type;
    }
    // Holds for both ways: neither the failed login nor the failed change may keep a session.
    EXPECT_EQ(OpenSessions(), 0u) << c.command;
  }
  // Nobody is left logged in: the user's login goes through.
  plg.SetProperty("Password", "1234");
  EXPECT_EQ(plg.Login(), CKR_OK);
  plg.Finalize();
}

// ---- whose login a refused page uses ----

std::vector<std::string> questions;
// What the question's hook answers: 1 is yes and 2 is no, and 4 is added when the answer is to be
// remembered, so 5 is a lasting yes and 6 a lasting no.
int questionAnswer = 2;

int RecordQuestion(PlgWindow, const char* text) {
  questions.push_back(text);
  return questionAnswer;
}

// The PIN prompt as the user answers it: typed in, the token logged in.
// Its session stays open, so the login outlives the prompt.
CK_SESSION_HANDLE typedSession = CK_INVALID_HANDLE;

CK_RV LogInTyped(CK_SLOT_ID slot) {
  // The session is opened once and used again by later prompts. In PKCS #11 a login belongs to the
  // token and ends with the application's last session, so this one must stay open for the login
  // to outlast the prompt.
  if (typedSession == CK_INVALID_HANDLE &&
      WrapperPkcs11().OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &typedSession) != CKR_OK)
    return CKR_SESSION_COUNT;
  // Four characters without a closing zero, so sizeof is exactly the PIN's length.
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  return WrapperPkcs11().Login(typedSession, CKU_USER, pin, sizeof pin);
}

// Answers like the dialog, 1 for done and 2 for cancelled. A token that is already logged in
// counts as done, as the caller has what it asked for.
int TypedPin(void*, PinDialogContext* context) {
  const CK_RV rv = LogInTyped(context->slot);
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 2;
}

// Sets up one token with a certificate and a recorded question that is answered with no. The
// configuration names no allowed servers, so an object with a web address is a refused page, while
// one without an address acts as the host.
class PlgLoginStepTest : public PlgTokenTest {
 protected:
  void SetUp() override {
    PlgTokenTest::SetUp();
    const std::string file = tree_.Path("cert.der");
    testsupport::WriteFile(
        file, testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/sim/fixtures/rsa1024/cert.der"));
    UseModule("[slot 3]\nlabel = Three\ncertificate = " + file + "\n");
    MainHooks hooks = MainHooksGet();
    hooks.question = RecordQuestion;
    MainHooksSet(hooks);
    questions.clear();
    questionAnswer = 2;
  }
  void TearDown() override {
    // The prompt's session is closed while the module is still there, and its handle is cleared so
    // that the next test opens its own.
    if (typedSession != CK_INVALID_HANDLE) WrapperPkcs11().CloseSession(typedSession);
    typedSession = CK_INVALID_HANDLE;
    HostServicesReset();
    PlgTokenTest::TearDown();
  }
  // Replaces the PIN prompt alone and keeps the other host services. TearDown resets them.
  static void Prompt(int (*enterPin)(void*, PinDialogContext*)) {
    HostServices services = HostServicesGet();
    services.enterPin = enterPin;
    HostServicesInstall(services);
  }
  // Tries a change that the module refuses. CKR_GENERAL_ERROR thus means that the command got
  // through to the module, and 6 (CKR_FUNCTION_FAILED) that it was stopped before.
  static int32_t Update(CPlg& plg) {
    plg.SetProperty("CKA_CLASS", "0x00000001");
    plg.SetProperty("CKA_LABEL", "Certificate 1");
    plg.SetProperty("CKA_VALUE", "changed");
    return plg.Invoke("UpdateObject");
  }
};

TEST_F(PlgLoginStepTest, ARefusedPageUsesOnlyALoginItsObjectMadeOrOneTheUserAllows) {
  Prompt(TypedPin);
  CPlg host;
  host.SetProperty("Password", "1234");
  ASSERT_EQ(host.Login(), CKR_OK);
  CPlg page;
  page.SetProperty("Server", "https://other.example/page");
  // The count is taken first and compared later, so the test does not depend on calls made before.
  const size_t setsBefore = Calls("C_SetAttributeValue");
  questionAnswer = 2;
  EXPECT_EQ(Update(page), 6) << "the host's login, and the user says no";
  ASSERT_EQ(questions.size(), 1u);
  // The space after the site matters: the question names the origin and not the path of the page.
  EXPECT_NE(questions[0].find("https://other.example "), std::string::npos) << questions[0];
  EXPECT_NE(questions[0].find("\"UpdateObject\""), std::string::npos) << questions[0];
  EXPECT_EQ(Calls("C_SetAttributeValue"), setsBefore) << "nothing changed";
  EXPECT_EQ(TraceLines("Plg - The token of slot 3 is logged in through another object").size(), 1u);
  // A public object is read without a question.
  page.SetProperty("CKA_CLASS", "0x00000001");
  page.SetProperty("CKA_LABEL", "Certificate 1");
  EXPECT_NE(page.GetProperty("CKA_VALUE"), nullptr);
  EXPECT_EQ(questions.size(), 1u);

  questionAnswer = 1;
  EXPECT_EQ(Update(page), static_cast<int32_t>(CKR_GENERAL_ERROR)) << "yes: the module's own answer";
  EXPECT_EQ(questions.size(), 2u);
  // The same command again with no new question: one yes makes the login usable by this object
  // from then on.
  EXPECT_EQ(Update(page), static_cast<int32_t>(CKR_GENERAL_ERROR));
  EXPECT_EQ(questions.size(), 2u) << "the yes counts as the page's login";

  // Logged out: the PIN typed for the page is the page's own login.
  EXPECT_EQ(host.Logout(), CKR_OK);
  CPlg typed;
  typed.SetProperty("Server", "https://other.example/page");
  questionAnswer = 2;
  // The answer stands at no, so a question asked here would stop the command with 6. Reaching the
  // module shows that none was asked.
  EXPECT_EQ(Update(typed), static_cast<int32_t>(CKR_GENERAL_ERROR));
  EXPECT_EQ(questions.size(), 2u) << "no question for a login the page made";
  EXPECT_EQ(Update(typed), static_cast<int32_t>(CKR_GENERAL_ERROR));
  EXPECT_EQ(questions.size(), 2u);
  // Another refused page does not share it; an allowed host does.
  CPlg other;
  // What stands before the @ is user information, and the site is what follows it. The question
  // must name the real site, so the other name may not appear in it.
  other.SetProperty("Server", "https://bank.example:1@evil.net/");
  EXPECT_EQ(Update(other), 6);
  EXPECT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[2].find("bank.example"), std::string::npos) << questions[2];
  EXPECT_EQ(Update(host), static_cast<int32_t>(CKR_GENERAL_ERROR));
  EXPECT_EQ(questions.size(), 3u);
  other.Finalize();
  typed.Finalize();
  page.Finalize();
  host.Finalize();
}

// ---- a login is the object's own only when its own step made it ----

// The prompt of a refused page: some other party logs the token in while
// it shows, then the user cancels it.
int LoggedInElsewhereThenCancelled(void*, PinDialogContext* context) {
  (void)LogInTyped(context->slot);
  // Says cancelled although the token is now logged in. The caller must go by this answer and not
  // by the token's state afterwards.
  return 2;
}

// The prompt of a refused page while an allowed object on another thread
// logs in with its PIN: cancelled once that login waits for the token.
CPlg* waitingObject = nullptr;
// Begins as an error, so CKR_OK can come only from the thread. The thread writes it and the test
// reads it after the join, which is why no lock is needed.
CK_RV waitingLogin = CKR_GENERAL_ERROR;
bool waitedForTheStep = false;
std::thread waitingThread;

int CancelledWhileAnotherLoginWaits(void*, PinDialogContext* context) {
  const CK_SLOT_ID slot = context->slot;
  // As the dialog: a token logged in (by the PIN given) needs no prompt.
  if (HelperPkcs11IsLoggedIn(slot)) return 1;
  // The thread blocks in Login, as the page's step still holds the token. Assigning to a thread
  // that was not yet joined ends the program, so this line may run only once before the test
  // joins.
  waitingThread = std::thread([] { waitingLogin = waitingObject->Login(); });
  // Waits about ten seconds at most, in steps of one millisecond. If the other login does not
  // queue up, the flag stays false and the test fails instead of hanging.
  for (int i = 0; i < 10000 && !waitedForTheStep; ++i) {
    waitedForTheStep = WrapperPkcs11().TokenSteps().Waiting(slot) == 1;
    if (!waitedForTheStep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cancels only now, with the other login in the queue. Cancelling earlier could let that login
  // run after the step without having waited, and the test would prove nothing.
  return 2;
}

TEST_F(PlgLoginStepTest, ACancelledPromptNeverMakesTheLoginThatCameMeanwhileThePagesOwn) {
  Prompt(LoggedInElsewhereThenCancelled);
  CPlg page;
  page.SetProperty("Server", "https://other.example/page");
  EXPECT_EQ(page.Login(), CKR_CANCEL);
  // The property tells the token's state, not whose login it is. A page can therefore read "true"
  // and still be asked before it uses that login.
  EXPECT_STREQ(page.GetProperty("LoggedIn"), "true") << "the token is logged in all the same";
  EXPECT_EQ(Update(page), 6) << "the login is not the page's: asked, and the user says no";
  EXPECT_EQ(questions.size(), 1u);
  page.Finalize();
}

TEST_F(PlgLoginStepTest, AnotherObjectsLoginWaitsUntilTheRefusedPagesStepHasDecided) {
  Prompt(CancelledWhileAnotherLoginWaits);
  CPlg allowed;
  allowed.SetProperty("Password", "1234");
  // The thread uses this pointer to a local object, so the join below must come before the test
  // ends.
  waitingObject = &allowed;
  waitedForTheStep = false;
  CPlg page;
  page.SetProperty("Server", "https://other.example/page");
  EXPECT_EQ(page.Login(), CKR_CANCEL);
  // The waiting login can finish once the page's step has ended. Joining here makes its result
  // readable and has the token logged in for the checks that follow.
  waitingThread.join();
  EXPECT_TRUE(waitedForTheStep) << "the allowed login waited for the token while the prompt showed";
  EXPECT_EQ(waitingLogin, CKR_OK);
  EXPECT_STREQ(page.GetProperty("LoggedIn"), "true");
  page.SetProperty("CKA_CLASS", "0x00000001");
  page.SetProperty("CKA_LABEL", "Certificate 1");
  // Marks the object as private. Reading it needs the login and so the question, unlike a public
  // object, and a no gives a null value.
  page.SetProperty("CKA_PRIVATE", "0x01");
  EXPECT_EQ(page.GetProperty("CKA_VALUE"), nullptr) << "the allowed object's login, the user says no";
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(Update(page), 6);
  EXPECT_EQ(questions.size(), 2u);
  page.Finalize();
  allowed.Finalize();
}

// A logout by the page reaches the token in one case of four, where the page's own prompt made the
// login and no other object uses it. A login allowed by a yes may be used by the page but not
// ended by it.
TEST_F(PlgLoginStepTest, ARefusedPagesLogoutEndsOnlyALoginItMadeAndNobodyElseHolds) {
  Prompt(TypedPin);
  CPlg host;
  host.SetProperty("Password", "1234");
  const struct {
    const char* name;
    bool pageLogsIn;  // through its own prompt
    bool hostLogsIn;  // before the page: its login; after: it uses the page's
    bool hostFirst;
    int answer;  // to the page's question, when it is asked
    bool loggedOut;
  } cases[] = {
      {"the page's own login, nobody else's", true, false, false, 2, true},
      {"the page's own login that the host uses too", true, true, false, 2, false},
      {"the host's login, the page none", false, true, true, 2, false},
      {"the host's login the user let the page use", false, true, true, 1, false},
  };
  // A new page object in each round, since what it logged in or was allowed stays with the object.
  // The host is the same throughout and is logged out at the end of each round.
  for (const auto& c : cases) {
    CPlg page;
    page.SetProperty("Server", "https://other.example/page");
    questionAnswer = c.answer;
    if (c.hostFirst) {
      ASSERT_EQ(host.Login(), CKR_OK) << c.name;
    }
    if (c.pageLogsIn) {
      ASSERT_EQ(page.Login(), CKR_OK) << c.name;
    }
    if (c.hostLogsIn && !c.hostFirst) {
      ASSERT_EQ(host.Login(), CKR_OK) << c.name;
    }
    // A command is needed to bring up the question. Its yes is what lets the page use the host's
    // login.
    if (c.answer == 1) {
      EXPECT_EQ(Update(page), static_cast<int32_t>(CKR_GENERAL_ERROR)) << c.name;
    }
    // The trace grows over the rounds, so the count before the logout is kept and one more line is
    // expected just when the login stays.
    const size_t kept = TraceLines("Plg - The token of slot 3 stays logged in for another object").size();
    // The answer is CKR_OK whether or not the token was logged out. Only the host's view and the
    // trace tell the difference.
    EXPECT_EQ(page.Logout(), CKR_OK) << c.name;
    EXPECT_STREQ(host.GetProperty("LoggedIn"), c.loggedOut ? "false" : "true") << c.name;
    EXPECT_EQ(TraceLines("Plg - The token of slot 3 stays logged in for another object").size(),
              kept + (c.loggedOut ? 0 : 1))
        << c.name;
    // The host's own logout ends the login whoever made it, and it also succeeds in the first
    // round, where nobody is logged in any more.
    EXPECT_EQ(host.Logout(), CKR_OK) << c.name;
    EXPECT_STREQ(host.GetProperty("LoggedIn"), "false") << c.name;
    // Closes the session the prompt opened, so the next round starts without a session left over
    // from this one.
    if (typedSession != CK_INVALID_HANDLE) WrapperPkcs11().CloseSession(typedSession);
    typedSession = CK_INVALID_HANDLE;
    page.Finalize();
  }
  host.Finalize();
}

TEST_F(PlgLoginStepTest, ARefusedPageRestartsNoModuleUnderTheOtherObjects) {
  CPlg host;
  host.SetProperty("Password", "1234");
  ASSERT_EQ(host.Login(), CKR_OK);
  CPlg page;
  page.SetProperty("Server", "https://other.example/page");
  // A restart of the module would end the sessions and logins of the other objects, so the count
  // of restarts is compared as well as the answers.
  const unsigned starts = WrapperPkcs11().reinitializations();
  for (const char* command : {"Refresh", "RefreshInternal", "ApplyConfig"})
    EXPECT_EQ(page.Invoke(command), 6) << command;
  EXPECT_EQ(WrapperPkcs11().reinitializations(), starts);
  EXPECT_STREQ(host.GetProperty("LoggedIn"), "true");
  EXPECT_EQ(host.Invoke("RefreshInternal"), 0) << "a host without a page address";
  // Exactly one more than at the start: the host's command restarted the module and the three
  // refused ones did not.
  EXPECT_EQ(WrapperPkcs11().reinitializations(), starts + 1);
  page.Finalize();
  host.Finalize();
}

TEST_F(PlgLoginStepTest, AnAnswerToRememberIsGivenAgainWithoutTheQuestionWhileThePageStays) {
  auto destroy = [](CPlg& plg) {
    plg.SetProperty("CKA_CLASS", "0x00000001");
    plg.SetProperty("CKA_LABEL", "Certificate 1");
    return plg.Invoke("DestroyObject");
  };
  CPlg page;
  page.SetProperty("Server", "https://other.example/page");
  questionAnswer = 6;
  EXPECT_EQ(destroy(page), 6) << "no, and the box checked";
  EXPECT_EQ(questions.size(), 1u);
  // The hook would now say yes. That the command still answers 6 with the count at one shows that
  // the remembered no was used.
  questionAnswer = 1;
  EXPECT_EQ(destroy(page), 6) << "the remembered no";
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(
      TraceLines("Plg - 'DestroyObject' from 'https://other.example': the answer remembered (no)").size(),
      1u);
  // A remembered no is traced like a fresh one, so there are two lines for one question.
  EXPECT_EQ(TraceLines("Plg - 'DestroyObject' from 'https://other.example' not confirmed").size(), 2u);

  // Another command is another question; a yes to remember runs it again.
  questionAnswer = 5;
  page.SetProperty("Certificate", "MIIB");
  // The result itself does not matter here. It is kept to show that the second run, without a
  // question, ends the same way.
  const int32_t deleted = page.Invoke("DeleteCertificate");
  EXPECT_EQ(questions.size(), 2u);
  // Were the question asked again, this no would stop the command and leave a line "not
  // confirmed", which is checked below.
  questionAnswer = 2;
  page.SetProperty("Certificate", "MIIB");
  EXPECT_EQ(page.Invoke("DeleteCertificate"), deleted);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(TraceLines("Plg - 'DeleteCertificate' from 'https://other.example': the answer remembered (yes)")
                .size(),
            1u);
  EXPECT_TRUE(TraceLines("Plg - 'DeleteCertificate' from 'https://other.example' not confirmed").empty());

  // A yes without the box is asked for again; another object of the same
  // page asks its own questions.
  questionAnswer = 1;
  page.SetProperty("Password", "0000");
  EXPECT_EQ(page.Invoke("ResetToken"), 6) << "its PIN is not given to the module";
  page.SetProperty("Password", "0000");
  EXPECT_EQ(page.Invoke("ResetToken"), 6);
  // Two questions from before and two for ResetToken, since a plain yes is good for one run only.
  EXPECT_EQ(questions.size(), 4u);
  CPlg again;
  again.SetProperty("Server", "https://other.example/page");
  // This object has the page address for which a lasting no was given above. It is asked all the
  // same, as the memory belongs to the object and not to the address.
  questionAnswer = 2;
  EXPECT_EQ(destroy(again), 6) << "no, the box not checked";
  EXPECT_EQ(questions.size(), 5u);
  again.Finalize();
  page.Finalize();
}

// What the PIN dialogs are told of the page that asks.
std::vector<std::string> askingPages;

int RecordAskingPage(void*, PinDialogContext*) {
  // The page's name must be read while the dialog runs, as it is empty again after the command.
  askingPages.push_back(CDlgPinPage::Current());
  return 2;
}

// Gives the recorder the form of the change hook. The arguments go unused, so nulls will do, and
// both kinds of dialog write into one list.
int RecordAskingPageOfChange(PlgWindow, CK_SLOT_ID) { return RecordAskingPage(nullptr, nullptr); }

TEST_F(PlgLoginStepTest, ThePinDialogsOfARefusedPagesCommandsNameItsOrigin) {
  Prompt(RecordAskingPage);
  MainHooks hooks = MainHooksGet();
  hooks.changePin = RecordAskingPageOfChange;
  MainHooksSet(hooks);
  // The name is the origin: scheme, host and port, without path and query. A local file has no
  // such origin and gives an empty name, just like an object without an address.
  const struct {
    const char* server;
    const char* named;
  } cases[] = {{"https://other.example:8443/page?q=1", "https://other.example:8443"},
               {"file:///tmp/page.html", ""},
               {"", ""}};
  for (const auto& c : cases) {
    askingPages.clear();
    CPlg plg;
    plg.SetProperty("Server", c.server);
    EXPECT_EQ(plg.Invoke("Login"), static_cast<int32_t>(CKR_CANCEL)) << c.server;
    plg.SetProperty("CKA_CLASS", "0x00000000");
    plg.SetProperty("CKA_LABEL", "data");
    // A private object cannot be read without a login, so asking for its value is the second way
    // to the PIN prompt, after Login itself.
    plg.SetProperty("CKA_PRIVATE", "0x01");
    EXPECT_EQ(plg.GetProperty("CKA_VALUE"), nullptr) << c.server;
    EXPECT_EQ(plg.Invoke("ChangePassword"), 2) << c.server;
    // Three entries for three commands, in the order Login, reading the private value,
    // ChangePassword. A missing entry would mean that one of them showed no dialog.
    EXPECT_EQ(askingPages, (std::vector<std::string>{c.named, c.named, c.named})) << c.server;
    EXPECT_EQ(CDlgPinPage::Current(), "") << "named only while the page's command runs";
    plg.Finalize();
  }
}

// ---- the drive part without a drive module ----

TEST_F(PlgTokenTest, WithoutADriveModuleEveryDriveCommandAnswersSixAndRecordsStayLowerCase) {
  UseModule("[slot 3]\nlabel = Three\n", "[Crypt]\n1=e;Work;/x/work.img\n2=Z;Home;/x/home.img\n");
  CPlg plg;
  EXPECT_FALSE(plg.Crypt().Loaded());
  EXPECT_STREQ(plg.GetProperty("CryptName"), "");
  // The list also holds a name in lower case and one that is no known drive command. Both get the
  // same 6 (CKR_FUNCTION_FAILED) as the others.
  for (const char* command : {"CryptFormat", "CryptConfigAdd", "CryptConfigDelete", "CryptMount",
                              "CryptMountAll", "CryptUnmount", "cryptunmountall", "CryptOther"})
    EXPECT_EQ(plg.Invoke(command), static_cast<int32_t>(CKR_FUNCTION_FAILED)) << command;
  EXPECT_STREQ(plg.EnumProperty("Crypt", "0"), "e;Work;/x/work.img");
  // The letter was written as Z and comes back as z, while the name and the path keep their case.
  // After the last record the answer is null, unlike the empty text for a missing profile.
  EXPECT_STREQ(plg.EnumProperty("Crypt", "1"), "z;Home;/x/home.img");
  EXPECT_EQ(plg.EnumProperty("Crypt", "2"), nullptr);
  plg.Finalize();
}

TEST_F(PlgTokenTest, DriveLettersAndNumbersSelectTheDrive) {
  UseModule("[slot 3]\nlabel = Three\n");
  CPlg plg;
  // A letter counts from a = 0 to z = 25 in either case, digits are the number itself, and x1 is
  // 23 because the letter in front decides. The order of the cases matters: "-" and the empty text
  // change nothing, so they expect the 4 left by the case before them.
  const struct {
    const char* value;
    int32_t drive;
  } cases[] = {{"e", 4}, {"E", 4}, {"4", 4}, {"-", 4}, {"", 4}, {"a", 0}, {"Z", 25}, {"12", 12}, {"x1", 23}};
  for (const auto& c : cases) {
    plg.SetProperty("Drive", c.value);
    EXPECT_EQ(plg.Crypt().Drive(), c.drive) << "'" << c.value << "'";
  }
  // The last case left 23, so the 0 shows that Reset clears the drive too.
  plg.Invoke("Reset");
  EXPECT_EQ(plg.Crypt().Drive(), 0);
  plg.Finalize();
}

TEST_F(PlgTokenTest, AvailableDrivesAreTheLettersFromDOnThatNoDriveHolds) {
  UseModule("[slot 3]\nlabel = Three\n");
  // The path of the state file comes from the environment. Both variables must be settled before
  // the path is asked for, so that the test writes, and the object reads, a file in its own tree.
  setenv("TMPDIR", tree_.Path("").c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  const std::string state = platform::DriveStateFile(Brand().prefix);
  ASSERT_FALSE(state.empty());
  CPlg plg;
  const struct {
    const char* mounted;
    const char* free;
  } cases[] = {
      {"", "D;E;F;G;H;I;J;K;L;M;N;O;P;Q;R;S;T;U;V;W;X;Y;Z;"},
      {"a\nC\ne\nZ\n7f\n\n", "D;F;G;H;I;J;K;L;M;N;O;P;Q;R;S;T;U;V;W;X;Y;"},
      {"D\nE\nF\nG\nH\nI\nJ\nK\nL\nM\nN\nO\nP\nQ\nR\nS\nT\nU\nV\nW\nX\nY\n", "Z;"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(state, c.mounted);
    EXPECT_STREQ(plg.GetProperty("CryptAvailableDrives"), c.free) << c.mounted;
  }
  std::filesystem::remove(state);
  // Bit 0 stands for A, so 7 is A, B and C, and D would add 8. A missing file means no drives and
  // is no error.
  EXPECT_EQ(platform::DriveLettersInUse(Brand().prefix), 0x7u) << "A to C only";
  plg.Finalize();
  // The environment belongs to the whole process, and a test that runs later would otherwise look
  // for its files in this test's tree.
  unsetenv("TMPDIR");
}

}  // namespace
