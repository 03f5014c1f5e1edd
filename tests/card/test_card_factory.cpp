// The card factory over a scripted reader: [ATR] entries of the user and the
// machine file and their precedence, the pattern walk, what is recorded
// under [Atr] (read back with Python's configparser), and the card list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "p11/card/card.h"
#include "p11/card/card_drivers.h"
#include "tests/card/card_fixture.h"
#include "tests/support/scripted_reader.h"

namespace {

using testsupport::CScriptedReader;

constexpr const char* kSetCos44Atr = "3B9F96801FC00068104405014649534531C80100008F";
constexpr const char* kCryptoflexAtr = "3B951840FF6201010105";

// Drivers for the tests: a model name each, and a count of live objects.
int gLive = 0;
bool gFailInitialize = false;

class TestCard : public CCard {
 public:
  TestCard(CReader* reader, const char* model) : CCard(reader) {
    model_ = model;
    osMajor_ = 4;
    osMinor_ = 41;
    ++gLive;
  }
  ~TestCard() override { --gLive; }
  CK_RV Initialize(const uint8_t*, size_t) override { return gFailInitialize ? CKR_DEVICE_ERROR : CKR_OK; }
};

template <const char* kModel>
std::unique_ptr<CCard> Make(CReader* reader, const uint8_t*, size_t) {
  return std::make_unique<TestCard>(reader, kModel);
}

constexpr char kEgate[] = "eGate";
constexpr char kCryptoflex[] = "Cryptoflex";
constexpr char kSetCos44[] = "SetCOS 4.4";
constexpr char kSetCos[] = "SetCOS";
constexpr char kPattern[] = "Pattern";

std::unique_ptr<CCard> Decline(CReader*, const uint8_t*, size_t) { return nullptr; }

constexpr CardConfigName kNames[] = {
    {"Setec SetCOS 44", Make<kSetCos44>},
    {"Setec SetCOS", Make<kSetCos>},
    {"Cryptoflex", Make<kCryptoflex>},
    {"Egate", Make<kEgate>},
};

class FactoryTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    CardFactorySetTestConfigNames(kNames);
    CardFactorySetTestDriver(nullptr, nullptr);
    gFailInitialize = false;
  }
  void TearDown() override {
    CardFactorySetTestConfigNames({});
    CardFactorySetTestDriver(nullptr, nullptr);
    CardTest::TearDown();
  }

  std::string Identify(const char* atr) {
    CScriptedReader reader(1, atr);
    std::unique_ptr<CCard> card = CCard::Identify(&reader);
    if (card == nullptr) return "none";
    // Only the test drivers count themselves.
    const bool counted = dynamic_cast<TestCard*>(card.get()) != nullptr;
    EXPECT_EQ(gLive, counted ? 1 : 0) << "replaced drivers are destroyed";
    return card->model();
  }

  // [Atr] of the user file as configparser reads it (one section whatever
  // its case, as the module reads it).
  std::string AtrKey(const std::string& key) {
    const std::string command =
        "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser("
        "interpolation=None); c.read(sys.argv[1]); s=[n for n in c.sections() if n.lower()=='atr']; "
        "print(c.get(s[0], sys.argv[2], fallback='<missing>') if s else '<missing>')\" " +
        tree_.Path("home/.config/vrn/vrn.ini") + " " + key;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no python>";
    char line[512] = {};
    std::string out = fgets(line, sizeof line, pipe) != nullptr ? line : "";
    pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(FactoryTest, UnknownCardIsPlainAndRecordedAsUnknown) {
  EXPECT_EQ(Identify("3B0102"), "<Unknown>");
  EXPECT_TRUE(Traced("Card - ATR: 3B0102 (3)")) << TraceText();
  EXPECT_TRUE(Traced("Card - Last: ''"));
  EXPECT_EQ(AtrKey("LastCard"), "");
  EXPECT_EQ(AtrKey("LastUnknownAtr"), "3B0102");
  EXPECT_EQ(AtrKey("LastAtr"), "<missing>");
}

TEST_F(FactoryTest, MachineEntryAfterUserEntryWins) {
  User("[ATR]\nEgate=3B951840FF620-0-0-0-\n");
  Machine("[ATR]\nCryptoflex card=3B951840FF620-0-010-\n");
  EXPECT_EQ(Identify(kCryptoflexAtr), "Cryptoflex");
  EXPECT_EQ(AtrKey("LastCard"), "Cryptoflex 4.4.1");
  EXPECT_EQ(AtrKey("LastAtr"), kCryptoflexAtr);
  EXPECT_EQ(AtrKey("LastUnknownAtr"), "<missing>") << "the other key keeps its old value";
}

TEST_F(FactoryTest, EntriesMatchByPrefixOfNameAndValue) {
  struct Case {
    const char* user;
    const char* machine;
    const char* atr;
    const char* model;
  } cases[] = {
      // The exact ATR under a longer name picks the 4.4 driver.
      {"[ATR]\nSetec SetCOS 44 office=3B9F96801FC00068104405014649534531C80100008F\n", "", kSetCos44Atr,
       "SetCOS 4.4"},
      // A name prefix is compared without regard to case.
      {"[atr]\nsetec setcos=3B9F96\n", "", kSetCos44Atr, "SetCOS"},
      // A value shorter than the ATR matches its beginning.
      {"[ATR]\nEgate x=3B95\n", "", kCryptoflexAtr, "eGate"},
      // An entry naming no driver leaves the earlier one in place.
      {"[ATR]\nEgate=3B95\n", "[ATR]\nMy own card=3B95\n", kCryptoflexAtr, "eGate"},
      // A non-matching value builds nothing: the patterns decide, and the
      // eGate pattern covers the Cryptoflex ATRs.
      {"[ATR]\nEgate=3B96\n", "", kCryptoflexAtr, "Axalto eGate"},
      // Within one file the later entry wins.
      {"[ATR]\nEgate=3B95\nCryptoflex=3B95\n", "", kCryptoflexAtr, "Cryptoflex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    User(c.user);
    Machine(c.machine);
    EXPECT_EQ(Identify(c.atr), c.model);
  }
}

TEST_F(FactoryTest, ConfiguredDriverFailingInitializeIsDropped) {
  User("[ATR]\nEgate=3B95\n");
  gFailInitialize = true;
  // Then the patterns: the built-in eGate driver.
  EXPECT_EQ(Identify(kCryptoflexAtr), "Axalto eGate");
  EXPECT_TRUE(Traced("Card - Initialize card failed (from config)"));
  EXPECT_EQ(gLive, 0);
}

TEST_F(FactoryTest, PatternsComeAfterEntriesAndADecliningDriverIsPassed) {
  CardFactorySetTestDriver("3B9F9-801FC-0068----050-4649534531C80-------;", Make<kPattern>);
  EXPECT_EQ(Identify(kSetCos44Atr), "Pattern");
  EXPECT_EQ(AtrKey("LastCard"), "Pattern 4.4.1");
  EXPECT_EQ(AtrKey("LastAtr"), kSetCos44Atr);

  User("[ATR]\nSetec SetCOS 44=3B9F\n");
  EXPECT_EQ(Identify(kSetCos44Atr), "SetCOS 4.4") << "the configuration comes first";

  // Version 6.4 is no SetCOS generation: the built-in SetCOS driver
  // declines it too, and the card stays a plain one.
  const char* sixFour = "3B9F96801FC00068106405014649534531C8010000AF";
  User("");
  CardFactorySetTestDriver("3B9F9-801FC-0068----050-4649534531C80-------", Decline);
  EXPECT_EQ(Identify(sixFour), "<Unknown>");
  // A driver that declines is passed and the next pattern's driver is built.
  EXPECT_EQ(Identify(kSetCos44Atr), "SetCOS");

  // Short pieces never match.
  CardFactorySetTestDriver("3B9F;", Make<kPattern>);
  EXPECT_EQ(Identify(sixFour), "<Unknown>");
}

TEST_F(FactoryTest, CardThatCannotBeOpenedGivesNoObject) {
  CScriptedReader reader(1, CScriptedReader::kAtr);
  reader.Remove();
  EXPECT_EQ(CCard::Identify(&reader), nullptr);
  EXPECT_TRUE(Traced("Card - Failed to open card"));
}

TEST(ListCards, FlaggedAndPlainTextWithSizeQuery) {
  CK_ULONG length = 0;
  ASSERT_EQ(CCard::ListCards(nullptr, &length, true), CKR_OK);
  std::string text(length, '\0');
  CK_ULONG size = length;
  ASSERT_EQ(CCard::ListCards(text.data(), &size, true), CKR_OK);
  EXPECT_LT(size, length) << "the size query over-estimates";
  text.resize(size);
  EXPECT_EQ(text.rfind("SetCOS;3B1F11806A80--464953455394--F-07----;", 0), 0u) << text;
  EXPECT_NE(text.find("3B9F9-801FC-0068----050-4649534531C80-------;:CardOS;3BF2-800--C1--31FE5-C80---:"),
            std::string::npos);
  EXPECT_NE(text.find(":Prisma EP;3B670000A52040101F----:TBC80;"), std::string::npos);
  EXPECT_NE(text.find(":CosmopolIC;806952D904000000000106829000;"), std::string::npos);
  EXPECT_EQ(text.back(), ':');

  length = 0;
  ASSERT_EQ(CCard::ListCards(nullptr, &length, false), CKR_OK);
  std::string plain(length, '\0');
  size = length;
  ASSERT_EQ(CCard::ListCards(plain.data(), &size, false), CKR_OK);
  plain.resize(size);
  EXPECT_EQ(plain.rfind("3B1F11806A80--464953455394--F-07----;", 0), 0u);
  EXPECT_NE(plain.find("C80-------;;3BF2-800--C1--31FE5-C80---;3B670000"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("SetCOS"), std::string::npos);
}

TEST(ListCards, SmallBufferWritesNothingPastIt) {
  std::vector<char> guard(16, '#');
  CK_ULONG length = 5;
  EXPECT_EQ(CCard::ListCards(guard.data(), &length, true), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(guard[0], '\0');
  for (size_t i = 5; i < guard.size(); ++i) EXPECT_EQ(guard[i], '#') << i;
  EXPECT_EQ(length, 0u) << "the count reached, not the size needed";
  length = 10;
  EXPECT_EQ(CCard::ListCards(guard.data(), &length, true), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(guard.data(), "SetCOS;");
}

TEST(ListCards, ModuleAnswersBeforeInitialize) {
  void* module = dlopen(VRN_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using ListFn = CK_RV (*)(CK_BBOOL, char*, CK_ULONG_PTR);
  auto list = reinterpret_cast<ListFn>(dlsym(module, "C_ListCards"));
  ASSERT_NE(list, nullptr);
  CK_ULONG length = 0;
  ASSERT_EQ(list(CK_TRUE, nullptr, &length), CKR_OK);
  std::string text(length, '\0');
  ASSERT_EQ(list(CK_TRUE, text.data(), &length), CKR_OK);
  EXPECT_EQ(std::string(text.c_str()).rfind("SetCOS;3B1F11806A80", 0), 0u);
  dlclose(module);
}

}  // namespace
