// The CT-API reader over the test CT-API library: the configured terminal
// list, loading, the terminal's identity and keypad, the card's ATR and the
// PIN-entry commands byte by byte (the library logs every command).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p11/card/card_settings.h"
#include "p11/card/reader_ctapi.h"
#include "tests/card/card_fixture.h"

namespace {

// 22 bytes in hex. The reader returns them with two status bytes behind, so callers need room for
// 24.
constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";
const std::string kLibrary = VRN_CTAPI_SIM;
// A terminal's name is its number, its port and the library path, joined by commas.
const std::string kTerminal = "1,1," + kLibrary;

class ReaderCtapiTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    // The list copy is static and outlives a test, so it is dropped here and again in TearDown;
    // otherwise terminals of another test would answer.
    CReaderCTAPI::ForgetListForTest();
    logPath_ = tree_.Path("ctapi.log");
    keypadPath_ = tree_.Path("keypad");
    setenv("VRN_CTAPI_SIM_LOG", logPath_.c_str(), 1);
    setenv("VRN_CTAPI_SIM_KEYPAD", keypadPath_.c_str(), 1);
    setenv("VRN_CTAPI_SIM_ATR", kAtr, 1);
    // Environment variables last for the whole process, so whatever an earlier test set has to go
    // before the library reads it.
    for (const char* name :
         {"VRN_CTAPI_SIM_PORT", "VRN_CTAPI_SIM_MANUFACTURER", "VRN_CTAPI_SIM_UNITS", "VRN_CTAPI_SIM_FAIL"})
      unsetenv(name);
    Machine("[CTAPI]\n1=" + kTerminal + "\n");
  }

  void TearDown() override {
    CReaderCTAPI::ForgetListForTest();
    CardTest::TearDown();
  }

  std::string Log() { return testsupport::ReadFile(logPath_); }
  // Sets what will be typed: the PIN, two PINs with a blank between them for a change, or the
  // words cancel and timeout.
  void Keypad(const std::string& lines) { testsupport::WriteFile(keypadPath_, lines); }

  // A terminal initialised and in use, as the card handler has it.
  std::unique_ptr<CReaderCTAPI> Open(const std::string& name = kTerminal) {
    auto reader = std::make_unique<CReaderCTAPI>(name.c_str());
    EXPECT_TRUE(reader->Initialize()) << TraceText();
    // Keeps the connection over several calls. The tests do not call EndUse; the terminal is
    // closed when the reader is destroyed.
    reader->BeginUse(true);
    return reader;
  }

  CK_RV Send(CReader& reader, const std::vector<uint8_t>& apdu, std::vector<uint8_t>* answer = nullptr) {
    uint8_t response[258];
    size_t length = sizeof response;
    CK_RV rv = reader.ConnectAndTransmit(apdu.data(), apdu.size(), response, &length, 500);
    // After a failure zero bytes are copied, so answer is empty and does not keep the bytes of an
    // earlier call.
    if (answer != nullptr) answer->assign(response, response + (rv == CKR_OK ? length : 0));
    return rv;
  }

  std::string logPath_;
  std::string keypadPath_;
};

std::vector<std::string> Names(const std::vector<char>& list, size_t size) {
  std::vector<std::string> names;
  for (size_t at = 0; at < size && list[at] != '\0';) {
    names.emplace_back(list.data() + at);
    at += names.back().size() + 1;
  }
  return names;
}

// Upper case without separators, the form of both kAtr and the library's log, so the results can
// be compared as text.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

