/*
 * Checks the PIN rules from three sides: judging a new value against a policy text, wording that
 * policy for the user, and reading it from the machine's registry hive. A policy is ten digits,
 * two each for the least length and the least counts of lowercase letters, uppercase letters,
 * digits and special characters. Values go through Typed first, so lengths and letters are judged
 * in bytes of code page 1254. The registry tests rewrite the hive and change its owner, so they
 * run only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cardwatch/cp1254.h"
#include "cardwatch/pin_policy.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace {

using cardwatch::CPinPolicy;

// A value as the dialog hands it on: typed text in code page 1254.
std::string Typed(const std::string& utf8) {
  std::string bytes;
  // A text outside the code page fails the test here, but the helper still returns and the caller
  // goes on with whatever bytes were produced.
  EXPECT_TRUE(cardwatch::Utf8ToCp1254(utf8, &bytes)) << utf8;
  return bytes;
}

TEST(PinPolicy, ValidateGivesTheFirstFailingTestsCode) {
  struct Case {
    const char* policy;
    const char* oldValue;
    const char* newValue;
    const char* repeat;
    bool oldAllowed;
    int code;
    int required;  // -1: left as it was
  };
  // The code names the test that failed: 1 the repeat, 2 the policy text, 3 the length, 4 to 7 the
  // four counts, 8 an unchanged value, 9 a Turkish letter. With 0400000100, abcd has the four
  // characters but not the one digit asked for, so the code is 6 and required becomes 1.
  const Case cases[] = {
      // The default policy: four characters with a digit.
      {"0400000100", "1111", "abcd", "abcd", true, 6, 1},
      {"0400000100", "1111", "abc1", "abc1", true, 0, -1},
      {"0400000100", "1111", "abç1", "abç1", true, 9, -1},
      {"0400000100", "1111", "ab1", "ab1", true, 3, 4},
      // The repeat is compared before the policy is read.
      {"bad", "1111", "abc1", "abc2", true, 1, -1},
      {"bad", "1111", "abc1", "abc1", true, 2, -1},
      {"04000001000", "1111", "abc1", "abc1", true, 2, -1},
      {"04a0000100", "1111", "abc1", "abc1", true, 2, -1},
      // Each count, in the order of the fields.
      {"0802000000", "", "ABCDEFG1", "ABCDEFG1", true, 4, 2},
      {"0800020000", "", "abcdefg1", "abcdefg1", true, 5, 2},
      {"0800000300", "", "abcdef12", "abcdef12", true, 6, 3},
      {"0800000002", "", "abcdef!1", "abcdef!1", true, 7, 2},
      {"0801010101", "", "aB1!aaaa", "aB1!aaaa", true, 0, -1},
      // A space and letters of the code page are no special characters.
      {"0400000001", "", "ab 1", "ab 1", true, 7, 1},
      {"0400000001", "", "ab§1", "ab§1", true, 7, 1},
      {"0400000001", "", "~ab1", "~ab1", true, 0, -1},
      // Length is counted in bytes of the code page, before the letters.
      {"0400000100", "", "ç1", "ç1", true, 3, 4},
      // The old value matters only where it may not be kept, before the letters.
      {"0400000100", "abc1", "abc1", "abc1", true, 0, -1},
      {"0400000100", "abc1", "abc1", "abc1", false, 8, -1},
      {"0400000100", "abç1", "abç1", "abç1", false, 8, -1},
      {"0400000100", "abc1", "abç1", "abç1", false, 9, -1},
  };
  for (const Case& c : cases) {
    CPinPolicy policy;
    // The start value of -1 shows that required is written only with codes 3 to 7, where a least
    // number is missed, and left alone otherwise.
    int required = -1;
    EXPECT_EQ(policy.Validate(c.policy, Typed(c.oldValue), Typed(c.newValue), Typed(c.repeat), c.oldAllowed,
                              &required),
              c.code)
        << c.policy << " " << c.newValue;
    EXPECT_EQ(required, c.required) << c.policy << " " << c.newValue;
  }
}

TEST(PinPolicy, EveryTurkishLetterIsRefused) {
  for (const char* letter : {"Ü", "Ş", "Ö", "Ğ", "İ", "Ç", "ü", "ş", "ö", "ğ", "ı", "ç"}) {
    // abc1 already meets the default policy with four characters and a digit, so the added letter
    // alone can cause the refusal.
    const std::string value = Typed(std::string("abc1") + letter);
    CPinPolicy policy;
    EXPECT_EQ(policy.Validate(cardwatch::kDefaultPolicy, "", value, value, true, nullptr),
              cardwatch::kPinTurkishLetter)
        << letter;
  }
  // Other letters of the code page are not Turkish ones.
  const std::string value = Typed("abc1éâ");
  CPinPolicy policy;
  EXPECT_EQ(policy.Validate(cardwatch::kDefaultPolicy, "", value, value, true, nullptr),
            cardwatch::kPinAccepted);
}

TEST(PinPolicy, ParsingTakesTenDigitsAndTheCheckTheSumOfTheCounts) {
  struct Case {
    const char* text;
    bool parsed;
    bool consistent;
    CPinPolicy::Fields fields;
  };
  // Consistent means that the four counts fit into the length: 0601010202 sums to 1+1+2+2 = 6 and
  // just fits, while 0402020101 sums to 6 against a length of 4. In 0400000-10 the fourth pair is
  // 0-, so reading stops with only the length set. A text of the wrong length is refused before a
  // pair is read, so the fields stay 0.
  const Case cases[] = {
      {"0400000100", true, true, {4, 0, 0, 1, 0}},
      {"0801010101", true, true, {8, 1, 1, 1, 1}},
      {"0601010202", true, true, {6, 1, 1, 2, 2}},
      {"0402020101", true, false, {4, 2, 2, 1, 1}},
      {"9999999999", true, false, {99, 99, 99, 99, 99}},
      {"0000000000", true, true, {0, 0, 0, 0, 0}},
      // Fields before the bad one keep what they read.
      {"04a0000100", false, false, {4, 0, 0, 0, 0}},
      {"0400000-10", false, false, {4, 0, 0, 0, 0}},
      {"040000010", false, false, {0, 0, 0, 0, 0}},
      {"04000001000", false, false, {0, 0, 0, 0, 0}},
      {"", false, false, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CPinPolicy policy;
    EXPECT_EQ(policy.Parse(c.text), c.parsed) << c.text;
    CPinPolicy::Fields fields;
    EXPECT_EQ(CPinPolicy::ParseAndCheck(c.text, &fields), c.consistent) << c.text;
    // Both ways of parsing must leave the same counts behind, also when ParseAndCheck refuses the
    // text.
    for (const CPinPolicy::Fields& f : {policy.fields(), fields}) {
      EXPECT_EQ(f.minLength, c.fields.minLength) << c.text;
      EXPECT_EQ(f.minLower, c.fields.minLower) << c.text;
      EXPECT_EQ(f.minUpper, c.fields.minUpper) << c.text;
      EXPECT_EQ(f.minDigits, c.fields.minDigits) << c.text;
      EXPECT_EQ(f.minSpecial, c.fields.minSpecial) << c.text;
    }
  }
  // An empty text is false, so it cannot pass for a number. The byte 0xD9 is negative where char
  // is signed and must still be answered false.
  for (const auto& [text, digits] : std::vector<std::pair<const char*, bool>>{
           {"", false}, {"0", true}, {"12", true}, {"1a", false}, {" 1", false}, {"\xD9", false}}) {
    EXPECT_EQ(CPinPolicy::IsAllDigits(text), digits) << text;
  }
}

TEST(PinPolicy, TheRulesBoxSaysThePolicyInItsOwnWords) {
  struct Case {
    const char* policy;
    int kind;
    const char* text;
  };
  // Kind 1 speaks of the PIN, while 2 and 0 both speak of the PUK. A count of zero drops its
  // words, and with all four at zero, as in 0800000000, only the length sentence is left. The
  // texts are compared byte for byte, spaces and line breaks included.
  const Case cases[] = {
      {"0400000100", 1,
       "Girdiğiniz yeni PIN en az 4 karakter uzunluğunda olmalıdır. \nEn az 1 rakam  içermelidir.\n"
       "Türkçe karakter kullanmayınız"},
      {"0801010101", 1,
       "Girdiğiniz yeni PIN en az 8 karakter uzunluğunda olmalıdır. \nEn az 1 büyük harf , 1 küçük harf 1 "
       "rakam "
       "1 özel karakter (harf, rakam ve boşluk dışındaki karakterler) içermelidir.\nTürkçe karakter "
       "kullanmayınız"},
      {"0400000100", 2,
       "Girdiğiniz yeni PUK en az 4 karakter uzunluğunda olmalıdır. \nEn az 1 rakam  içermelidir.\n"
       "Türkçe karakter kullanmayınız"},
      {"0400000100", 0,
       "Girdiğiniz yeni PUK en az 4 karakter uzunluğunda olmalıdır. \nEn az 1 rakam  içermelidir.\n"
       "Türkçe karakter kullanmayınız"},
      {"0800000000", 1, "Girdiğiniz yeni PIN en az 8 karakter uzunluğunda olmalıdır."},
      {"1002000003", 1,
       "Girdiğiniz yeni PIN en az 10 karakter uzunluğunda olmalıdır. \nEn az , 2 küçük harf 3 özel karakter "
       "(harf, rakam ve boşluk dışındaki karakterler) içermelidir.\nTürkçe karakter kullanmayınız"},
  };
  // Only the address of this variable matters: it plays the owner window, which the error box must
  // carry and the rules box must not.
  int owner = 0;
  for (const Case& c : cases) {
    cwtest::CRecordingUi ui;
    EXPECT_EQ(cardwatch::ShowPinRules(&owner, c.policy, c.kind), 0) << c.policy;
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, c.text);
    EXPECT_EQ(ui.boxes[0].title, "Bilgi");
    EXPECT_EQ(ui.boxes[0].style, MB_OK) << "only an OK button and no icon";
    EXPECT_EQ(ui.boxes[0].parent, nullptr);
  }
  for (const char* bad : {"0402020101", "04a0000100", "040000010", ""}) {
    cwtest::CRecordingUi ui;
    EXPECT_EQ(cardwatch::ShowPinRules(&owner, bad, 1), -1) << bad;
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Registry Hatası; Prensipte tutarsızlık belirlendi.");
    EXPECT_EQ(ui.boxes[0].title, "HATA");
    EXPECT_EQ(ui.boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(ui.boxes[0].parent, &owner);
  }
}

// The machine hive's policy values as an administrator leaves them.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the policy is read only from a hive root owns";
  }
  static void Set(const char* name, uint32_t type, const cwtest::Bytes& data) {
    ASSERT_EQ(platform::CRegistry(platform::kSharedPrefix)
                  .SetValue(platform::RegistryRoot::LocalMachine, cardwatch::kPolicyKey, name, type, data),
              platform::kRegistryOk);
  }
  // The closing zero counts towards the size of the value, so 255 characters make the 256 bytes
  // that are still read and 256 characters make the 257 that are not.
  static cwtest::Bytes Text(const std::string& text) {
    cwtest::Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
  }
  static std::string Hive() {
    return platform::CRegistry(platform::kSharedPrefix).HivePath(platform::RegistryRoot::LocalMachine);
  }

  testsupport::TempTree tree_;
};

TEST_F(RegistryTest, AdminBitZeroGrantsRightsAndPrensipIsReadOnlyAfterIt) {
  struct Value {
    const char* name;
    uint32_t type;
    cwtest::Bytes data;
  };
  struct Case {
    const char* what;
    std::vector<Value> values;
    bool administrator;
    std::string policy;
  };
  // Bit 0 decides: 3 has it set, 2 does not. The text 1 is the bytes 0x31 0x00, whose lowest bit
  // is also set, so it grants the rights too.
  const cwtest::Bytes dword3{3, 0, 0, 0}, dword2{2, 0, 0, 0};
  // Whether Prensip is looked at depends on Admin being there, not on its value: with Admin 2 the
  // policy 0600000200 is taken, without Admin the stored 0801010101 is passed over for the
  // default.
  const Case cases[] = {
      {"no key", {}, false, "0400000100"},
      {"Admin 3", {{"Admin", platform::kRegDword, dword3}}, true, "0400000100"},
      {"Admin 2", {{"Admin", platform::kRegDword, dword2}}, false, "0400000100"},
      {"Admin 3 and a policy",
       {{"Admin", platform::kRegDword, dword3}, {"Prensip", platform::kRegSz, Text("0801010101")}},
       true,
       "0801010101"},
      {"a policy without Admin", {{"Prensip", platform::kRegSz, Text("0801010101")}}, false, "0400000100"},
      {"Admin 2 and a policy",
       {{"Admin", platform::kRegDword, dword2}, {"Prensip", platform::kRegSz, Text("0600000200")}},
       false,
       "0600000200"},
      // Any type, read as a number of at most four bytes.
      {"Admin one binary byte", {{"Admin", platform::kRegBinary, {0x01}}}, true, "0400000100"},
      {"Admin the text 1", {{"Admin", platform::kRegSz, Text("1")}}, true, "0400000100"},
      {"Admin five bytes", {{"Admin", platform::kRegBinary, {1, 0, 0, 0, 0}}}, false, "0400000100"},
      {"Admin empty", {{"Admin", platform::kRegBinary, {}}}, false, "0400000100"},
      // A policy text is taken as it is; its checks come later.
      {"a policy of other length",
       {{"Admin", platform::kRegDword, dword3}, {"Prensip", platform::kRegSz, Text("12345")}},
       true,
       "12345"},
      {"a policy of 257 bytes",
       {{"Admin", platform::kRegDword, dword3}, {"Prensip", platform::kRegSz, Text(std::string(256, '1'))}},
       true,
       "0400000100"},
      {"a policy of 256 bytes",
       {{"Admin", platform::kRegDword, dword3}, {"Prensip", platform::kRegSz, Text(std::string(255, '1'))}},
       true,
       std::string(255, '1')},
      {"the key without Admin", {{"Other", platform::kRegDword, dword3}}, false, "0400000100"},
  };
  for (const Case& c : cases) {
    // Each row starts without a hive, or values of the row before would still be found.
    std::remove(Hive().c_str());
    for (const Value& v : c.values) Set(v.name, v.type, v.data);
    const cardwatch::CardWatchSettings settings = cardwatch::ReadRegistry();
    EXPECT_EQ(settings.administrator, c.administrator) << c.what;
    EXPECT_EQ(settings.policy, c.policy) << c.what;
  }
}

TEST_F(RegistryTest, AHiveOthersCouldHaveWrittenIsNotRead) {
  Set("Admin", platform::kRegDword, {1, 0, 0, 0});
  Set("Prensip", platform::kRegSz, Text("0801010101"));
  // Shows that the values can be read as written, so that a later refusal comes from the mode or
  // the owner alone.
  ASSERT_TRUE(cardwatch::ReadRegistry().administrator);
  struct Case {
    mode_t mode;
    uid_t owner;
    bool read;
  };
  // The hive is read as 0644 under root; write access for the group or another owner is enough to
  // have it ignored. Mode 0600 does not help a file of another owner, since that owner could have
  // written it. An ignored hive gives the same defaults as a missing one.
  for (const Case& c : {Case{0644, 0, true}, Case{0664, 0, false}, Case{0666, 0, false},
                        Case{0644, 65534, false}, Case{0600, 65534, false}}) {
    ASSERT_EQ(chmod(Hive().c_str(), c.mode), 0);
    ASSERT_EQ(chown(Hive().c_str(), c.owner, 0), 0);
    const cardwatch::CardWatchSettings settings = cardwatch::ReadRegistry();
    EXPECT_EQ(settings.administrator, c.read) << std::oct << c.mode << " " << std::dec << c.owner;
    EXPECT_EQ(settings.policy, c.read ? "0801010101" : "0400000100");
  }
}

}  // namespace
