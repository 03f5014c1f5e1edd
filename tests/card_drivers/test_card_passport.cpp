// The ePassport driver against scripted chips: the ICAO Doc 9303 worked
// example value for value (keys, cryptograms, the protected SELECT and READ
// BINARY), then transcripts made with independent cryptography
// (make_passport_vectors.py) for chunked reads, the end of a short file,
// malformed and unauthenticated answers and the session's end.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_passport.h"
#include "tests/support/scripted_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One exchange in hex, the command expected and the chip's answer. It has to be declared before
// the vectors are included, since they are arrays of this type.
struct PassportStep {
  const char* command;
  const char* answer;
};

#include "tests/card_drivers/passport_vectors.inc"

using testsupport::CScriptedReader;

// ICAO Doc 9303 worked example.
constexpr char kMrz[] = "L898902C<369080619406236";
// The chain starts here: the MRZ text gives this seed, and the seed gives the encryption and MAC
// keys on the next two lines, which serve only the mutual authentication.
constexpr char kSeed[] = "239AB9CB282DAF66231DC5A4DF6BFBAE";
constexpr char kEnc[] = "AB94FDECF2674FDFB9B391F85D7F76F2";
constexpr char kMac[] = "7962D9ECE03D1ACD4C76089DCE131543";
constexpr char kRndIcc[] = "4608F91988702212";
constexpr char kRndIfd[] = "781723860C06C226";
constexpr char kKIfd[] = "0B795240CB7049B01C19B33E32804F0B";
// By Doc 9303 these 32 bytes encrypt the reader's nonce, the chip's nonce and the reader's key
// half, 8 + 8 + 16. The eight bytes that follow are the MAC over the cryptogram.
constexpr char kEIfd[] = "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2";
constexpr char kMIfd[] = "5F1448EEA8AD90A7";
// 40 bytes: a 32-byte cryptogram and its 8-byte MAC, without the status word, which the tests add
// themselves.
constexpr char kChipAnswer[] =
    "46B9342A41396CD7386BF5803104D7CEDC122B9132139BAF2EEDC94EE178534F2F2D235D074D7449";
constexpr char kKsEnc[] = "979EC13B1CBFE9DCD01AB0FED307EAE5";
constexpr char kKsMac[] = "F1CB1F1FB5ADF208806B89DC579DC1F8";
// The counter starts as the last four bytes of the chip's nonce, 88702212, followed by the last
// four of the reader's nonce, 0C06C226.
constexpr char kSsc[] = "887022120C06C226";
// The two sides' key halves XORed, by Doc 9303. The same derivation that made the first pair of
// keys turns it into the session keys.
constexpr char kSessionSeed[] = "0036D272F5C350ACAC50C3F572D23600";

std::string Hex(const uint8_t* b, size_t n) { return CScriptedReader::Hex(b, n); }
Bytes B(const std::string& hex) { return CScriptedReader::Bytes(hex); }

// The driver with its state in view and the example's random bytes.
class CTestPassport : public CCardPassport {
 public:
  // The base class is built before queue_, so the callback it is given may run only after
  // construction. It captures this, which ties it to this very object.
  explicit CTestPassport(CReader* reader)
      : CCardPassport(reader, [this](uint8_t* out, size_t n) { return Draw(out, n); }) {
    // The key half is queued before the nonce because the driver draws them in that order, 16
    // bytes and then 8.
    queue_.push_back(B(kKIfd));
    queue_.push_back(B(kRndIfd));
  }
  bool Draw(uint8_t* out, size_t n) {
    // A request of another size fails like an empty queue. A change in the order or the length of
    // the draws thus breaks the authentication instead of passing unnoticed.
    if (queue_.empty() || queue_.front().size() != n) return false;
    std::memcpy(out, queue_.front().data(), n);
    queue_.pop_front();
    return true;
  }
  std::string Ssc() const { return Hex(ssc_, sizeof ssc_); }
  std::string KsEnc() const { return Hex(ksEnc_, sizeof ksEnc_); }
  std::string KsMac() const { return Hex(ksMac_, sizeof ksMac_); }
  // Every byte only BAC needs is zero.
  bool BacStateWiped() const {
    const Bytes zero(16, 0);
    return std::memcmp(kEnc_, zero.data(), 16) == 0 && std::memcmp(kMac_, zero.data(), 16) == 0 &&
           std::memcmp(rndIfd_, zero.data(), 8) == 0 && std::memcmp(rndIcc_, zero.data(), 8) == 0;
  }
  // Covers the session flag and both session keys. The counter is not looked at.
  bool SessionWiped() const {
    const Bytes zero(16, 0);
    return !HasSession() && std::memcmp(ksEnc_, zero.data(), 16) == 0 &&
           std::memcmp(ksMac_, zero.data(), 16) == 0;
  }
  // Public so that a test can refill it for a second authentication or empty it to make the random
  // source fail.
  std::deque<Bytes> queue_;
};

