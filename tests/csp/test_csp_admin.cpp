// The provider's registration commands over the suite's registry, read back
// by a reader of the registry file of our own (tests/fixtures/registry), and
// the cards of our module's card list.
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/registry_helpers.h"
#include "common/capi/helper_csp.h"
#include "common/capi/provider_library.h"
#include "csp/csp_admin.h"
#include "tests/common/crypto_oracle.h"
#include "tests/csp/csp_fixture.h"

namespace {

using csptest::Bytes;

constexpr platform::RegistryRoot kMachine = platform::RegistryRoot::LocalMachine;

class CspAdminTest : public csptest::CspFixture {
 protected:
  // The suite's own module is linked into the tree because the cards to register are read from its
  // list.
  void SetUp() override { Prepare("", VRN_P11_MODULE); }

  // The hive as the reader prints it: "[key]" lines and "name\ttype\thex".
  std::string Hive() {
    const std::string hive = platform::CRegistry(Brand().prefix).HivePath(kMachine);
    return oracle::Run(
        {"/usr/bin/python3", std::string(VRN_SOURCE_DIR) + "/tests/fixtures/registry/read_hive.py", hive});
  }

  // The values of one key in the reader's output, "" when the key is absent.
  std::string Values(const std::string& hive, const std::string& key) {
    // The closing bracket and line end make the whole key match, so a subkey or a longer name is
    // not taken for it.
    const std::string head = "[HKEY_LOCAL_MACHINE\\" + key + "]\n";
    const size_t at = hive.find(head);
    if (at == std::string::npos) return "";
    const size_t begin = at + head.size();
    const size_t end = hive.find("\n[", begin);
    // The last value keeps its line end, so searches for "...\n" find it like the others.
    return hive.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
  }

  // Also fills provider_, so a test has to call this before it compares a card's provider name.
  std::string ProviderKey() {
    char name[64] = {};
    HelperCspGetProviderName(name, sizeof name);
    provider_ = name;
    return std::string(capi::kProviderKeyPath) + "\\" + name;
  }

  // Strings are stored with their terminating zero, hence the extra byte: "ab" is expected as
  // 616200.
  static std::string Hex(const std::string& text) { return oracle::Hex(text.c_str(), text.size() + 1); }

