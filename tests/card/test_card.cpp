// The card base class over a scripted reader: the APDU bytes per protocol,
// the status word, GET RESPONSE and 6Cxx handling, ATR patterns, DES, TLV
// lengths, the default serial number, the defaults, and the status-word
// evaluator.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/status_words.h"
#include "tests/support/scripted_reader.h"
#include "tests/support/support.h"

namespace {

using testsupport::CScriptedReader;
using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) { return CScriptedReader::Bytes(text); }
std::string ToHex(const Bytes& bytes) { return CScriptedReader::Hex(bytes); }

// One row is a command and the exact bytes the reader must be given. The header already contains
// Lc when there is data, the data is lc bytes of 5A, and the tail is Le, empty when none is sent.
// With 3 data bytes, T=1 and 128 expected, the reader sees 00B0000003, then 5A5A5A, then 80.
struct ApduCase {
  const char* name;
  int protocol;
  size_t lc;
  bool response;
  size_t expected;
  const char* header;  // the bytes before the data, hex
  const char* tail;    // the bytes after the data, hex
};

TEST(SendApdu, BuildsLcAndLePerProtocol) {
  // 300 data bytes no longer fit a one-byte Lc, so the length goes out as 00 and two bytes, 01 2C
  // (0x012C = 300), and Le grows to two bytes as well, 0100 for 256. A one-byte Le of 00 stands
  // for 256, which is also the most that is asked for when the caller expects 300; plain
  // truncation of 300 would give 2C, which is 44.
  const ApduCase cases[] = {
      {"no data, no response", 1, 0, false, 0, "00B00000", ""},
      {"no data, no response T=0", 0, 0, false, 0, "00B00000", ""},
      {"no data, 256 expected", 0, 0, true, 256, "00B00000", "00"},
      {"no data, 20 expected", 1, 0, true, 20, "00B00000", "14"},
      {"no data, 300 expected asks 256, not 44", 1, 0, true, 300, "00B00000", "00"},
      {"short data, T=1, response", 1, 3, true, 128, "00B0000003", "80"},
      {"short data, T=1, 256 expected", 1, 3, true, 256, "00B0000003", "00"},
      {"short data, T=0: no Le", 0, 3, true, 128, "00B0000003", ""},
      {"short data, no response: no Le", 1, 3, false, 0, "00B0000003", ""},
      {"255 data bytes stay short", 1, 255, false, 0, "00B00000FF", ""},
      {"300 data bytes, T=1: extended Lc and two Le bytes", 1, 300, true, 256,
       "00B00000"
       "00012C",
       "0100"},
      {"300 data bytes, T=0: no Le", 0, 300, true, 256,
       "00B00000"
       "00012C",
       ""},
  };
  // Each row gets a fresh reader and card, so the list of sent commands holds this row's command
  // alone.
  for (const ApduCase& c : cases) {
    SCOPED_TRACE(c.name);
    CScriptedReader reader(c.protocol, CScriptedReader::kAtr);
    CCard card(&reader);
    Bytes data(c.lc, 0x5A);
    uint8_t response[512];
    size_t length = c.expected;
    uint16_t sw = 0;
    ASSERT_EQ(card.SendApdu(0x00, 0xB0, 0x00, 0x00, c.lc ? data.data() : nullptr, c.lc,
                            c.response ? response : nullptr, c.response ? &length : nullptr, &sw, 500),
              CKR_OK);
    // Exactly one command: SendApdu itself never follows up with GET RESPONSE, which is left to
    // SendApduGetResponse.
    ASSERT_EQ(reader.sent().size(), 1u);
    EXPECT_EQ(reader.sent()[0], std::string(c.header) + ToHex(data) + c.tail);
    EXPECT_EQ(sw, 0x9000);
  }
}