// The MRZ text takes the place of a PIN and travels in the officer's record, the only kind this
// driver accepts.
PinRecord Mrz(const char* text = kMrz) {
  PinRecord pin;
  pin.Set(kPinBitSo, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  return pin;
}

// The commands of BAC on a T=1 reader, with the chip's answer.
void ExpectBac(CScriptedReader& reader, const std::string& answer = std::string(kChipAnswer) + "9000") {
  // The script fixes the order: the application by name, an eight-byte challenge, then EXTERNAL
  // AUTHENTICATE. Its Lc 28 hex covers the 32-byte cryptogram and 8-byte MAC, and the same length
  // is asked for in return. The answer can be replaced so that tests can make the last step fail.
  reader.Expect("00A4040007A000000247100100", "9000");
  reader.Expect("0084000008", std::string(kRndIcc) + "9000");
  reader.Expect("0082000028" + std::string(kEIfd) + kMIfd + "28", answer);
}

// Taking the array by reference lets the compiler supply the number of steps, so it cannot differ
// from the table.
template <size_t N>
void ExpectSteps(CScriptedReader& reader, const PassportStep (&steps)[N]) {
  for (const PassportStep& s : steps) reader.Expect(s.command, s.answer);
}

CardPath Fid(const char* hex, CardPath* keep) {
  const Bytes b = B(hex);
  keep->SetOwn(b.data(), b.size());
  return *keep;
}

// ----- the worked example ---------------------------------------------------------

TEST(PassportIcao, KeySeedAndBasicAccessControlKeys) {
  CScriptedReader reader(1);
  CCardPassport card(&reader);
  uint8_t seed[16], enc[16], mac[16];
  ASSERT_EQ(card.ComputeKeySeed(reinterpret_cast<const uint8_t*>(kMrz), std::strlen(kMrz), seed), CKR_OK);
  EXPECT_EQ(Hex(seed, 16), kSeed);
  ASSERT_EQ(card.DeriveKeys(seed, enc, mac), CKR_OK);
  EXPECT_EQ(Hex(enc, 16), kEnc);
  EXPECT_EQ(Hex(mac, 16), kMac);
  const Bytes session = B(kSessionSeed);
  // DeriveKeys runs a second time on the session seed, which shows that one function serves both
  // pairs of keys.
  ASSERT_EQ(card.DeriveKeys(session.data(), enc, mac), CKR_OK);
  EXPECT_EQ(Hex(enc, 16), kKsEnc);
  EXPECT_EQ(Hex(mac, 16), kKsMac);
  // Nothing was scripted, and the keys are computed without the chip.
  EXPECT_TRUE(reader.Done());
}

TEST(PassportIcao, MacOfTheCryptogramAndOfEightBytes) {
  CScriptedReader reader(1);
  CCardPassport card(&reader);
  const Bytes key = B(kMac);
  const Bytes e = B(kEIfd);
  uint8_t mac[8];
  // A null counter gives the plain MAC, the form used for the authentication cryptogram.
  ASSERT_EQ(card.ComputeMac(nullptr, key.data(), e.data(), e.size(), mac), CKR_OK);
  EXPECT_EQ(Hex(mac, 8), kMIfd);
  // Eight bytes are two blocks: the data and a whole block of padding.
  const uint8_t eight[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(card.ComputeMac(nullptr, key.data(), eight, 8, mac), CKR_OK);
  EXPECT_EQ(Hex(mac, 8), kMacOfEightBytes);
  // With a counter, the counter is incremented (with carry) first.
  uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  // The counter is changed in place. Starting from FF in the last byte makes the carry visible:
  // the result is 0100, not 0000.
  ASSERT_EQ(card.ComputeMac(counter, key.data(), eight, 8, mac), CKR_OK);
  EXPECT_EQ(Hex(counter, 8), "0000000000000100");
}

// The fixed random bytes make the outcome repeatable, so the keys and the counter can be compared
// with the worked example. The last check makes sure that the first keys and both nonces are gone
// once the session exists.
TEST(PassportIcao, BacGivesTheSessionKeysAndCounterAndWipesTheRest) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK) << reader.Report();
  EXPECT_TRUE(reader.Done()) << reader.Report();
  EXPECT_EQ(card.KsEnc(), kKsEnc);
  EXPECT_EQ(card.KsMac(), kKsMac);
  EXPECT_EQ(card.Ssc(), kSsc);
  EXPECT_TRUE(card.BacStateWiped());
}