// The list from [CTAPI] of the machine file (keys up to the first gap), the
// size a null buffer is told before and after the copy is kept, and the ATR
// of the first terminal's card with the terminal's status bytes behind it.
TEST_F(ReaderCtapiTest, TerminalListAndTheirCards) {
  const std::string second = "2,7," + kLibrary;
  struct Case {
    const char* what;
    std::string machine;
    std::string user;
    std::vector<std::string> names;
  } cases[] = {
      {"keys 1 and 3", "1=" + kTerminal + "\n3=3,3," + kLibrary + "\n", "", {kTerminal}},
      {"keys 1 and 2", "1=" + kTerminal + "\n2=" + second + "\n", "", {kTerminal, second}},
      {"the user's file is not read", "", "[CTAPI]\n1=" + kTerminal + "\n", {}},
  };
  for (const Case& c : cases) {
    // Without this the copy made in the previous round would answer and the new machine file would
    // never be looked at.
    CReaderCTAPI::ForgetListForTest();
    Machine("[CTAPI]\n" + c.machine);
    User(c.user);
    Fake("reset");
    Fake("reader PCSC Reader");
    // 11 + 1 for the PC/SC name and 1 for the null that closes the list; each terminal then adds
    // its length and one null.
    size_t expected = std::strlen("PCSC Reader") + 1 + 1;
    for (const std::string& name : c.names) expected += name.size() + 1;
    size_t size = 0;
    ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK) << c.what;
    EXPECT_EQ(size, expected) << c.what;
    std::vector<char> list(size, 'x');
    size_t filled = size;
    ASSERT_EQ(CReader::ListReaders(list.data(), &filled), CKR_OK) << c.what;
    EXPECT_EQ(filled, expected) << c.what;
    EXPECT_EQ(list[filled - 1], '\0') << c.what;
    // The combined list puts PC/SC readers before terminals.
    std::vector<std::string> names = {"PCSC Reader"};
    names.insert(names.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(Names(list, filled), names) << c.what;
    // The copy answers from now on, also a size query, whatever the file
    // says later.
    Machine("[CTAPI]\n");
    size = 0;
    ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK) << c.what;
    EXPECT_EQ(size, expected) << c.what;
    size_t terminals = 0;
    ASSERT_EQ(CReaderCTAPI::ListReaders(nullptr, &terminals), CKR_OK);
    // The terminals' own list has no closing null; the combined list adds it. Taking off the PC/SC
    // name and two nulls leaves just the terminal names with a null each, and 0 when there are
    // none.
    EXPECT_EQ(terminals, expected - std::strlen("PCSC Reader") - 2) << c.what;
    if (terminals > 0) {
      // Too small a buffer gets nothing but the size it needs.
      std::vector<char> small(terminals - 1, 'x');
      size_t room = small.size();
      // One byte short is an error here and the buffer stays untouched, while the combined list
      // answers a short buffer with CKR_OK and an empty list.
      EXPECT_EQ(CReaderCTAPI::ListReaders(small.data(), &room), CKR_BUFFER_TOO_SMALL) << c.what;
      EXPECT_EQ(room, terminals) << c.what;
      EXPECT_EQ(small[0], 'x') << c.what;
    }
    if (c.names.empty()) continue;
    // The list copy is not enough to use a terminal: Initialize refuses a library that the machine
    // file does not name, so the entries emptied above are put back.
    Machine("[CTAPI]\n" + c.machine);
    std::unique_ptr<CReader> reader = CReader::Create(c.names[0].c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->Initialize()) << TraceText();
    ASSERT_TRUE(reader->CheckCardPresent());
    uint8_t atr[64];
    size_t length = sizeof atr;
    ASSERT_EQ(reader->ConnectAndOpenCard(atr, &length), CKR_OK) << c.what;
    EXPECT_EQ(Hex(std::vector<uint8_t>(atr, atr + length)), std::string(kAtr) + "9001") << c.what;
  }
}

