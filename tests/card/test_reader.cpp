// The reader base class, the factory and the combined reader list.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/reader.h"
#include "p11/card/reader_ctapi.h"
#include "p11/card/reader_pcsc.h"
#include "tests/card/card_fixture.h"

namespace {

// A reader that counts its connections and answers through the base class.
class CountingReader : public CReader {
 public:
  // With connects false every connection attempt of this reader is refused, which lets a test see
  // what the base class does when Connect fails.
  explicit CountingReader(bool connects = true) : connects_(connects) { name_ = "Counting"; }
  // The attempt is counted before the answer is given, so a refused connection shows in connects
  // too.
  bool Connect() override {
    ++connects;
    return connects_;
  }
  bool Disconnect() override {
    ++disconnects;
    return true;
  }
  int connects = 0;
  int disconnects = 0;

 private:
  bool connects_;
};

// Stands in for the reader's transmit function: it returns the command as the response. The
// context must point to a uint32_t, which receives the timeout so that a test can see what was
// passed down. The incoming response length is not looked at, so the caller's buffer must hold at
// least length bytes.
CK_RV Echo(void* context, const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
           uint32_t timeout) {
  *static_cast<uint32_t*>(context) = timeout;
  std::memcpy(response, command, length);
  *responseLength = length;
  return CKR_OK;
}

// Reads the type or the name as a fixed-width field. The buffer has one byte more than the reader
// is told about, preset to 0xEE; if that byte changes, the padding ran over the end. The field
// carries no terminator, so the string is built from exactly size bytes.
std::string Field(const CReader& reader, size_t size, bool type) {
  std::vector<CK_UTF8CHAR> field(size + 1, 0xEE);
  EXPECT_EQ(type ? reader.GetType(field.data(), size) : reader.GetName(field.data(), size), CKR_OK);
  EXPECT_EQ(field[size], 0xEE) << "written past the field";
  return std::string(field.begin(), field.begin() + static_cast<long>(size));
}

// A reader without parameters refuses card calls with CKR_GENERAL_ERROR, yet Initialize succeeds.
// The placeholder "<Unknown>" has 9 characters, so a field of 16 gets 7 blanks.
TEST(Reader, BaseDefaults) {
  CReader reader;
  uint8_t atr[8];
  size_t length = sizeof atr;
  EXPECT_EQ(reader.OpenCard(atr, &length), CKR_GENERAL_ERROR);
  EXPECT_EQ(reader.CloseCard(), CKR_GENERAL_ERROR);
  EXPECT_FALSE(reader.IsCardPresent());
  EXPECT_TRUE(reader.Initialize());
  EXPECT_EQ(reader.maxTransfer(), 255u);
  EXPECT_EQ(reader.protocol(), -1);
  EXPECT_EQ(Field(reader, 16, false), "<Unknown>       ");
  EXPECT_EQ(Field(reader, 16, true), "<Unknown>       ");
  uint8_t command[4] = {1, 2, 3, 4};
  uint8_t response[8];
  size_t responseLength = sizeof response;
  EXPECT_EQ(reader.Transmit(command, 4, response, &responseLength, 500), CKR_GENERAL_ERROR);
}

// The context, protocol and transfer limit given to SetParameters take the place of the defaults
// -1 and 255, and the timeout reaches the callback unchanged.
TEST(Reader, TransmitGoesToTheCallback) {
  CReader reader;
  uint32_t timeout = 0;
  EXPECT_TRUE(reader.SetParameters(&Echo, &timeout, 1, 128));
  EXPECT_EQ(reader.protocol(), 1);
  EXPECT_EQ(reader.maxTransfer(), 128u);
  uint8_t command[3] = {0xA, 0xB, 0xC};
  uint8_t response[8] = {};
  size_t responseLength = sizeof response;
  EXPECT_EQ(reader.Transmit(command, 3, response, &responseLength, 3000), CKR_OK);
  EXPECT_EQ(responseLength, 3u);
  EXPECT_EQ(response[2], 0xC);
  EXPECT_EQ(timeout, 3000u);
}

// Sizes count bytes, not characters. "Lesegerät" is 10 bytes in UTF-8, with the "ä" in bytes 8 and
// 9: a field of 8 keeps 7 bytes and a blank, a field of 9 keeps the whole "ä", and a field of 12
// adds two blanks.
TEST(Reader, NamesArePaddedAndCutOnCharacterBoundaries) {
  struct Case {
    const char* name;
    size_t size;
    const char* field;
  } cases[] = {
      {"Reader A", 12, "Reader A    "},
      {"Reader A", 8, "Reader A"},
      {"Reader A", 6, "Reader"},
      // "ä" is two bytes; a cut through it leaves a blank.
      {"Lesegerät", 8, "Leseger "},
      {"Lesegerät", 9, "Lesegerä"},
      {"Lesegerät", 12, "Lesegerät  "},
      {"", 4, "    "},
  };
  for (const Case& c : cases) {
    // Before anything else is called, a PC/SC reader gives the name it was constructed with as its
    // type as well, so both fields must match.
    CReaderPCSC reader(c.name);
    EXPECT_EQ(Field(reader, c.size, false), c.field) << c.name << " " << c.size;
    EXPECT_EQ(Field(reader, c.size, true), c.field) << c.name << " " << c.size;
  }
}

TEST(Reader, WithoutKeepEveryCallConnectsOnItsOwn) {
  CountingReader reader;
  uint32_t timeout = 0;
  // BeginUse is left out on purpose: without it each call has to make and drop its own connection.
  reader.SetParameters(&Echo, &timeout, 0, 255);
  uint8_t command[1] = {1};
  uint8_t response[4];
  for (int i = 0; i < 3; ++i) {
    // The length goes in as the room and comes back as the bytes received. Echo sets it to 1, so
    // it is set again in each round.
    size_t length = sizeof response;
    EXPECT_EQ(reader.ConnectAndTransmit(command, 1, response, &length, 500), CKR_OK);
  }
  EXPECT_EQ(reader.connects, 3);
  EXPECT_EQ(reader.disconnects, 3);
}

TEST(Reader, KeepHoldsOneConnectionUntilEndUse) {
  CountingReader reader;
  uint32_t timeout = 0;
  reader.SetParameters(&Echo, &timeout, 0, 255);
  EXPECT_TRUE(reader.BeginUse(true));
  uint8_t command[1] = {1};
  uint8_t response[4];
  for (int i = 0; i < 3; ++i) {
    size_t length = sizeof response;
    EXPECT_EQ(reader.ConnectAndTransmit(command, 1, response, &length, 500), CKR_OK);
  }
  // The base class cannot close a card, and its error comes through as it is. The failure must not
  // drop the kept connection, which the counts below confirm.
  EXPECT_EQ(reader.ConnectAndCloseCard(), CKR_GENERAL_ERROR);
  EXPECT_EQ(reader.connects, 1);
  EXPECT_EQ(reader.disconnects, 0);
  // EndUse makes up for the disconnects left out while the connection was kept: four calls, one
  // connect, one disconnect.
  EXPECT_TRUE(reader.EndUse());
  EXPECT_EQ(reader.disconnects, 1);
  // The next use without keep connects again, and an unused EndUse does
  // not disconnect.
  EXPECT_TRUE(reader.EndUse());
  EXPECT_EQ(reader.disconnects, 1);
  size_t length = sizeof response;
  // The keep ended with EndUse, so this call is on its own again and adds one to both counters.
  EXPECT_EQ(reader.ConnectAndTransmit(command, 1, response, &length, 500), CKR_OK);
  EXPECT_EQ(reader.connects, 2);
  EXPECT_EQ(reader.disconnects, 2);
}

TEST(Reader, NoConnectionMeansNoToken) {
  CountingReader reader(false);
  uint8_t atr[33];
  size_t length = sizeof atr;
  // The base class would answer CKR_GENERAL_ERROR from OpenCard, so CKR_TOKEN_NOT_PRESENT shows
  // that the refused connection ended the call earlier. Nothing was connected, hence no disconnect
  // either.
  EXPECT_EQ(reader.ConnectAndOpenCard(atr, &length), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(reader.connects, 1);
  EXPECT_EQ(reader.disconnects, 0);
}

TEST(ReaderFactory, NamesMakeTheirReaderKind) {
  EXPECT_EQ(CReader::Create(nullptr), nullptr);
  EXPECT_EQ(CReader::Create(""), nullptr);
  // A terminal name.
  std::unique_ptr<CReader> terminal = CReader::Create("0,1,/usr/lib/ctapi.so");
  EXPECT_NE(dynamic_cast<CReaderCTAPI*>(terminal.get()), nullptr);
  std::unique_ptr<CReader> reader = CReader::Create("Virtual PCD 00 00");
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(dynamic_cast<CReaderPCSC*>(reader.get()), nullptr);
  EXPECT_EQ(reader->name(), "Virtual PCD 00 00");
  EXPECT_EQ(reader->type(), "Virtual PCD 00 00");
}

class ReaderList : public CardTest {};

// Splits a list in which each name ends in a null and one more null closes the whole. An empty
// list is therefore 1 byte, never 0, and the byte at size - 1 must be that closing null.
std::vector<std::string> Names(const std::vector<char>& list, size_t size) {
  std::vector<std::string> names;
  EXPECT_GE(size, 1u);
  EXPECT_EQ(list[size - 1], '\0');
  for (size_t at = 0; at < size && list[at] != '\0';) {
    names.emplace_back(list.data() + at);
    at += names.back().size() + 1;
  }
  return names;
}

TEST_F(ReaderList, SizeThenFill) {
  Fake("reader Reader A");
  Fake("reader Second Reader 01");
  size_t size = 0;
  ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK);
  // 8 + 1 for the first name, 16 + 1 for the second and 1 for the closing null make 27.
  EXPECT_EQ(size, std::strlen("Reader A") + 1 + std::strlen("Second Reader 01") + 1 + 1);
  std::vector<char> list(size, 'x');
  size_t filled = size;
  ASSERT_EQ(CReader::ListReaders(list.data(), &filled), CKR_OK);
  EXPECT_EQ(filled, size);
  EXPECT_EQ(Names(list, filled), (std::vector<std::string>{"Reader A", "Second Reader 01"}));
  // The library is loaded only for the listing.
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
}

// In a series the size query reads the list once for the fill that comes
// next: one library call for both, one context for the whole series, the
// fill consistent with the size. A fill of its own lists anew.
TEST_F(ReaderList, ASeriesFillsFromItsSizeQuery) {
  Fake("reader Reader A");
  ClearFakeLog();
  {
    CReaderListSeries series;
    size_t size = 0;
    ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK);
    // The second reader appears between the size query and the fill. The fill must still give only
    // Reader A, or it would not match the size already reported.
    Fake("reader Reader B");
    // The size is 10 here, but both names together need 19. The extra 16 bytes leave room for the
    // second fill below.
    std::vector<char> list(size + 16, 'x');
    size_t filled = list.size();
    ASSERT_EQ(CReader::ListReaders(list.data(), &filled), CKR_OK);
    EXPECT_EQ(filled, size);
    EXPECT_EQ(Names(list, filled), (std::vector<std::string>{"Reader A"}));
    EXPECT_EQ(CountLines(FakeLog(), "SCardListReaders"), 1) << FakeLog();
    // The first fill lowered this to 10, so the full room has to be given again.
    filled = list.size();
    ASSERT_EQ(CReader::ListReaders(list.data(), &filled), CKR_OK);
    EXPECT_EQ(Names(list, filled), (std::vector<std::string>{"Reader A", "Reader B"}));
    EXPECT_EQ(CountLines(FakeLog(), "SCardListReaders"), 2) << FakeLog();
    EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 1) << FakeLog();
  }
  // The context belongs to the series and is released when it goes out of scope, so this is
  // checked after the block.
  EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), 1) << FakeLog();
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
}