TEST(PassportIcao, ProtectedSelectAndReadsOfEfCom) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  ExpectSteps(reader, kComSteps);
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
  // The caller offers far more room than the file needs, so the length that comes back in count
  // must have been found from the file itself.
  uint8_t buffer[65536];
  DataBlob data{sizeof buffer, buffer};
  CardPath keep;
  ASSERT_EQ(card.Read(Fid("011E", &keep), data, pin, 1), CKR_OK) << reader.Report();
  EXPECT_EQ(Hex(buffer, data.count), kComResult);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(PassportIcao, AStatusAnswerIsTheProtectedStatusObject) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  // Only the first step, the protected SELECT, is scripted, because SendSecure is called directly
  // and once.
  reader.Expect(kComSteps[0].command, kComSteps[0].answer);
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
  // The data object is passed with its content still in the clear. Its length 09 already stands
  // for the encrypted form: the indicator byte 01 and the one eight-byte block that the file
  // identifier 011E is padded to.
  const Bytes select = B("870901011E");
  uint8_t response[256];
  size_t length = sizeof response;
  uint16_t sw = 0;
  ASSERT_EQ(
      card.SendSecure(0x00, 0xA4, 0x02, 0x0C, select.data(), select.size(), response, &length, &sw, 500),
      CKR_OK)
      << reader.Report();
  // What comes back is the status object 99 02 alone, without the MAC object, and the status
  // inside it is also handed out in sw.
  EXPECT_EQ(Hex(response, length), "99029000");
  EXPECT_EQ(sw, 0x9000);
}

// ----- reading -------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const PassportStep* steps;
  // The arrays differ in length and steps is a bare pointer, so the number has to be kept beside
  // it.
  size_t count;
  const char* fid;
  CK_RV rv;
  const char* result;
  // Tells a broken answer, which must end the session, from a read that merely fails.
  bool sessionAfter;
};

// Expands to two initialisers, the pointer and the count. It works only on a real array, since
// std::size does not accept a pointer.
#define STEPS(a) a, std::size(a)

