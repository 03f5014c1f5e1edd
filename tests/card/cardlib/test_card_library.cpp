// The card-library adapter over the signed test library (card_library_fixture.c)
// and a scripted reader: the table checks (mandatory entries refused,
// optional ones answering CKR_GENERAL_ERROR or the card defaults), bounded
// copies of the ATR list and the card information, the library's APDUs on
// the module's virtual transport and in the trace, a flipped byte refused
// before any of the library's code runs, and the factory's use of the
// libraries ([Card Libraries] of the machine file only, key "1" first,
// LastAtr with the path). The library logs its calls to a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "p11/card/card.h"
#include "p11/card/drivers/card_library.h"
#include "platform/library.h"
#include "tests/card/card_fixture.h"
#include "tests/support/scripted_reader.h"

namespace {

using testsupport::CScriptedReader;

constexpr const char* kAtr = "3B0A56524E4C49422D53494D";
constexpr const char* kDefaultList = "3B0A56524E4C4942------------;";

// The library runs inside the test process, so environment variables reach it directly. They must
// be set before the call that loads or initialises it.
class CardLibraryTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    log_ = tree_.Path("library-calls.txt");
    setenv("VRN_TEST_CARDLIB_LOG", log_.c_str(), 1);
    // Cleared here as well as in TearDown, so that values inherited from the surrounding
    // environment do not change the library's answers.
    for (const char* name : kControls) unsetenv(name);
  }
  void TearDown() override {
    unsetenv("VRN_TEST_CARDLIB_LOG");
    for (const char* name : kControls) unsetenv(name);
    CardTest::TearDown();
  }
  // An empty result proves that no code of the library ran, since even its constructor logs
  // "load".
  std::string Calls() { return testsupport::ReadFile(log_); }
  // A copy of the library with one byte flipped past its signature slot.
  std::string Flipped() {
    std::string bytes = testsupport::ReadFile(VRN_TEST_CARDLIB);
    const std::string path = tree_.Path("flipped.so");
    // Changes a single bit in the middle of the file and keeps its size, so the signature check is
    // what has to notice it.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    testsupport::WriteFile(path, bytes);
    return path;
  }
  // Gives null when the library is refused or its initialisation fails. Tests that need the error
  // code build CCardLibrary themselves.
  std::unique_ptr<CCard> Create(CReader* reader) {
    const std::vector<uint8_t> atr = CScriptedReader::Bytes(kAtr);
    return CCardLibrary::Create(reader, VRN_TEST_CARDLIB, atr.data(), atr.size());
  }

  static constexpr const char* kControls[] = {"VRN_TEST_CARDLIB_OMIT", "VRN_TEST_CARDLIB_ATRLIST",
                                              "VRN_TEST_CARDLIB_OVERLONG", "VRN_TEST_CARDLIB_INFO",
                                              "VRN_TEST_CARDLIB_INIT_RV"};
  std::string log_;
};

TEST_F(CardLibraryTest, AtrListIsFetchedAndTheLibraryLetGo) {
  // The length passed in excludes the NUL, hence the extra byte.
  char list[kCardLibraryAtrListMax + 1];
  size_t length = kCardLibraryAtrListMax;
  ASSERT_EQ(CCardLibrary::GetAtrList(VRN_TEST_CARDLIB, list, &length), CKR_OK);
  EXPECT_EQ(std::string(list), kDefaultList);
  EXPECT_EQ(length, std::strlen(kDefaultList));
  // No Initialize or Finalize: the list is fetched without a card.
  EXPECT_EQ(Calls(), "load\nGetFunctions\nGetAtrList\n");
}

TEST_F(CardLibraryTest, AtrListLengthIsClampedToTheCapacity) {
  setenv("VRN_TEST_CARDLIB_OVERLONG", "1", 1);
  // 64 bytes of capacity, one for the NUL and 16 guard bytes whose 'X' shows any write past the
  // end.
  std::vector<char> list(64 + 1 + 16, 'X');
  size_t length = 64;
  ASSERT_EQ(CCardLibrary::GetAtrList(VRN_TEST_CARDLIB, list.data(), &length), CKR_OK);
  EXPECT_EQ(length, 64u) << "the library claimed 1064 bytes";
  EXPECT_EQ(list[64], '\0');
  EXPECT_EQ(list[65], 'X') << "nothing written past the NUL";
  EXPECT_EQ(std::string(list.data()), std::string(64, '-'));
}