// The name is built from three fields of five characters in the manufacturer answer. 460C carries
// 12 bytes, 14 with its header and 16 with the status bytes, one short of 17, so name and type
// stay empty. 4611 carries 17 bytes: ABCDE, FGHIJ and 12345 are used and the last two are dropped.
TEST_F(ReaderCtapiTest, NameFromTheTerminalAndTheKeypadFromItsUnits) {
  struct Case {
    const char* manufacturer;  // null: the library's own
    // The answer listing the terminal's units: 81, a length byte, then the units. 8101 44 has one
    // unit that is no keypad, 8100 has none, and 8103 50 claims three bytes but brings one.
    const char* units;
    bool checkPinPad;
    const char* name;
    const char* type;
    bool pinPad;
  } cases[] = {
      {nullptr, nullptr, true, "DEMO1 CTSIM V0100 1", "DEMO1", true},
      {nullptr, nullptr, false, "DEMO1 CTSIM V0100 1", "DEMO1", false},
      {nullptr, "8101 44", true, "DEMO1 CTSIM V0100 1", "DEMO1", false},
      {nullptr, "8100", true, "DEMO1 CTSIM V0100 1", "DEMO1", false},
      // A length byte that does not match the answer: no keypad.
      {nullptr, "8103 50", true, "DEMO1 CTSIM V0100 1", "DEMO1", false},
      // Shorter than 17 bytes with its status bytes: no name nor type.
      {"460C 4142434445 4647484950 3132", nullptr, true, "", "", true},
      // Longer fields than five characters are cut at five.
      {"4611 4142434445 464748494A 3132333435 5859", nullptr, true, "ABCDE FGHIJ 12345 1", "ABCDE", true},
  };
  for (const Case& c : cases) {
    if (c.manufacturer != nullptr) {
      setenv("VRN_CTAPI_SIM_MANUFACTURER", c.manufacturer, 1);
    } else {
      unsetenv("VRN_CTAPI_SIM_MANUFACTURER");
    }
    if (c.units != nullptr) {
      setenv("VRN_CTAPI_SIM_UNITS", c.units, 1);
    } else {
      unsetenv("VRN_CTAPI_SIM_UNITS");
    }
    // Set before the terminal is opened. When it is off, hasPinPad is false even if the units
    // include a keypad.
    CardSettingsGet().checkPinPad = c.checkPinPad;
    auto reader = Open();
    EXPECT_EQ(reader->name(), c.name) << c.name;
    EXPECT_EQ(reader->type(), c.type) << c.name;
    EXPECT_EQ(reader->hasPinPad(), c.pinPad) << c.name;
  }
  // Each round's reader is destroyed at the end of its round, so by now all seven terminals are
  // closed and the close lines can be counted.
  std::string log = Log();
  EXPECT_EQ(CountLines(log, "init 1 1"), 7) << log;
  EXPECT_EQ(CountLines(log, "> 1 2011000000"), 7);
  EXPECT_EQ(CountLines(log, "> 1 2013004600"), 7);
  // Seven as well, so the units are asked for even in the case with checkPinPad off.
  EXPECT_EQ(CountLines(log, "> 1 2013008100"), 7);
  EXPECT_EQ(CountLines(log, "close 1"), 7);
}