TEST(PassportRead, Transcripts) {
  // The three failures do not end alike. An answer whose DO'87 claims more bytes than came costs
  // the session, while a file that yields no progress or goes beyond offset 7FFF fails with the
  // session intact.
  const ReadCase cases[] = {
      {"chunked after the head", STEPS(kChunkedSteps), "0102", CKR_OK, kChunkedResult, true},
      {"6282 ends a short file", STEPS(kEndOfFileSteps), "0101", CKR_OK, kEndOfFileResult, true},
      {"DO'87 past the answer", STEPS(kLongCryptogramSteps), "0101", CKR_DEVICE_ERROR, "", false},
      {"no progress", STEPS(kNoProgressSteps), "0101", CKR_DEVICE_ERROR, "", true},
      {"beyond offset 7FFF", STEPS(kTooLongSteps), "0102", CKR_DEVICE_ERROR, "", true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    CScriptedReader reader(1);
    ExpectBac(reader);
    for (size_t i = 0; i < c.count; ++i) reader.Expect(c.steps[i].command, c.steps[i].answer);
    CTestPassport card(&reader);
    PinRecord pin = Mrz();
    ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
    std::vector<uint8_t> buffer(65536, 0xEE);
    DataBlob data{static_cast<uint32_t>(buffer.size()), buffer.data()};
    CardPath keep;
    EXPECT_EQ(card.Read(Fid(c.fid, &keep), data, pin, 1), c.rv) << reader.Report();
    // For the failing rows the expected text is empty, so count must be 0 after an error.
    EXPECT_EQ(Hex(buffer.data(), data.count), c.result);
    EXPECT_EQ(card.HasSession(), c.sessionAfter);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

// The missing file is reported inside a properly protected answer, so both counters still agree.
// The second read proves it, as its transcript only matches if the counter has moved on correctly.
TEST(PassportRead, AProtectedErrorKeepsTheSession) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  ExpectSteps(reader, kMissingThenComSteps);
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
  uint8_t buffer[256];
  DataBlob data{sizeof buffer, buffer};
  CardPath keep;
  EXPECT_EQ(card.Read(Fid("0105", &keep), data, pin, 1), CKR_DEVICE_ERROR);
  EXPECT_TRUE(card.HasSession());
  // The failed read has overwritten count, so the room is stated again.
  data.count = sizeof buffer;
  ASSERT_EQ(card.Read(Fid("011E", &keep), data, pin, 1), CKR_OK) << reader.Report();
  EXPECT_EQ(Hex(buffer, data.count), kMissingThenComResult);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// A wrong MAC anywhere ends the session: no data, keys wiped, and nothing
// more is sent until a new BAC.
TEST(PassportRead, ABadMacEndsTheSessionWithoutData) {
  // Each round breaks the answer of a later step: the SELECT first, then each of the reads. Steps
  // before it are answered correctly, and none after it is scripted, because the driver has to
  // stop there.
  for (size_t broken = 0; broken < std::size(kComSteps); ++broken) {
    SCOPED_TRACE(broken);
    CScriptedReader reader(1);
    ExpectBac(reader);
    for (size_t i = 0; i <= broken; ++i) {
      std::string answer = kComSteps[i].answer;
      // The last four hex digits are the status word, so the fifth from the end is the last digit
      // of the MAC. Swapping it for 1 or 0 always changes it.
      if (i == broken) answer[answer.size() - 5] = answer[answer.size() - 5] == '0' ? '1' : '0';
      reader.Expect(kComSteps[i].command, answer);
    }
    CTestPassport card(&reader);
    PinRecord pin = Mrz();
    ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
    // The EE filling makes leftovers visible. When a later step is broken, the head of the file
    // has already been read, and its first four bytes must not be found in the buffer.
    std::vector<uint8_t> buffer(256, 0xEE);
    DataBlob data{static_cast<uint32_t>(buffer.size()), buffer.data()};
    CardPath keep;
    EXPECT_EQ(card.Read(Fid("011E", &keep), data, pin, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(data.count, 0u);
    // Bytes read before the failure are not left behind either.
    EXPECT_NE(Hex(buffer.data(), 4), std::string(kComResult).substr(0, 8));
    EXPECT_TRUE(card.SessionWiped());
    data.count = static_cast<uint32_t>(buffer.size());
    // The same call now returns a different code: without a session it is refused before any
    // command, whereas the first attempt failed on the chip's answer.
    EXPECT_EQ(card.Read(Fid("011E", &keep), data, pin, 1), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(PassportRead, AnAnswerWithoutMacEndsTheSession) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  // A bare 9000 looks like success but carries no proof of where it came from. The driver treats
  // it like a wrong MAC and wipes the session.
  reader.Expect(kComSteps[0].command, "9000");
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
  CardPath keep;
  EXPECT_EQ(card.Select(Fid("011E", &keep)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(card.SessionWiped());
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(PassportRead, NeedsTheOfficerRecordAndASession) {
  CScriptedReader reader(1);
  CTestPassport card(&reader);
  uint8_t buffer[64];
  DataBlob data{sizeof buffer, buffer};
  CardPath keep;
  PinRecord none;
  // Two separate refusals: a record that is not the officer's gives a device error, while the
  // right record without a session gives a failed function. Select takes no record and meets only
  // the second check.
  EXPECT_EQ(card.Read(Fid("0101", &keep), data, none, 1), CKR_DEVICE_ERROR);
  PinRecord so = Mrz();
  EXPECT_EQ(card.Read(Fid("0101", &keep), data, so, 1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card.Select(Fid("0101", &keep)), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(reader.sent().empty());
}

// ----- basic access control failures ------------------------------------------------------

TEST(PassportBac, UserPinsAreRefusedWithoutACommand) {
  CScriptedReader reader(1);
  CTestPassport card(&reader);
  // A user PIN, a PUK or a record with no bit cannot stand in for the MRZ and is answered as a
  // wrong PIN, with neither the chip nor its challenge used.
  for (uint8_t bit : {kPinBitUser1, kPinBitUser2, kPinBitNone, kPinBitPuk}) {
    PinRecord pin;
    pin.Set(bit, reinterpret_cast<const uint8_t*>("1234"), 4);
    EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_INCORRECT) << static_cast<int>(bit);
  }
  EXPECT_TRUE(reader.sent().empty());
  EXPECT_FALSE(card.HasSession());
}

TEST(PassportBac, FailuresLeaveNoSessionAndNoKeys) {
  std::string badMac = std::string(kChipAnswer) + "9000";
  // Counting from the end, four digits are the status word, so this changes the second to last
  // digit of the MAC.
  badMac[badMac.size() - 6] = badMac[badMac.size() - 6] == '0' ? '1' : '0';
  // Only the 6300 from the chip means that the MRZ was wrong; an answer that fails the driver's
  // own checks is a device error. The short one keeps 78 hex digits, 39 bytes where 40 are needed.
  const struct {
    const char* name;
    std::string answer;
    CK_RV rv;
  } cases[] = {
      {"wrong MRZ", "6300", CKR_PIN_INCORRECT},
      {"answer MAC", badMac, CKR_DEVICE_ERROR},
      {"nonce", std::string(kBacAnswerWrongNonce) + "9000", CKR_DEVICE_ERROR},
      {"short answer", std::string(kChipAnswer).substr(0, 78) + "9000", CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CScriptedReader reader(1);
    ExpectBac(reader, c.answer);
    CTestPassport card(&reader);
    PinRecord pin = Mrz();
    EXPECT_EQ(card.VerifyPin(pin), c.rv);
    EXPECT_TRUE(card.SessionWiped());
    // The wiping must happen on the way out of each failure too, not only after a success.
    EXPECT_TRUE(card.BacStateWiped());
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(PassportBac, ANewBacAfterAFailedOneReplacesTheSession) {
  CScriptedReader reader(1);
  ExpectBac(reader);
  ExpectBac(reader, "6300");
  CTestPassport card(&reader);
  PinRecord pin = Mrz();
  ASSERT_EQ(card.VerifyPin(pin), CKR_OK);
  // The first authentication used up both values. Queuing the same ones again makes the second
  // send exactly the commands that ExpectBac describes.
  card.queue_.push_back(B(kKIfd));
  card.queue_.push_back(B(kRndIfd));
  PinRecord again = Mrz();
  EXPECT_EQ(card.VerifyPin(again), CKR_PIN_INCORRECT);
  // The good session does not survive a failed attempt to replace it.
  EXPECT_TRUE(card.SessionWiped());
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(PassportBac, NoRandomBytesNoCommandAfterTheSelect) {
  CScriptedReader reader(1);
  reader.Expect("00A4040007A000000247100100", "9000");
  CTestPassport card(&reader);
  // With the queue empty the draw fails after the application was selected. No challenge is
  // scripted, so the random bytes must be drawn before the chip is asked for its nonce.
  card.queue_.clear();
  PinRecord pin = Mrz();
  EXPECT_EQ(card.VerifyPin(pin), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- identity, mechanisms, status words, the factory ----------------------------------------

TEST(Passport, IdentityAndNoMechanisms) {
  CScriptedReader reader(1);
  CCardPassport card(&reader);
  EXPECT_EQ(card.type(), kCardTypePlain);
  EXPECT_STREQ(card.manufacturer(), "Setec");
  EXPECT_STREQ(card.model(), "ePassport");
  EXPECT_EQ(card.versionMajor(), 1);
  EXPECT_EQ(card.versionMinor(), 0);
  CK_ULONG count = 5;
  // A null list asks for the count alone, and the 5 put in beforehand must be replaced by 0.
  EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  CK_MECHANISM_INFO info;
  EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  PinRecord a, b;
  EXPECT_EQ(card.ChangePin(a, b), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.UnlockPin(a, b), CKR_FUNCTION_NOT_SUPPORTED);
  uint8_t challenge[12];
  // Twelve bytes take two commands, eight and then the remaining four, and the parts are joined in
  // the order they came.
  reader.Expect("0084000008", "01020304050607089000");
  reader.Expect("0084000004", "0A0B0C0D9000");
  EXPECT_EQ(card.GetChallenge(challenge, sizeof challenge), CKR_OK);
  EXPECT_EQ(Hex(challenge, sizeof challenge), "01020304050607080A0B0C0D");
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(Passport, StatusWords) {
  CScriptedReader reader(1);
  CCardPassport card(&reader);
  // This map differs from the Gemplus one: 6A82 is a device error here, not a wrong PIN, and 9F08
  // counts as success. 6282 is an error as a plain status, although a read takes it as the end of
  // a short file.
  const struct {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x6984, CKR_PIN_LOCKED},
      {0x6983, CKR_PIN_LOCKED},
      {0x6A82, CKR_DEVICE_ERROR},
      {0x6282, CKR_DEVICE_ERROR},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x9804, CKR_PIN_INCORRECT},
      {0x9840, CKR_PIN_LOCKED},
      {0x6110, CKR_OK},
      {0x9F08, CKR_OK},
      {0x63C1, CKR_PIN_INCORRECT},
      {0x6988, CKR_PIN_INCORRECT},
      {0x6A80, CKR_PIN_INCORRECT},
      {0x6D00, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(card.MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
}

TEST(Passport, TheFactoryBuildsItForItsAtr) {
  const CardFamily& family = CardFamilyOf(CardFamilyId::kPassport);
  ASSERT_NE(family.create, nullptr);
  const Bytes atr = B("3BF59100FF918171FE400042000100009B");
  // MatchAtr takes the ATR as hex text with its length in digits: 17 bytes make 34.
  EXPECT_TRUE(CCard::MatchAtr(family.atrList, Hex(atr.data(), atr.size()).c_str(), 34));
  CScriptedReader reader(1);
  std::unique_ptr<CCard> card = family.create(&reader, atr.data(), atr.size());
  ASSERT_NE(card, nullptr);
  // The reported type is only the plain card type, so the cast is what shows that the passport
  // class was built.
  EXPECT_NE(dynamic_cast<CCardPassport*>(card.get()), nullptr);
}

}  // namespace