TEST_F(CardLibraryTest, LibrariesThatCannotAnswerGiveNoList) {
  struct Case {
    const char* what;
    const char* path;
    const char* omit;
    const char* trace;
  };
  const std::string flipped = Flipped();
  const Case cases[] = {
      {"flipped byte", flipped.c_str(), nullptr, "CardLibrary - Invalid signature on library"},
      {"unsigned", FAKE_UNSIGNED, nullptr, "CardLibrary - Invalid signature on library"},
      {"no GetFunctions", FAKE_SIGNED, nullptr,
       "CardLibrary - Failed to get function entry 'GetFunctions', in '"},
      {"no entry 1", VRN_TEST_CARDLIB, "1", "CardLibrary - Failed to get function list from '"},
      {"relative path", "libvrntestcardlib.so", nullptr,
       "CardLibrary - Failed to load 'libvrntestcardlib.so'"},
      {"missing file", "/nonexistent/card.so", nullptr,
       "CardLibrary - Failed to load '/nonexistent/card.so'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must be set before the load, because the library reads it in GetFunctions.
    if (c.omit != nullptr) setenv("VRN_TEST_CARDLIB_OMIT", c.omit, 1);
    char list[kCardLibraryAtrListMax + 1];
    size_t length = kCardLibraryAtrListMax;
    EXPECT_EQ(CCardLibrary::GetAtrList(c.path, list, &length), CKR_DEVICE_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(Traced(c.trace)) << TraceText();
    // Removed again so that the next case gets a complete table.
    unsetenv("VRN_TEST_CARDLIB_OMIT");
  }
  // Only the library whose table lacked entry 1 ever ran.
  EXPECT_EQ(Calls(), "load\nGetFunctions\n");
}

TEST_F(CardLibraryTest, FlippedByteIsRefusedBeforeAnyCodeRuns) {
  CScriptedReader reader(0, kAtr);
  const std::string flipped = Flipped();
  const std::vector<uint8_t> atr = CScriptedReader::Bytes(kAtr);
  EXPECT_EQ(CCardLibrary::Create(&reader, flipped.c_str(), atr.data(), atr.size()), nullptr);
  EXPECT_TRUE(Traced("CardLibrary - Invalid signature on library"));
  EXPECT_EQ(Calls(), "") << "not even the library's constructor";
  // The card was not contacted either.
  EXPECT_TRUE(reader.sent().empty());
}

TEST_F(CardLibraryTest, EachMandatoryEntryIsRequired) {
  // Entry 1 is not among them: it only serves GetAtrList, and creating a card does not need it.
  for (int entry = 2; entry <= 11; ++entry) {
    SCOPED_TRACE(entry);
    setenv("VRN_TEST_CARDLIB_OMIT", std::to_string(entry).c_str(), 1);
    // Emptied each round, so Calls() holds only what this entry's attempt logged.
    testsupport::WriteFile(log_, "");
    CScriptedReader reader(0, kAtr);
    EXPECT_EQ(Create(&reader), nullptr);
    EXPECT_TRUE(Traced("CardLibrary - Failed to get mandatory function entries from '" +
                       std::string(VRN_TEST_CARDLIB)));
    EXPECT_TRUE(Traced("CardLibrary - Failed to initialize card object"));
    // Entry 2 never ran; entry 3 still does when the adapter goes (with the
    // handle entry 2 never set).
    const std::string calls = Calls();
    EXPECT_EQ(calls.find("Initialize"), std::string::npos);
    // Compares two truths: for entry 7 "Finalize null" must be in the log, for entry 3 it must
    // not, because the table then has no such function to call.
    EXPECT_EQ(calls.find("Finalize null") != std::string::npos, entry != 3) << calls;
  }
}

TEST_F(CardLibraryTest, MissingOptionalEntriesAnswerGeneralErrorOrTheCardDefaults) {
  // Select and the two mechanism entries.
  setenv("VRN_TEST_CARDLIB_OMIT", "14,15,16", 1);
  CScriptedReader reader(0, kAtr);
  std::unique_ptr<CCard> card = Create(&reader);
  ASSERT_NE(card, nullptr) << TraceText();
  uint8_t path[] = {0x3F, 0x00};
  // The answer comes from the adapter alone; the last check of the test shows that nothing reached
  // the reader.
  EXPECT_EQ(card->Select(CardPath(path, sizeof path)), static_cast<CK_RV>(CKR_GENERAL_ERROR));
  uint8_t bytes[8] = {};
  DataBlob blob{sizeof bytes, bytes};
  EXPECT_EQ(card->SeedRandom(blob), static_cast<CK_RV>(CKR_GENERAL_ERROR));
  EXPECT_EQ(card->GenerateRandom(blob), static_cast<CK_RV>(CKR_GENERAL_ERROR));
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(card->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  // The library's own answer never has CKF_ENCRYPT, so the flag shows which side replied.
  EXPECT_NE(info.flags & CKF_ENCRYPT, 0u) << "the card default";
  EXPECT_TRUE(reader.sent().empty());
}

TEST_F(CardLibraryTest, OptionalEntriesThatExistAreCalled) {
  CScriptedReader reader(0, kAtr);
  std::unique_ptr<CCard> card = Create(&reader);
  ASSERT_NE(card, nullptr);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(card->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  // The exact flags of the library's GetMechanismInfo, without the CKF_ENCRYPT of the card
  // default.
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_HW | CKF_SIGN | CKF_DECRYPT));
  CK_MECHANISM_TYPE list[4];
  CK_ULONG count = 4;
  ASSERT_EQ(card->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_NE(Calls().find("GetMechanismList"), std::string::npos);
}

TEST_F(CardLibraryTest, CardInformationIsCopiedWithinItsFields) {
  struct Case {
    const char* info;
    uint8_t major, minor;
    std::string manufacturer, model;
  };
  const std::string full(32, 'M');
  // The first manufacturer fills its 32 bytes exactly, which leaves no NUL in the library's field,
  // so the adapter has to end the string itself. The second is longer and is cut to 32, its
  // 19-letter model to 16. The last has an empty model.
  const Case cases[] = {
      {"2,10,MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM,Model", 2, 10, full, "Model"},
      {"3,41,MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM,ABCDEFGHIJKLMNOPQRS", 3, 41, full, "ABCDEFGHIJKLMNOP"},
      {"1,0,Maker,", 1, 0, "Maker", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    setenv("VRN_TEST_CARDLIB_INFO", c.info, 1);
    CScriptedReader reader(0, kAtr);
    std::unique_ptr<CCard> card = Create(&reader);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->type(), static_cast<uint32_t>(kCardTypeLibrary));
    EXPECT_EQ(card->versionMajor(), c.major);
    EXPECT_EQ(card->versionMinor(), c.minor);
    EXPECT_EQ(std::string(card->manufacturer()), c.manufacturer);
    EXPECT_EQ(std::string(card->model()), c.model);
  }
}

TEST_F(CardLibraryTest, FailingInitializeIsReturnedAndStillFinalized) {
  setenv("VRN_TEST_CARDLIB_INIT_RV", "48", 1);  // CKR_DEVICE_ERROR
  CScriptedReader reader(1, kAtr);
  const std::vector<uint8_t> atr = CScriptedReader::Bytes(kAtr);
  // Opened by hand because the constructor takes a descriptor, and Create would give only null
  // instead of the error code.
  const int fd = platform::LibraryOpenFile(VRN_TEST_CARDLIB);
  ASSERT_GE(fd, 0);
  {
    // The inner block destroys the card before the log is read, so the Finalize line is already
    // there.
    CCardLibrary card(&reader, VRN_TEST_CARDLIB, fd);
    EXPECT_EQ(card.Initialize(atr.data(), atr.size()), static_cast<CK_RV>(CKR_DEVICE_ERROR));
    EXPECT_TRUE(Traced(std::string("CardLibrary - Failed to initialize library '") + VRN_TEST_CARDLIB + "'"));
    // A failed Initialize does not unload the library; the destructor still needs it for Finalize.
    EXPECT_TRUE(card.loaded());
  }
  // 12 is the ATR's length in bytes, and protocol 1 comes from the reader built above. The handle
  // is null because the library returned before setting it.
  EXPECT_EQ(Calls(), "load\nGetFunctions\nInitialize atr=12 protocol=1 max=255\nFinalize null\n");
}

// A transport that counts: the library's commands reach the adapter's
// virtual Transmit.
class CountingCard : public CCardLibrary {
 public:
  using CCardLibrary::CCardLibrary;
  // Counts and then forwards, so the scripted reader still sees each command.
  CK_RV Transmit(const DataBlob& command, DataBlob& response, uint32_t timeout) override {
    ++transmits;
    return CCardLibrary::Transmit(command, response, timeout);
  }
  int transmits = 0;
};

TEST_F(CardLibraryTest, LibraryCommandsGoThroughTheVirtualTransportAndTheTrace) {
  CScriptedReader reader(0, kAtr);
  // SELECT by path answers 61xx; the FCI comes with GET RESPONSE.
  reader.Answer("610A");
  reader.Answer(
      "6F08800200108302440190"
      "00");
  const std::vector<uint8_t> atr = CScriptedReader::Bytes(kAtr);
  CountingCard card(&reader, VRN_TEST_CARDLIB, platform::LibraryOpenFile(VRN_TEST_CARDLIB));
  ASSERT_EQ(card.Initialize(atr.data(), atr.size()), CKR_OK);
  uint8_t path[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
  ASSERT_EQ(card.Select(CardPath(path, sizeof path)), CKR_OK);
  // SELECT and GET RESPONSE each pass through here, because the library fetches the 61xx data
  // itself.
  EXPECT_EQ(card.transmits, 2);
  ASSERT_EQ(reader.sent().size(), 2u);
  // The leading 3F00 is gone, and no Le follows the data because the reader runs T=0.
  EXPECT_EQ(reader.sent()[0],
            "00A40800045015440"
            "1");
  EXPECT_EQ(reader.sent()[1], "00C000000A");
  EXPECT_TRUE(Traced("   00 a4 08 00 04 50154401")) << TraceText();
  EXPECT_TRUE(Traced("   00 c0 00 00 0a"));
  // The serial number reads through the library's Read: 3F00/0002.
  reader.ClearSent();
  // The FCI gives a size of 8, so the library reads the file with one READ BINARY of 8 bytes.
  reader.Answer("610A");
  reader.Answer(
      "6F08800200088302000290"
      "00");
  reader.Answer("00001234044100009000");
  char serial[16] = {};
  size_t length = 15;
  ASSERT_EQ(card.GetSerialNumber(serial, &length), CKR_OK);
  // 0441 is 1089, written as the five digits 01089; 00001234 is 4660, written as the ten digits
  // 0000004660.
  EXPECT_EQ(std::string(serial, length), "010890000004660");
  EXPECT_EQ(reader.sent().back(), "00B0000008");
}

// The factory: libraries come before every built-in driver, key "1" first;
// only the machine file names them; LastAtr gets ":" and the path.
class CardLibraryFactoryTest : public CardLibraryTest {
 protected:
  // Holds copies of the values, because the card is gone when Identify returns.
  struct Identified {
    bool made = false;
    uint32_t type = 0;
    std::string model;
  };
  // The card goes before its reader.
  Identified Identify(const char* atr = kAtr) {
    CScriptedReader reader(0, atr);
    std::unique_ptr<CCard> card = CCard::Identify(&reader);
    Identified out;
    if (card != nullptr) out = {true, card->type(), card->model()};
    return out;
  }
  // Gives an empty string when the user file has no such key.
  std::string AtrRecord(const char* key) {
    char value[512] = {};
    ReadUserKey(value, sizeof value, key);
    return value;
  }
  void ReadUserKey(char* value, size_t size, const char* key) {
    const std::string text = testsupport::ReadFile(tree_.Path("home/.config/vrn/vrn.ini"));
    const std::string prefix = std::string(key) + "=";
    // The newline in front ties the match to the start of a line, so a key that merely ends in the
    // same name does not match. The first line of the file is never matched.
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return;
    at += 1 + prefix.size();
    const size_t end = text.find('\n', at);
    // If no newline follows, end is npos and substr stops at the end of the text.
    std::snprintf(value, size, "%s", text.substr(at, end - at).c_str());
  }
};

TEST_F(CardLibraryFactoryTest, LibraryRecognisesItsCardAndIsRecorded) {
  // The section header is needed because Machine puts its own [PCSC] lines first.
  Machine(std::string("[Card Libraries]\n1=") + VRN_TEST_CARDLIB + "\n");
  const Identified card = Identify();
  ASSERT_TRUE(card.made);
  EXPECT_EQ(card.type, static_cast<uint32_t>(kCardTypeLibrary));
  EXPECT_EQ(card.model, "Library card");
  EXPECT_EQ(AtrRecord("LastAtr"), std::string(kAtr) + ":" + VRN_TEST_CARDLIB);
  // The library reports major 1 and minor 20, which the record shows as 1.2.0.
  EXPECT_EQ(AtrRecord("LastCard"), "Library card 1.2.0");
}

TEST_F(CardLibraryFactoryTest, UserFileLibrariesAreNeverLoaded) {
  User(std::string("[Card Libraries]\n1=") + VRN_TEST_CARDLIB + "\n");
  const Identified card = Identify();
  ASSERT_TRUE(card.made);
  EXPECT_EQ(card.type, static_cast<uint32_t>(kCardTypePlain));
  // The library was not even loaded to ask for its ATR list.
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(AtrRecord("LastUnknownAtr"), kAtr);
}

TEST_F(CardLibraryFactoryTest, FlippedLibraryFallsBackToThePlainCard) {
  Machine("[Card Libraries]\n1=" + Flipped() + "\n");
  // A refused library does not fail the identification; the card is still made, as a plain one.
  const Identified card = Identify();
  ASSERT_TRUE(card.made);
  EXPECT_EQ(card.type, static_cast<uint32_t>(kCardTypePlain));
  EXPECT_TRUE(Traced("CardLibrary - Invalid signature on library"));
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(AtrRecord("LastUnknownAtr"), kAtr);
}

TEST_F(CardLibraryFactoryTest, KeyOneWinsAndLibrariesComeBeforeBuiltInDrivers) {
  // Both libraries claim the SetCOS card; "1" answers with its own model.
  const std::string setcos = "3B9F96801FC00068104405014649534531C80100008F";
  setenv("VRN_TEST_CARDLIB_ATRLIST", "3B9F96801FC0;", 1);
  const std::string copy = tree_.Path("second.so");
  // An exact copy keeps its valid signature, which gives two acceptable libraries under different
  // paths.
  testsupport::WriteFile(copy, testsupport::ReadFile(VRN_TEST_CARDLIB));
  // Key 2 stands first in the file, so the result shows that the key's number decides and not the
  // order of the lines.
  Machine("[Card Libraries]\n2=" + copy + "\n1=" + VRN_TEST_CARDLIB + "\n");
  const Identified card = Identify(setcos.c_str());
  ASSERT_TRUE(card.made);
  EXPECT_EQ(card.type, static_cast<uint32_t>(kCardTypeLibrary));
  // Both libraries report the same model, so the recorded path tells which one answered.
  EXPECT_EQ(AtrRecord("LastAtr"), setcos + ":" + VRN_TEST_CARDLIB);
}

TEST_F(CardLibraryFactoryTest, PathTooLongForTheRecordLeavesTheAtrAlone) {
  // 24 + 1 + path > 128 characters: only the ATR text.
  const std::string folder = tree_.Path(std::string(100, 'd'));
  // The folder name alone has 100 characters, which with the 24 of the ATR and the colon makes 125
  // before the rest of the path.
  const std::string copy = folder + "/libcard.so";
  testsupport::WriteFile(copy, testsupport::ReadFile(VRN_TEST_CARDLIB));
  ASSERT_GT(std::strlen(kAtr) + 1 + copy.size(), 128u);
  Machine("[Card Libraries]\n1=" + copy + "\n");
  const Identified card = Identify();
  ASSERT_TRUE(card.made);
  // The length affects only the record: the library is still loaded and drives the card.
  EXPECT_EQ(card.type, static_cast<uint32_t>(kCardTypeLibrary));
  EXPECT_EQ(AtrRecord("LastAtr"), kAtr);
}

}  // namespace