  std::string provider_;
};

// Two characters make a byte, and the mask has f where a digit must match and 0 where a wildcard
// stands: "F-" gives f0 with mask f0. Both '-' and '.' are wildcards. A lone last digit becomes
// the high half of a byte compared in full, so "3B1" gives 3b10 with mask ffff. Output stops at 64
// bytes: 130 digits yield 128.
TEST(CspAtrPatterns, HexPairsWildcardsALoneDigitAndTheCap) {
  struct Case {
    std::string pattern;
    std::string atr;
    std::string mask;
  };
  const Case cases[] = {
      {"3B1F11806A80--4649", "3b1f11806a80004649", "ffffffffffff00ffff"},
      {"F-", "f0", "f0"},
      {"-F", "0f", "0f"},
      {"3B1", "3b10", "ffff"},
      {"3b..", "3b00", "ff00"},
      {"", "", ""},
      {std::string(130, 'A'), std::string(128, 'a'), std::string(128, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<uint8_t> atr, mask;
    CspAtrPattern(c.pattern, &atr, &mask);
    EXPECT_EQ(oracle::Hex(atr.data(), atr.size()), c.atr);
    EXPECT_EQ(oracle::Hex(mask.data(), mask.size()), c.mask);
  }
}

TEST_F(CspAdminTest, InstallWritesTheProviderEntryOnlyWithASignature) {
  const std::string key = ProviderKey();
  // 273 digits: the last is not read.
  std::string digits;
  for (int i = 0; i < 136; ++i) digits += "a5";
  digits += "7";
  // The quotes keep a path with a blank in one piece; the provider's file name is then added to
  // the folder.
  EXPECT_EQ(CspAdmin(("-install -path \"/opt/vrn suite\" -signature " + digits).c_str()), 0);
  const std::string values = Values(Hive(), key);
  EXPECT_NE(values.find("Signature\t3\t" + digits.substr(0, 272) + "\n"), std::string::npos) << values;
  EXPECT_NE(values.find("Image Path\t1\t" + Hex("/opt/vrn suite/vrncsp.so") + "\n"), std::string::npos)
      << values;
  // The number 1 as four bytes, lowest first.
  EXPECT_NE(values.find("Type\t4\t01000000\n"), std::string::npos) << values;

  // Without a signature: no entry and -1, the cards all the same.
  ASSERT_EQ(platform::CRegistry(Brand().prefix).DeleteTree(kMachine, key), platform::kRegistryOk);
  EXPECT_EQ(CspAdmin("-install -path /opt/vrn -addcardsregistry"), -1);
  const std::string hive = Hive();
  EXPECT_EQ(Values(hive, key), "");
  // The trailing backslash asks for a card below the key, not just for the key itself.
  EXPECT_NE(hive.find("[HKEY_LOCAL_MACHINE\\" + std::string(kCspSmartCardsKeyPath) + "\\"), std::string::npos)
      << hive;
  EXPECT_EQ(CspAdmin("-test"), 0);
  EXPECT_EQ(CspAdmin(""), 0);
}

TEST_F(CspAdminTest, CardsComeFromTheModulesListAndUninstallRemovesOnlyTheSuitesEntries) {
  const std::string key = ProviderKey();
  EXPECT_EQ(CspAdmin("-install -path /opt/vrn -signature 0102"), 0);
  EXPECT_EQ(CspAdmin("-addcardsregistry"), 1);
  // Every non-empty pattern of the module's list has its key.
  CK_ULONG length = 0;
  // The first call, without a buffer, only asks for the length; the second fills the text and sets
  // the length it is cut to.
  ASSERT_EQ(WrapperListCards(CK_TRUE, nullptr, &length), CKR_OK);
  std::string list(length, '\0');
  ASSERT_EQ(WrapperListCards(CK_TRUE, list.data(), &length), CKR_OK);
  list.resize(length);
  size_t patterns = 0;
  // Families are separated by ':' and their patterns follow the semicolons. A semicolon counts
  // only if something other than another semicolon comes next: "A;3B1;;3B2" holds two patterns,
  // and one at the end adds none.
  for (size_t family = 0; family < list.size();) {
    size_t end = list.find(':', family);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(family, end - family);
    family = end + 1;
    for (size_t at = entry.find(';'); at != std::string::npos && at + 1 < entry.size();
         at = entry.find(';', at + 1)) {
      if (entry[at + 1] != ';') ++patterns;
    }
  }
  // With an empty list, zero keys would match zero patterns and the count below would pass without
  // testing anything.
  ASSERT_GT(patterns, 0u) << list;
  std::vector<std::string> cards;
  platform::CRegistry registry(Brand().prefix);
  ASSERT_EQ(registry.EnumSubkeys(kMachine, kCspSmartCardsKeyPath, &cards), platform::kRegistryOk);
  // Equal counts also show that no two patterns ended up under the same key name.
  EXPECT_EQ(cards.size(), patterns) << list;
  const std::string hive = Hive();
  const std::string start = std::string(BrandGetProductName(nullptr)) + " - ";
  for (const std::string& card : cards) {
    SCOPED_TRACE(card);
    EXPECT_EQ(card.rfind(start, 0), 0u);
    const std::string values = Values(hive, std::string(kCspSmartCardsKeyPath) + "\\" + card);
    EXPECT_NE(values.find("Crypto Provider\t1\t" + Hex(provider_) + "\n"), std::string::npos) << values;
    EXPECT_NE(values.find("ATR\t3\t"), std::string::npos) << values;
    EXPECT_NE(values.find("ATRMask\t3\t"), std::string::npos) << values;
  }

  // A foreign provider with its card, and a second entry of the suite's
  // main library in capitals.
  const std::string foreign = std::string(capi::kProviderKeyPath) + "\\Other CSP";
  const std::string second = std::string(capi::kProviderKeyPath) + "\\Second CSP";
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, foreign.c_str(), "Image Path", "/usr/lib/other.so"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, second.c_str(), "Image Path", "/opt/x/VRN.SO"), 0);
  const std::string foreignCard = std::string(kCspSmartCardsKeyPath) + "\\Other Card";
  const std::string secondCard = std::string(kCspSmartCardsKeyPath) + "\\Second Card";
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, foreignCard.c_str(), "Crypto Provider", "Other CSP"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, secondCard.c_str(), "Crypto Provider", "Second CSP"), 0);

  // The first option decides: this uninstalls only.
  EXPECT_EQ(CspAdmin("-uninstall -addcardsregistry"), 0);
  cards.clear();
  ASSERT_EQ(registry.EnumSubkeys(kMachine, kCspSmartCardsKeyPath, &cards), platform::kRegistryOk);
  EXPECT_EQ(cards, std::vector<std::string>{"Other Card"});
  std::vector<std::string> providers;
  ASSERT_EQ(registry.EnumSubkeys(kMachine, capi::kProviderKeyPath, &providers), platform::kRegistryOk);
  EXPECT_EQ(providers, std::vector<std::string>{"Other CSP"});

  // Removing cards answers 1 even when only a foreign card is left, and a repeated uninstall still
  // answers 0.
  EXPECT_EQ(CspAdmin("-removecardsregistry"), 1);
  EXPECT_EQ(CspAdmin("-uninstall"), 0);
}

// The whole name after the last slash has to match, in any case: "VrnCsp.SO" does, "vrncsp.so.1"
// does not. A bare "vrncsp.so" without a folder is not taken as the suite's, so uninstalling would
// leave such an entry alone.
TEST(CspImagePaths, OnlyTheSuitesFilesBehindASlashAreTheSuites) {
  EXPECT_TRUE(CspIsSuiteImagePath("/opt/vrn/vrncsp.so"));
  EXPECT_TRUE(CspIsSuiteImagePath("/opt/vrn/VrnCsp.SO"));
  EXPECT_TRUE(CspIsSuiteImagePath("/opt/vrn/vrn.so"));
  EXPECT_FALSE(CspIsSuiteImagePath("vrncsp.so"));
  EXPECT_FALSE(CspIsSuiteImagePath("/opt/vrn/vrncsp.so.1"));
  EXPECT_FALSE(CspIsSuiteImagePath("/opt/vrn/other.so"));
  EXPECT_FALSE(CspIsSuiteImagePath(""));
}

}  // namespace