TEST_F(ReaderList, NoReadersIsAnEmptyList) {
  // The start value 99 shows that the size is written even when there is nothing to list.
  size_t size = 99;
  ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(Traced("Reader - Failed to list PC/SC readers"));
  char list[4] = {'x', 'x', 'x', 'x'};
  size = sizeof list;
  ASSERT_EQ(CReader::ListReaders(list, &size), CKR_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(list[0], '\0');
}

TEST_F(ReaderList, ABufferTooSmallGivesNoNames) {
  Fake("reader Reader A");
  std::vector<char> list(4, 'x');
  size_t size = list.size();
  // The list needs 10 bytes and gets 4. The call still succeeds, with an empty list in place of a
  // cut name, so a caller cannot tell this from having no readers by the return value.
  ASSERT_EQ(CReader::ListReaders(list.data(), &size), CKR_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(list[0], '\0');
}

TEST_F(ReaderList, CallTraceWithoutTraceFileWritesOnlyTheCalls) {
  TraceSetFile(nullptr);
  Machine("CallTrace=1\n");
  Fake("reader Reader A");
  size_t size = 0;
  ASSERT_EQ(CReader::ListReaders(nullptr, &size), CKR_OK);
  std::string path = tree_.Path("tmp/vrn-" + std::to_string(getuid()) + "/pcsc.txt");
  std::string calls = testsupport::ReadFile(path);
  // A call writes one line as it starts and one with its result. This text matches both, the next
  // one only the result line. Three calls of two lines each make the 6 below.
  EXPECT_EQ(CountLines(calls, "PCSC - CardEstablishContext ..."), 2) << calls;
  EXPECT_EQ(CountLines(calls, "PCSC - CardEstablishContext ... 0"), 1);
  EXPECT_EQ(CountLines(calls, "PCSC - CardListReaders ... 0"), 1);
  EXPECT_EQ(CountLines(calls, "PCSC - CardReleaseContext ... 0"), 1);
  EXPECT_EQ(CountLines(calls, "PCSC - Card"), 6) << calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 6) << "only the calls: " << calls;
}

}  // namespace