TEST_F(ReaderCtapiTest, TerminalsThatCannotBeUsed) {
  struct Case {
    const char* what;
    std::string name;
    // Apart from the first case the terminal is listed here under the same name, so that what
    // fails is the step after the lookup. A listed library with a relative path is still refused.
    std::string machine;
    // What the library is to fail: "init" for CT_init, or the first bytes of a command in hex.
    const char* fail;
    std::vector<std::string> traces;
  } cases[] = {
      {"not in the machine file",
       "1,2," + kLibrary,
       "1=" + kTerminal,
       nullptr,
       {"CTAPI - Failed to load library '" + kLibrary + "'"}},
      {"a relative path",
       "1,1,libctapisim.so",
       "1=1,1,libctapisim.so",
       nullptr,
       {"CTAPI - Failed to load library 'libctapisim.so'"}},
      {"no such library",
       "1,1,/nonexistent/ctapi.so",
       "1=1,1,/nonexistent/ctapi.so",
       nullptr,
       {"CTAPI - Failed to load library '/nonexistent/ctapi.so'"}},
      {"not a number",
       "x,1," + kLibrary,
       "1=x,1," + kLibrary,
       nullptr,
       {"CTAPI - Failed to load library ''"}},
      {"a library without CT-API",
       "1,1," VRN_FAKE_PCSC,
       "1=1,1," VRN_FAKE_PCSC,
       nullptr,
       {"CTAPI - Failed to get function addresses for library '" VRN_FAKE_PCSC "'"}},
      {"CT_init fails",
       kTerminal,
       "1=" + kTerminal,
       "init",
       {"CTAPI - Failed to initialize library '" + kLibrary + "' (-8)"}},
      {"RESET CT fails",
       kTerminal,
       "1=" + kTerminal,
       "2011",
       {"CTAPI - Failed to reset card terminal",
        "CTAPI - Failed to reset card terminal '" + kLibrary + "' (-8)"}},
      {"GET STATUS fails",
       kTerminal,
       "1=" + kTerminal,
       "2013",
       {"CTAPI - Failed to get status", "CTAPI - Failed to get status '" + kLibrary + "' (-8)"}},
  };
  for (const Case& c : cases) {
    Machine("[CTAPI]\n" + c.machine + "\n");
    if (c.fail != nullptr) {
      setenv("VRN_CTAPI_SIM_FAIL", c.fail, 1);
    } else {
      unsetenv("VRN_CTAPI_SIM_FAIL");
    }
    CReaderCTAPI reader(c.name.c_str());
    EXPECT_FALSE(reader.Initialize()) << c.what;
    for (const std::string& trace : c.traces) EXPECT_TRUE(Traced(trace)) << c.what << ": " << trace;
  }
  // A terminal that failed after CT_init was closed again.
  EXPECT_EQ(CountLines(Log(), "close 1"), 2) << Log();
}

TEST_F(ReaderCtapiTest, CardCommandsPresenceAndAtrRoom) {
  auto reader = Open();
  EXPECT_TRUE(reader->CheckCardPresent());
  std::vector<uint8_t> answer;
  EXPECT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, &answer), CKR_OK);
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x90, 0x00}));
  // The number after the sign is the destination: 0 for the card, 1 for the terminal itself.
  EXPECT_EQ(CountLines(Log(), "> 0 00A40000023F00"), 1) << Log();
  uint8_t atr[8];
  size_t length = sizeof atr;
  // 22 bytes of ATR and 2 status bytes do not fit in 8. The caller sees only CKR_DEVICE_ERROR; the
  // size needed is in the trace.
  EXPECT_EQ(reader->ConnectAndOpenCard(atr, &length), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Traced("CTAPI - Buffer too small (24 needed)"));
  setenv("VRN_CTAPI_SIM_FAIL", "00A4", 1);
  EXPECT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x00}), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Traced("CTAPI - Failed to request icc"));
  setenv("VRN_CTAPI_SIM_FAIL", "2012", 1);
  // The length is both input and output, so the room is given anew after the failed call.
  length = sizeof atr;
  EXPECT_EQ(reader->ConnectAndOpenCard(atr, &length), CKR_DEVICE_ERROR);
  setenv("VRN_CTAPI_SIM_FAIL", "2013", 1);
  // A status query that fails counts as no card, since the method has no other way to report an
  // error.
  EXPECT_FALSE(reader->CheckCardPresent());
}

TEST_F(ReaderCtapiTest, NoCardInTheTerminal) {
  setenv("VRN_CTAPI_SIM_ATR", "", 1);
  // A terminal without a card still initialises; only the presence check tells the difference.
  auto reader = Open();
  EXPECT_FALSE(reader->CheckCardPresent());
  // The status queries made by Initialize end in 4600 and 8100, so this one comes from the
  // presence check alone.
  EXPECT_EQ(CountLines(Log(), "> 1 2013018000"), 1);
}