TEST(SendApdu, StatusWordAndResponseBoundedByWhatCameBack) {
  CScriptedReader reader(1, CScriptedReader::kAtr);
  CCard card(&reader);
  uint8_t response[8] = {};
  uint16_t sw = 0;

  // More than expected: exactly the expected count.
  reader.Answer("0102030405060708090A6283");
  // The length goes in as the room in the response buffer and comes back as the number of data
  // bytes stored, without the status word. Ten data bytes arrive here and four are kept, yet the
  // status word is still taken from the end of the whole answer.
  size_t length = 4;
  ASSERT_EQ(card.SendApdu(0, 0xB0, 0, 0, nullptr, 0, response, &length, &sw, 500), CKR_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ToHex(Bytes(response, response + 4)), "01020304");
  EXPECT_EQ(sw, 0x6283) << "the status word is the last two bytes, not interpreted";

  // Fewer than expected: the count received.
  reader.Answer("AABB9000");
  length = 8;
  ASSERT_EQ(card.SendApdu(0, 0xB0, 0, 0, nullptr, 0, response, &length, &sw, 500), CKR_OK);
  EXPECT_EQ(length, 2u);

  // Less than a status word.
  reader.Answer("90");
  length = 8;
  // A single byte cannot hold a status word, so the exchange counts as failed although the reader
  // itself reported no error.
  EXPECT_EQ(card.SendApdu(0, 0xB0, 0, 0, nullptr, 0, response, &length, &sw, 500), CKR_DEVICE_ERROR);
  reader.Answer("");
  EXPECT_EQ(card.SendApdu(0, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_DEVICE_ERROR);

  // Too much data is refused before the reader sees anything.
  reader.ClearSent();
  // 65536 is one more than the two length bytes of an extended Lc can express. Without the check
  // the length would wrap to 0000.
  Bytes big(65536, 0);
  EXPECT_EQ(card.SendApdu(0, 0xD6, 0, 0, big.data(), big.size(), nullptr, nullptr, &sw, 500),
            CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.sent().empty());

  // Reader errors pass unchanged.
  reader.Fail(CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(card.SendApdu(0, 0xB0, 0, 0, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_TOKEN_NOT_PRESENT);
}

// Three cards, each with its own reader and script: data fetched in pieces, a corrected length,
// and a card that never finishes. The response length is the caller's room on entry and the total
// over all pieces on return.
TEST(SendApdu, GetResponseChainsAndLengthRetry) {
  // T=0: the answer waits behind 61xx, in two pieces.
  CScriptedReader reader(0, CScriptedReader::kAtr);
  CCard card(&reader);
  reader.Answer("6110");
  reader.Answer(
      "000102030405060708090A0B0C0D0E0F"
      "6104");
  reader.Answer(
      "10111213"
      "9000");
  uint8_t response[64];
  size_t length = sizeof response;
  uint16_t sw = 0;
  static const uint8_t kPath[] = {0x3F, 0x00};
  ASSERT_EQ(card.SendApduGetResponse(0x00, 0xA4, 0x00, 0x00, kPath, 2, response, &length, &sw, 500), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(ToHex(Bytes(response, response + length)), "000102030405060708090A0B0C0D0E0F10111213");
  // The low byte of 61xx becomes the Le of the next GET RESPONSE: 6110 asks for 16 bytes, and the
  // 6104 behind those asks for 4 more, 20 in all. The first command carries no Le because T=0 with
  // data leaves it out.
  EXPECT_EQ(reader.sent(), (std::vector<std::string>{"00A40000023F00", "00C0000010", "00C0000004"}));

  // 6Cxx: the same command once more with the length the card named; only
  // the caller's room is copied.
  CScriptedReader wrongLe(0, CScriptedReader::kAtr);
  CCard card2(&wrongLe);
  wrongLe.Answer("6C08");
  wrongLe.Answer(
      "1122334455667788"
      "9000");
  // Room for 4 makes the first Le 04. The card answers 6C08, the command is repeated with Le 08
  // and eight bytes arrive, but the caller must still get only four, as the buffer may be no
  // larger.
  length = 4;
  ASSERT_EQ(card2.SendApduGetResponse(0x00, 0xCA, 0x01, 0x81, nullptr, 0, response, &length, &sw, 500),
            CKR_OK);
  EXPECT_EQ(wrongLe.sent(), (std::vector<std::string>{"00CA018104", "00CA018108"}));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ToHex(Bytes(response, response + 4)), "11223344");
  EXPECT_EQ(sw, 0x9000);

  // A card that says "more" for ever fills the room and stops.
  CScriptedReader endless(0, CScriptedReader::kAtr);
  CCard card3(&endless);
  // Every answer brings two bytes and promises two more, so a room of 10 is full after five
  // exchanges. The bound of six leaves space for one extra command but fails if the loop is driven
  // by the status word alone.
  endless.SetDefault("AAAA6102");
  length = 10;
  ASSERT_EQ(card3.SendApduGetResponse(0x00, 0xB0, 0, 0, nullptr, 0, response, &length, &sw, 500), CKR_OK);
  EXPECT_EQ(length, 10u);
  EXPECT_LE(endless.sent().size(), 6u);
}

// Command data is written to the trace for SELECT (INS A4) only. For VERIFY the header and the
// length appear but the data stays out, since it is the PIN.
TEST(Transmit, TracesSelectDataButNeverOtherData) {
  testsupport::TempTree tree;
  const std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  CScriptedReader reader(1, CScriptedReader::kAtr);
  CCard card(&reader);
  uint16_t sw = 0;
  static const uint8_t kPath[] = {0x3F, 0x00};
  reader.Answer("9000");
  ASSERT_EQ(card.SendApdu(0x00, 0xA4, 0x00, 0x00, kPath, 2, nullptr, nullptr, &sw, 500), CKR_OK);
  static const uint8_t kPin[] = {'9', '8', '7', '6', '5', '4'};
  reader.Answer("63C2");
  ASSERT_EQ(card.SendApdu(0x00, 0x20, 0x00, 0x81, kPin, sizeof kPin, nullptr, nullptr, &sw, 500), CKR_OK);
  reader.Fail(CKR_DEVICE_ERROR);
  (void)card.SendApdu(0x00, 0xB0, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw, 500);
  // The trace target is process-wide, so it is switched off before the file is read and before the
  // temporary tree it lies in goes away.
  TraceSetFile(nullptr);
  const std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("   00 a4 00 00 02 3f00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("     -> 9000 (0x02)\n"), std::string::npos) << text;
  // The length 06 is followed by a blank and the end of the line: the place where SELECT shows its
  // data stays empty.
  EXPECT_NE(text.find("   00 20 00 81 06 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("     -> 63c2 (0x02)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("     -> reader error\n"), std::string::npos) << text;
  // 393837 is the ASCII hex of the first three PIN digits, 9, 8 and 7.
  EXPECT_EQ(text.find("393837"), std::string::npos) << "PIN bytes in the trace";
}

// The count n is in hex characters, not bytes, and the comparison also ends where the shorter
// string ends. A count of 0 matches nothing. A differing last digit shows the limit: it fails with
// n = 16 and passes with n = 15.
TEST(MatchAtr, PatternsCaseAndLengths) {
  struct Case {
    const char* pattern;
    const char* text;
    size_t n;
    bool match;
  } cases[] = {
      {"3B--00", "3BA700", 6, true},
      {"3b", "3B95", 2, true},
      {"3B", "3B95", 0, false},
      {"3B96", "3B95", 4, false},
      {"3B95184", "3B95", 7, true},  // pattern longer than the text
      {"3B9F9-801FC-0068", "3B9F96801FC10068", 16, true},
      {"3B9F9-801FC-0068", "3B9F96801FC10069", 16, false},
      {"3B9F9-801FC-0068", "3B9F96801FC10069", 15, true},  // only n positions
      {"3BxyZZ", "3B9F11", 6, true},                       // any other character is a wildcard
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CCard::MatchAtr(c.pattern, c.text, c.n), c.match)
        << c.pattern << " / " << c.text << " / " << c.n;
  }
}

// openssl as the oracle for triple DES.
std::string OpensslEnc(const std::string& cipher, const std::string& keyHex, const Bytes& data,
                       bool encrypt) {
  // Returns the result as hex, or an empty string when openssl cannot be run or rejects the
  // cipher. Its error output is discarded, so callers must treat empty as no answer and not as a
  // wrong one.
  testsupport::TempTree tree;
  const std::string in = tree.Path("in.bin");
  testsupport::WriteFile(in, std::string(data.begin(), data.end()));
  // Padding is off because DesCrypt adds none; otherwise openssl would append a block and the
  // results would differ in length. DesCrypt takes no IV, so for CBC openssl is given the zero IV
  // that the chaining has to start from.
  std::string command = "openssl enc " + std::string(encrypt ? "-e" : "-d") + " -" + cipher + " -nopad -K " +
                        keyHex + (cipher.find("cbc") != std::string::npos ? " -iv 0000000000000000" : "") +
                        " -in " + in + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  Bytes out;
  // An int, not a byte, so that a cipher byte of FF is not mistaken for EOF.
  int c;
  while ((c = fgetc(pipe)) != EOF) out.push_back(static_cast<uint8_t>(c));
  pclose(pipe);
  return ToHex(out);
}

TEST(DesCrypt, SingleAndTripleDesAgainstKnownAnswersAndOpenssl) {
  // FIPS 81 example: "Now is t" under 0123456789ABCDEF.
  Bytes block = Hex("4E6F772069732074");
  const Bytes key8 = Hex("0123456789ABCDEF");
  ASSERT_EQ(CCard::DesCrypt(block.data(), block.size(), key8.data(), key8.size(), true, false), CKR_OK);
  EXPECT_EQ(ToHex(block), "3FA40E8A984D4815");
  ASSERT_EQ(CCard::DesCrypt(block.data(), block.size(), key8.data(), key8.size(), false, false), CKR_OK);
  EXPECT_EQ(ToHex(block), "4E6F772069732074");

  // Three blocks, so that chaining shows: with one block and a zero IV, ECB and CBC would give the
  // same result. The 16-byte key is the two-key form, where the first half serves again as the
  // third key.
  const Bytes plain = Hex("000102030405060708090A0B0C0D0E0F1011121314151617");
  struct Case {
    const char* cipher;
    const char* key;
    bool chain;
  } cases[] = {
      {"des-ede3", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", false},
      {"des-ede3-cbc", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", true},
      {"des-ede", "0123456789ABCDEFFEDCBA9876543210", false},
      {"des-ede-cbc", "0123456789ABCDEFFEDCBA9876543210", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const Bytes key = Hex(c.key);
    // DesCrypt works in place, so it gets a copy and the plain text remains for openssl and for
    // the check of the way back.
    Bytes data = plain;
    ASSERT_EQ(CCard::DesCrypt(data.data(), data.size(), key.data(), key.size(), true, c.chain), CKR_OK);
    const std::string expected = OpensslEnc(c.cipher, c.key, plain, true);
    // The skip leaves the whole test, not just this row; the FIPS example above has been checked
    // by then.
    if (expected.empty()) GTEST_SKIP() << "openssl did not answer";
    EXPECT_EQ(ToHex(data), expected);
    ASSERT_EQ(CCard::DesCrypt(data.data(), data.size(), key.data(), key.size(), false, c.chain), CKR_OK);
    EXPECT_EQ(data, plain);
  }
}

TEST(DesCrypt, BadLengthsLeaveTheDataUntouched) {
  Bytes data = Hex("000102030405060708090A0B");
  const Bytes copy = data;
  const Bytes key = Hex("0123456789ABCDEF0123456789ABCDEF");
  // 12 bytes are one whole block and a half. The length must be checked before the first block is
  // processed, or that block would already be changed when the error is returned.
  EXPECT_EQ(CCard::DesCrypt(data.data(), 12, key.data(), 16, true, false), CKR_DEVICE_ERROR);
  EXPECT_EQ(CCard::DesCrypt(data.data(), 8, key.data(), 10, true, false), CKR_DEVICE_ERROR);
  EXPECT_EQ(data, copy);
  // Nothing to do is a success, not a bad length.
  EXPECT_EQ(CCard::DesCrypt(data.data(), 0, key.data(), 16, true, false), CKR_OK);
}

TEST(GetTlvLength, WalksAndStopsInsideTheBytes) {
  // The count is how many TLVs to walk, and the total is the number of bytes they cover, tags and
  // lengths included. 3001AA covers 3 bytes and 3002BBCC covers 4, so two of them give 7, and
  // asking for five still gives 7. For 30820102 the total is 0x0102 + 4 = 262.
  struct Case {
    const char* bytes;
    size_t available;  // 0: all
    uint32_t count;
    size_t total;
  } cases[] = {
      {"3001AA3002BBCC", 0, 2, 7},   {"3001AA3002BBCC", 0, 1, 3},
      {"3001AA3002BBCC", 0, 5, 7},   {"FFFF00", 0, 1, 0},
      {"3001AA", 2, 1, 0},           {"308103", 0, 1, 6},  // 81: next byte + 3, even beyond what is here
      {"30820102", 0, 1, 262},       {"3082", 3, 1, 0},    // the two length bytes lie beyond: no reading past
      {"3083010203", 0, 1, 0},       {"300000", 0, 1, 0},
      {"3080", 3, 1, 130},  // 80 counts as L + 2
      {"3001AAFFFF3001BB", 0, 3, 3},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Hex(c.bytes);
    const size_t available = c.available ? c.available : bytes.size();
    // A copy of exactly the available bytes: ASan sees any read past them.
    std::vector<uint8_t> exact(bytes.begin(),
                               bytes.begin() + static_cast<long>(std::min(available, bytes.size())));
    // Where a row claims more bytes than its hex holds, the rest is filled with 00: 3082 with 3
    // available becomes 308200, which has only one of its two length bytes.
    exact.resize(available);
    EXPECT_EQ(CCard::GetTlvLength(exact.data(), available, c.count), c.total) << c.bytes;
  }
}

// A card that reads the serial file from a script.
class SerialCard : public CCard {
 public:
  using CCard::CCard;
  // Stands in for a driver's Read and checks what GetSerialNumber asks for: the fixed path, index
  // 0 and no PIN. Like a driver it copies at most the caller's room and reports the real count,
  // which is how a short file becomes visible.
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t) override {
    ++reads;
    EXPECT_EQ(ToHex(Bytes(path.bytes(), path.bytes() + path.size())), "3F000002");
    EXPECT_EQ(path.index, 0u);
    EXPECT_FALSE(pin.HasPin());
    const size_t n = std::min<size_t>(content.size(), data.count);
    std::memcpy(data.data, content.data(), n);
    data.count = static_cast<uint32_t>(n);
    return result;
  }
  Bytes content;
  CK_RV result = CKR_OK;
  int reads = 0;
};

// The digits are two big-endian numbers in swapped order: bytes 4 and 5 as five digits, then bytes
// 0 to 3 as ten. Here 002A is 42, giving 00042, and 00000102 is 258, giving 0000000258. All bits
// set give 65535 and 4294967295, so the widths can never overflow.
TEST(GetSerialNumber, FifteenDigitsFromTheSerialFile) {
  CScriptedReader reader(1, CScriptedReader::kAtr);
  SerialCard card(&reader);
  card.content = Hex("00000102002A0000");
  char text[20] = {};
  size_t length = 14;
  EXPECT_EQ(card.GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
  // The room is checked first, so a buffer that is too small costs no card access.
  EXPECT_EQ(card.reads, 0);
  length = sizeof text;
  ASSERT_EQ(card.GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(std::string(text, length), "000420000000258");

  card.content = Hex("FFFFFFFFFFFF");
  // Exactly 15 is enough; the text is measured by its length and needs no room for a terminator.
  length = 15;
  ASSERT_EQ(card.GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "655354294967295");

  card.content = Hex("0001");  // short file: no digits from bytes it did not send
  length = 15;
  EXPECT_EQ(card.GetSerialNumber(text, &length), CKR_DEVICE_ERROR);
  card.result = CKR_PIN_INCORRECT;
  card.content = Hex("00000102002A0000");
  // The file content is complete again, so the error can only come from Read, and it must reach
  // the caller unchanged.
  EXPECT_EQ(card.GetSerialNumber(text, &length), CKR_PIN_INCORRECT);
}

TEST(CardDefaults, NotSupportedAndMechanisms) {
  CScriptedReader reader(1, CScriptedReader::kAtr);
  CCard card(&reader);
  PinRecord pin;
  CardPath path;
  DataBlob blob;
  EXPECT_EQ(card.Select(path), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.VerifyPin(pin), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.Read(path, blob, pin, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, path, pin, blob, blob), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.GenerateRandom(blob), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.GetKeyFileSize(1024, nullptr, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 3u);
  EXPECT_TRUE(reader.sent().empty()) << "defaults send nothing";

  CK_ULONG count = 0;
  CK_MECHANISM_TYPE list[2] = {};
  // With a list but a count of 0 the call fails and still stores the number needed, so a caller
  // can retry with it. A null list is the plain size query and succeeds.
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 0;
  EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  count = 2;
  ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_PKCS);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);

  CK_UTF8CHAR model[16];
  card.GetModel(model, sizeof model);
  // The model is filled up with blanks to the full 16 characters and has no terminator, so it must
  // be compared by length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(model), sizeof model), "<Unknown>       ");
}

// The return code tells which way the PIN went: the base class's VerifyPin can only answer
// CKR_FUNCTION_NOT_SUPPORTED, so CKR_OK means the reader's PIN pad took it. Once the pad is armed
// for verifying, the call goes to VerifyPin again.
TEST(PresentPin, PinPadReaderTakesThePinUnlessArmed) {
  CScriptedReader reader(1, CScriptedReader::kAtr);
  CCard card(&reader);
  PinRecord pin;
  pin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("1234"), 4);
  EXPECT_EQ(card.PresentPin(pin), CKR_FUNCTION_NOT_SUPPORTED) << "no pin pad: the driver's VerifyPin";
  reader.SetPinPad(true);
  EXPECT_EQ(card.PresentPin(pin), CKR_OK);
  reader.SetPinPadMode(CReader::kPinPadVerify);
  EXPECT_EQ(card.PresentPin(pin), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(CardRecords, PathCopiesAndPinWipe) {
  static const uint8_t kBytes[] = {0x3F, 0x00, 0x50, 0x15};
  CardPath own;
  ASSERT_TRUE(own.SetOwn(kBytes, sizeof kBytes));
  CardPath copy = own;
  EXPECT_TRUE(copy.UsesOwn()) << "a copy points at its own store";
  // A plain member-wise copy would leave the pointer aimed at the store of the source, and it
  // would dangle once that is gone.
  EXPECT_EQ(copy.bytes(), copy.own);
  EXPECT_EQ(std::memcmp(copy.bytes(), kBytes, 4), 0);
  CardPath view(kBytes, sizeof kBytes, 7);
  CardPath viewCopy = view;
  // A view keeps pointing at the caller's bytes even when copied, so those bytes must outlive
  // every copy.
  EXPECT_EQ(viewCopy.bytes(), kBytes);
  EXPECT_EQ(viewCopy.index, 7u);
  uint8_t tooLong[32] = {};
  EXPECT_FALSE(own.SetOwn(tooLong, sizeof tooLong));
  // A refused SetOwn leaves the previous path of four bytes in place.
  EXPECT_EQ(own.size(), 4u);

  PinRecord pin;
  std::string longPin(80, '7');
  pin.Set(kPinBitUser2, reinterpret_cast<const uint8_t*>(longPin.data()), longPin.size());
  EXPECT_EQ(pin.length, 64u) << "cut to 64 bytes";
  pin.Wipe();
  EXPECT_EQ(pin.length, 0u);
  // Wiping must clear the whole array and not just the length, or the digits would stay in memory.
  for (uint8_t b : pin.pin) EXPECT_EQ(b, 0);

  CardKeyRecord key;
  Bytes big(514, 1);
  // The length passed, 517, is more than the vector holds, so Set has to refuse it before it
  // touches the data.
  EXPECT_FALSE(key.modulus.Set(big.data(), big.size() + 3)) << "refused, not cut";
  EXPECT_TRUE(key.modulus.Set(big.data(), 513));
  EXPECT_FALSE(key.prime1.Set(big.data(), 261));
}

// A map in the shape of the drivers': exact words, then SW1, then a mask.
constexpr StatusWordRule kRules[] = {
    SwExact(0x9000, CKR_OK),
    SwExact(0x6983, CKR_PIN_LOCKED),
    SwExact(0x6A84, CKR_DEVICE_MEMORY),
    SwFirst(0x61, CKR_OK),
    SwFirst(0x63, CKR_PIN_INCORRECT),
    SwFirst(0x69, CKR_PIN_INCORRECT),
    SwMasked(0xF0FF, 0x9000, CKR_OK),
    SwMasked(0xF0FF, 0x9004, CKR_PIN_INCORRECT),
};
constexpr StatusWordMap kMap{kRules, CKR_DEVICE_ERROR};
// Also shows that the evaluator works at compile time, and that the exact rule for 6983 wins over
// the later one for all of 69xx.
static_assert(MapStatusWordWith(kMap, 0x6983) == CKR_PIN_LOCKED);

// The first rule that fits decides, so exact entries must stand before the broader ones. 9F04 fits
// no exact or SW1 rule; masked with F0FF it becomes 9004, a wrong PIN. 9F10 becomes 9010, fits
// nothing and falls through to the map's default.
TEST(StatusWords, OneEvaluatorInRuleOrder) {
  struct Case {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x6983, CKR_PIN_LOCKED},
      {0x6982, CKR_PIN_INCORRECT},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x6100, CKR_OK},
      {0x63C2, CKR_PIN_INCORRECT},
      {0x9100, CKR_OK},
      {0x9F04, CKR_PIN_INCORRECT},
      {0x9F10, CKR_DEVICE_ERROR},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6A82, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(MapStatusWordWith(kMap, c.sw), c.rv) << std::hex << c.sw;
}

}  // namespace