// PERFORM VERIFICATION and MODIFY VERIFICATION DATA: the command the
// terminal gets, and the card command it made with the PINs typed.
TEST_F(ReaderCtapiTest, PinEntryCommandsByteByByte) {
  // The data is a PIN block of 8 bytes whose first byte holds 2 and the PIN's length, filled up
  // with FF. The length is replaced by that of the PIN typed: 12345 turns 24 into 25.
  const std::vector<uint8_t> format2 = {0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> padded = {0x00, 0x20, 0x00, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> change = {0x00, 0x24, 0x00, 0x01, 0x10};
  // 5 header bytes and 16 data bytes, two zero-padded blocks of 8 for the old and the new PIN.
  change.resize(21, 0x00);
  std::vector<uint8_t> change2 = {0x00, 0x24, 0x00, 0x01, 0x10, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    uint8_t mode;
    std::vector<uint8_t> apdu;
    const char* keypad;
    // Take 2018010014 520F4107: 0x14 is 20 bytes, made of 520F, its 15 bytes and the closing
    // 80010A. The 15 are 41, 07 and the 13 bytes of the card command. 07 is where the PIN goes,
    // counted from 1: five header bytes and the length byte of the block come before it. A padded
    // block has no length byte, so there it is 06. A change names two places 8 apart, 06 and 0E or
    // 07 and 0F.
    const char* terminalCommand;
    // In ASCII each digit takes a byte, 1234 becoming 31323334; in BCD two digits share one, 12345
    // becoming 12345F. Bytes the PIN does not reach keep the filling of the original command.
    const char* cardCommand;
  } cases[] = {
      {"format 2, ASCII", CReader::kPinPadVerify, format2, "1234\n",
       "2018010014520F4107"
       "0020008108"
       "24FFFFFFFFFFFFFF"
       "80010A",
       "0020008108"
       "2431323334FFFFFF"},
      {"format 2, BCD", CReader::kPinPadVerify | CReader::kPinPadBcd, format2, "12345\n",
       "2018010014520F4007"
       "0020008108"
       "24FFFFFFFFFFFFFF"
       "80010A",
       "0020008108"
       "2512345FFFFFFFFF"},
      {"padded ASCII block", CReader::kPinPadVerify, padded, "1234\n",
       "2018010014520F0106"
       "0020000108"
       "0000000000000000"
       "80010A",
       "0020000108"
       "3132333400000000"},
      {"change, padded", CReader::kPinPadModify, change, "1234 567890\n",
       "201901001D521801060E"
       "0024000110"
       "00000000000000000000000000000000"
       "80010A",
       "0024000110"
       "3132333400000000"
       "3536373839300000"},
      {"change, format 2", CReader::kPinPadModify, change2, "1234 5678\n",
       "201901001D521841070F"
       "0024000110"
       "24FFFFFFFFFFFFFF"
       "24FFFFFFFFFFFFFF"
       "80010A",
       "0024000110"
       "2431323334FFFFFF"
       "2435363738FFFFFF"},
  };
  auto reader = Open();
  for (const Case& c : cases) {
    Keypad(c.keypad);
    // The log is emptied in each round, so a count of 1 means this case's command and not an
    // earlier one.
    testsupport::WriteFile(logPath_, "");
    reader->SetPinPadMode(c.mode);
    std::vector<uint8_t> answer;
    ASSERT_EQ(Send(*reader, c.apdu, &answer), CKR_OK) << c.what;
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x90, 0x00})) << c.what;
    std::string log = Log();
    EXPECT_EQ(CountLines(log, std::string("> 1 ") + c.terminalCommand), 1) << c.what << "\n" << log;
    EXPECT_EQ(CountLines(log, std::string("card ") + c.cardCommand), 1) << c.what << "\n" << log;
    // The mode holds for one command only and must be set again before the next PIN entry.
    EXPECT_EQ(reader->pinPadMode(), 0) << c.what;
  }
  // Nothing armed: the command goes to the card as it is.
  testsupport::WriteFile(logPath_, "");
  // The same bytes as in the padded case, but now they go to destination 0 and no PIN is asked
  // for.
  EXPECT_EQ(Send(*reader, padded), CKR_OK);
  EXPECT_EQ(CountLines(Log(), "> 0 " + Hex(padded)), 1) << Log();
}

// Cancelling, a time-out and no input at all give the same CKR_CANCEL. A command of 4 bytes has no
// data to put a PIN into, and unblocking is not supported; both are refused before anything
// reaches the card. Nine digits do not fit the block of 8: the exchange itself worked, so the
// result is CKR_OK and the error is in the answer's status bytes.
TEST_F(ReaderCtapiTest, CancelTimeOutAndRefusedCommands) {
  const std::vector<uint8_t> padded = {0x00, 0x20, 0x00, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* keypad;
    uint8_t mode;
    std::vector<uint8_t> apdu;
    CK_RV rv;
    bool reachesCard;
  } cases[] = {
      {"cancel\n", CReader::kPinPadVerify, padded, CKR_CANCEL, false},
      {"timeout\n", CReader::kPinPadVerify, padded, CKR_CANCEL, false},
      {"", CReader::kPinPadVerify, padded, CKR_CANCEL, false},
      {"cancel\n", CReader::kPinPadModify, padded, CKR_CANCEL, false},
      {"1234\n", CReader::kPinPadVerify, {0x00, 0x20, 0x00, 0x01}, CKR_ARGUMENTS_BAD, false},
      {"1234\n", CReader::kPinPadUnblock, padded, CKR_FUNCTION_NOT_SUPPORTED, false},
      // The terminal's own error is the card driver's to read.
      {"123456789\n", CReader::kPinPadVerify, padded, CKR_OK, false},
  };
  auto reader = Open();
  for (const Case& c : cases) {
    Keypad(c.keypad);
    testsupport::WriteFile(logPath_, "");
    reader->SetPinPadMode(c.mode);
    EXPECT_EQ(Send(*reader, c.apdu), c.rv) << c.keypad;
    EXPECT_EQ(CountLines(Log(), "card "), c.reachesCard ? 1 : 0) << c.keypad << Log();
    // The mode is cleared after a failure too. If it stayed, the next ordinary command would be
    // taken for a PIN entry.
    EXPECT_EQ(reader->pinPadMode(), 0);
  }
  setenv("VRN_CTAPI_SIM_FAIL", "2018", 1);
  reader->SetPinPadMode(CReader::kPinPadVerify);
  // A failed exchange with the terminal has to differ from CKR_CANCEL, which stands for the user's
  // side.
  EXPECT_EQ(Send(*reader, padded), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Traced("CTAPI - Failed to perform verification"));
}

TEST(ReaderCtapiFactory, NamesWithCommasMakeTerminals) {
  std::unique_ptr<CReader> reader = CReader::Create("0,1,/usr/lib/ctapi.so");
  ASSERT_NE(reader, nullptr);
  auto* terminal = dynamic_cast<CReaderCTAPI*>(reader.get());
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->terminalNumber(), 0);
  EXPECT_EQ(terminal->portNumber(), 1);
  EXPECT_EQ(terminal->libraryPath(), "/usr/lib/ctapi.so");
  // Name and type come from the terminal itself during Initialize, which has not run here; only
  // the parts of the name string are known.
  EXPECT_EQ(reader->name(), "");
  EXPECT_EQ(reader->type(), "");
  // The slash and 259 letters make 260 characters, one over the limit, and the path is dropped as
  // a whole, not cut. With 258 letters it is 259 and is kept in full.
  std::string longPath = "1,1,/" + std::string(259, 'a');
  CReaderCTAPI tooLong(longPath.c_str());
  EXPECT_EQ(tooLong.libraryPath(), "");
  CReaderCTAPI justFits(("1,1,/" + std::string(258, 'a')).c_str());
  EXPECT_EQ(justFits.libraryPath().size(), 259u);
}

}  // namespace
