// The card handler over a scripted reader with a test driver: a swapped
// card never gets the old card's PIN, the PIN cache holds the PIN as given,
// the output the driver gets for Sign and Decrypt, PIN rules per slot,
// token flags, deferred identification, and logout against the polling
// thread's removal cleanup (run again under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p11/attributes.h"
#include "p11/card/card.h"
#include "p11/card/card_drivers.h"
#include "p11/card/profile.h"
#include "p11/card/status_words.h"
#include "p11/card/token/handler_sc.h"
#include "p11/object.h"
#include "p11/token.h"
#include "tests/card/card_fixture.h"
#include "tests/support/scripted_reader.h"

namespace {

using testsupport::CScriptedReader;
using Bytes = std::vector<uint8_t>;

// The two ATRs differ in one digit, 1044 against 1043, and both fit the pattern the fixture
// registers, so the same test driver serves either card and a swap shows only in the ATR itself.
constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";
constexpr const char* kOtherAtr = "3B9F96801FC00068104305014649534531C80100008F";

// The exact rule takes 9000 alone, while the second goes by the first byte: 63C2, which tests
// queue as a wrong PIN, becomes CKR_PIN_INCORRECT. A status that neither rule matches, such as
// 6982, becomes CKR_DEVICE_ERROR.
constexpr StatusWordRule kRules[] = {SwExact(0x9000, CKR_OK), SwFirst(0x63, CKR_PIN_INCORRECT)};
constexpr StatusWordMap kMap{kRules, CKR_DEVICE_ERROR};

// What the test driver saw of the last Sign or Decrypt.
std::atomic<uint32_t> gOutputCapacity{0};
// Whether the test card has a command that ends its security status.
std::atomic<bool> gLogoutCommand{false};

// A reader that resets its card when asked, and counts the resets.
class CResettingReader : public CScriptedReader {
 public:
  using CScriptedReader::CScriptedReader;
  // The reset is only counted. The scripted card and its queued answers stay as they are, so tests
  // can tell the handler's own reset from a swapped card.
  CK_RV ResetCard() override {
    ++resets;
    return CKR_OK;
  }
  // Atomic because the thread test logs out on one thread while another polls the same reader.
  std::atomic<int> resets{0};
};

// A card that speaks VERIFY, CHANGE REFERENCE DATA and a signature command,
// and overwrites the PINs it is given, as formatting in place does.
class TestDriver : public CCard {
 public:
  explicit TestDriver(CReader* reader) : CCard(reader) {
    model_ = "Test card";
    type_ = kCardTypeSetCos44;
  }
  // The PIN is sent first and overwritten afterwards, on success and failure alike. A caller that
  // handed over its cached record instead of a copy would find 0xEE bytes in the cache.
  CK_RV VerifyPin(PinRecord& pin) override {
    CK_RV rv = Exchange(0x20, pin.reference, pin.pin, pin.length);
    Scribble(pin);
    return rv;
  }
  // With the flag off the base class decides, and the logout test then expects one reader reset.
  // With it on, the command 80 22 07 00 goes out and its status word gives the result.
  CK_RV LogoutAll() override {
    if (!gLogoutCommand) return CCard::LogoutAll();
    uint16_t sw = 0;
    CK_RV rv = SendApdu(0x80, 0x22, 0x07, 0x00, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout);
    return rv != CKR_OK ? rv : MapStatusWordWith(kMap, sw);
  }
  // The card gets the old PIN directly followed by the new one, with no separator or padding: 1234
  // and 56789 make nine data bytes. They are joined in a buffer of their own before both records
  // are overwritten.
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override {
    Bytes data(oldPin.pin, oldPin.pin + oldPin.length);
    data.insert(data.end(), newPin.pin, newPin.pin + newPin.length);
    CK_RV rv = Exchange(0x24, oldPin.reference, data.data(), data.size());
    Scribble(oldPin);
    Scribble(newPin);
    return rv;
  }
  // P2 names the PIN being unblocked, not the PUK, so it comes from the new PIN's record. Both
  // records are left intact here, unlike in ChangePin.
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override {
    Bytes data(puk.pin, puk.pin + puk.length);
    data.insert(data.end(), newPin.pin, newPin.pin + newPin.length);
    return Exchange(0x2C, newPin.reference, data.data(), data.size());
  }
  // Sign and Decrypt share Private and differ only in P1. Mechanism and path are ignored, so the
  // tests see the buffers and the PIN traffic and no real key selection.
  CK_RV Sign(CK_MECHANISM_TYPE, const CardPath&, PinRecord& pin, const DataBlob& in, DataBlob& out) override {
    return Private(0x9E, pin, in, out);
  }
  CK_RV Decrypt(CK_MECHANISM_TYPE, const CardPath&, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override {
    return Private(0x80, pin, in, out);
  }

  // The signature is the one the card factory calls. The ATR bytes and their length are not
  // needed, since the registered pattern has already chosen this driver.
  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t*, size_t) {
    return std::make_unique<TestDriver>(reader);
  }

 private:
  // A transport error is returned as it is. The status word is mapped only after the exchange
  // succeeded, because sw holds nothing from the card otherwise.
  CK_RV Exchange(uint8_t ins, uint8_t p2, const uint8_t* data, size_t length) {
    uint16_t sw = 0;
    CK_RV rv = SendApdu(0x00, ins, 0x00, p2, data, length, nullptr, nullptr, &sw, kApduTimeout);
    return rv != CKR_OK ? rv : MapStatusWordWith(kMap, sw);
  }
  // Overwrites the bytes in use and keeps the length, so a shared record would still look like a
  // PIN of the right size but compare unequal.
  static void Scribble(PinRecord& pin) {
    for (uint32_t i = 0; i < pin.length; ++i) pin.pin[i] = 0xEE;
  }
  // One private-key operation: note the room offered, present the PIN if the record holds one,
  // then send the command. A refused PIN ends it early, so the key command never follows a failed
  // VERIFY.
  CK_RV Private(uint8_t p1, PinRecord& pin, const DataBlob& in, DataBlob& out) {
    // Noted before anything is sent, so the tests read what the handler offered even when the PIN
    // or the command fails.
    gOutputCapacity = out.count;
    if (pin.HasPin()) {
      CK_RV rv = PresentPin(pin);
      if (rv != CKR_OK) return rv;
    }
    uint16_t sw = 0;
    // The length goes in as the room available and comes back as the bytes received. out.count
    // takes it over only after a successful transmission, so a transport error leaves the caller's
    // count alone.
    size_t length = out.count;
    CK_RV rv = SendApdu(0x00, 0x2A, p1, 0x9A, in.data, in.count, out.data, &length, &sw, kApduTimeoutCrypto);
    if (rv != CKR_OK) return rv;
    out.count = static_cast<uint32_t>(length);
    return MapStatusWordWith(kMap, sw);
  }
};

// A profile with its own PIN description and PIN count.
struct ProfileSettings {
  uint32_t pinCount = 1;
  uint8_t maxLength = 8;
  // With the defaults the card has one initialised user PIN of 4 to 8 characters; GetPinInfo
  // supplies the lower bound.
  uint32_t flags = kPinFlagInitialized;
  uint32_t type = kProfileTypeBase;
  // Public data objects "data 0", "data 1", ... of 4 bytes each, read with
  // one READ BINARY through the reader; the read of one fails: the card
  // refuses it, gives no answer, or leaves the reader on the way.
  uint32_t dataObjects = 0;
  // No object has index -1, so with the default no read fails.
  int failedRead = -1;
  enum class Failure { kRefused, kMute, kLeaves } failure = Failure::kRefused;
  // Must point to the live reader before dataObjects is raised above 0, since ReadFile uses it
  // without a check. It is not owned.
  CScriptedReader* reader = nullptr;
};
// The profile reads this at each call instead of copying it, so a test can change the PIN
// description of a card that is already identified. As a global it outlives a test, and SetUp has
// to restore the defaults.
ProfileSettings gProfile;

class TestProfile : public CProfile {
 public:
  using CProfile::CProfile;
  uint32_t GetPinCount() override { return gProfile.pinCount; }
  uint32_t GetType() override { return gProfile.type; }
  // The base class fills the description first and the three test values go over it; the other
  // order would lose them. The base class's result is passed on unchanged.
  CK_RV GetPinInfo(uint8_t pinBit, PinInfo* info) override {
    CK_RV rv = CProfile::GetPinInfo(pinBit, info);
    info->minLength = 4;
    info->maxLength = gProfile.maxLength;
    info->flags = gProfile.flags;
    return rv;
  }
  // Each call yields one object and advances the cursor. Once the cursor reaches dataObjects the
  // answer is CKR_FUNCTION_NOT_SUPPORTED, which with the default of 0 is what the first call
  // gives.
  CK_RV ListDataObjects(ProfileObjectEntry& entry) override {
    if (entry.cursor >= gProfile.dataObjects) return CKR_FUNCTION_NOT_SUPPORTED;
    label_ = "data " + std::to_string(entry.cursor);
    // The entry points into label_ and does not own the text, so a label is valid only until the
    // next call or the end of the profile.
    entry.label = {static_cast<uint32_t>(label_.size()), reinterpret_cast<uint8_t*>(label_.data())};
    static const uint8_t kPath[] = {0x3F, 0x00, 0x50, 0x15};
    // The cursor becomes the path's index, which is how ReadFile later knows which object is
    // wanted.
    entry.reference = CardPath(kPath, sizeof kPath, entry.cursor);
    entry.reference.length = 4;
    entry.access = kPinBitUser1;
    ++entry.cursor;
    return CKR_OK;
  }
  // Queues the answer itself and then reads through the reader, so the handler's reader sees the
  // failure as it would with a real card. The three failures return the same code from here; what
  // sets them apart is the state the reader is left in.
  CK_RV ReadFile(const CardPath& path, DataBlob& data, PinRecord&, uint32_t) override {
    const bool fails = static_cast<int>(path.index) == gProfile.failedRead;
    if (fails && gProfile.failure == ProfileSettings::Failure::kLeaves) gProfile.reader->Remove();
    gProfile.reader->Answer(!fails                                                   ? "646464649000"
                            : gProfile.failure == ProfileSettings::Failure::kRefused ? "6982"
                                                                                     : "");
    const uint8_t read[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
    uint8_t answer[8] = {};
    size_t length = sizeof answer;
    CK_RV rv = gProfile.reader->ConnectAndTransmit(read, sizeof read, answer, &length, kApduTimeout);
    // A good answer is four data bytes and the two bytes of 9000, six in all. A refusal such as
    // 6982 has only two bytes and ends here, although the exchange itself succeeded.
    if (rv != CKR_OK || length != 6) return CKR_DEVICE_ERROR;
    // data.count is the caller's room on entry and the bytes delivered on return, so a smaller
    // buffer gets a shortened object and no overrun.
    data.count = std::min<uint32_t>(data.count, 4);
    std::memcpy(data.data, answer, data.count);
    return CKR_OK;
  }
  static std::unique_ptr<CProfile> Make(CCard* card, CCache* cache) {
    return std::make_unique<TestProfile>(card, cache);
  }

 private:
  // Storage behind the label pointer that ListDataObjects hands out.
  std::string label_;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Counts sent commands by the start of their upper-case hex text. A longer prefix is stricter:
// 0020 counts any VERIFY, while 002000010431323334 is VERIFY for reference 01 with four bytes, the
// PIN 1234.
int CountSent(const CScriptedReader& reader, const std::string& prefix) {
  int n = 0;
  for (const std::string& apdu : reader.sent()) n += StartsWith(apdu, prefix) ? 1 : 0;
  return n;
}

void SetBuffer(CBuffer& buffer, const std::string& text) { buffer.Assign(text.data(), text.size()); }

class HandlerTest : public CardTest {
 protected:
  // The driver and the profile factory must be in place before the first CheckCard, because that
  // call identifies the card and picks both. Each test therefore starts with an identified card
  // and nobody logged in.
  void SetUp() override {
    CardTest::SetUp();
    gProfile = ProfileSettings();
    gLogoutCommand = false;
    CardFactorySetTestDriver("3B9F9-801FC-0068----050-4649534531C80-------", TestDriver::Create);
    CHandlerSC::SetProfileFactoryForTest(TestProfile::Make);
    auto reader = std::make_unique<CResettingReader>(1, kAtr);
    // The handler takes over the reader, so the plain pointer is fetched before the move. It
    // serves to script the reader and is to be used only while the handler is open.
    reader_ = reader.get();
    ASSERT_EQ(handler_.OpenReader(std::move(reader)), CKR_OK);
    ASSERT_TRUE(handler_.CheckCard(1, true, false));
  }
  void TearDown() override {
    // The handler closes first, while the test driver and profile factory it works with are still
    // registered.
    handler_.Close();
    CHandlerSC::SetProfileFactoryForTest(nullptr);
    CardFactorySetTestDriver(nullptr, nullptr);
    CardTest::TearDown();
  }

  // A card key as the object loaders make it.
  CK_OBJECT_HANDLE AddKey(size_t modulusLength, CK_ULONG access) {
    auto* key = new CObject;
    // The modulus length is what matters, not its content: the handler sizes output buffers by it.
    Bytes modulus(modulusLength, 0xC5);
    const uint8_t reference[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
    EXPECT_EQ(key->SetULong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_OK);
    key->SetULong(CKA_KEY_TYPE, CKK_RSA);
    key->SetValue(CKA_MODULUS, modulus.data(), modulus.size());
    key->SetValue(CKA_X_CARD_REF, reference, sizeof reference);
    key->SetULong(CKA_X_CARD_INDEX, 0x81);
    // The access bits carry both the rules, such as private or log out after signing, and the PIN
    // bit that ties the key to a slot's PIN.
    key->SetULong(CKA_X_ACCESS, access);
    CK_ULONG handle = 0;
    EXPECT_EQ(handler_.objects().Add(key, &handle), CKR_OK);
    return handle;
  }

  CK_RV Login(CK_SLOT_ID slot, const std::string& pin, CK_USER_TYPE user = CKU_USER) {
    CBuffer buffer;
    SetBuffer(buffer, pin);
    return handler_.Login(slot, user, buffer);
  }

  // Reads the cache through a fresh record, so the result shows what the handler holds, not what a
  // driver did to its own copy. With nothing cached the record's length stays 0.
  std::string CachedPin(CK_SLOT_ID slot) {
    PinRecord record;
    handler_.GetCachedPin(slot, &record);
    return std::string(reinterpret_cast<const char*>(record.pin), record.length);
  }

  CK_RV Sign(CK_SLOT_ID slot, CK_OBJECT_HANDLE key, CBuffer& out, const CBuffer* operationPin = nullptr) {
    CBuffer in;
    SetBuffer(in, "0123456789abcdef0123");
    // The default answers each command that has no queued answer, so it covers the VERIFY as well
    // as the signature. It carries no data, so callers of this helper check return codes and
    // traffic, not a signature.
    reader_->SetDefault("9000");
    return handler_.Sign(slot, CKM_RSA_PKCS, key, in, out, operationPin);
  }

  CHandlerSC handler_;
  CResettingReader* reader_ = nullptr;
};

// The login sends one VERIFY and the signature sends its own again from the cache. The list is
// cleared between them so that the second count covers the signature alone.
TEST_F(HandlerTest, SignPresentsTheCachedPinToTheSameCard) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1) << "VERIFY with the PIN";
  const CK_OBJECT_HANDLE key = AddKey(128, kAccessSign | kAccessPrivate | kPinBitUser1);
  reader_->ClearSent();
  CBuffer out;
  ASSERT_EQ(Sign(1, key, out), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1);
  EXPECT_EQ(CountSent(*reader_, "002A9E9A"), 1);
}

// Each case leaves the handler one clue only: the reader's event count with an equal ATR, or a
// different ATR with no event counted. Either one must be enough to drop the old card's state.
TEST_F(HandlerTest, SwappedCardNeverGetsTheOldPin) {
  struct Case {
    const char* name;
    const char* atr;
    bool countEvent;
  } cases[] = {
      {"same ATR, the reader counted the swap", kAtr, true},
      {"another ATR, the reader did not count", kOtherAtr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round goes back to the first ATR and identifies that card before logging in, so the
    // second round does not depend on what the first left inserted.
    reader_->Swap(kAtr, false);
    ASSERT_TRUE(handler_.CheckCard(1, true, false));
    ASSERT_EQ(Login(1, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE key = AddKey(128, kAccessSign | kAccessPrivate | kPinBitUser1);
    // Another card inside one poll interval (or with Poll 0): no poll saw it.
    reader_->Swap(c.atr, c.countEvent);
    reader_->ClearSent();
    CBuffer out;
    // The swap is noticed before the key is looked up. If it were noticed later, the handle would
    // still resolve and the cached PIN could go to the new card.
    EXPECT_EQ(Sign(1, key, out), CKR_KEY_HANDLE_INVALID) << "the old card's objects are gone";
    // The short prefix counts a VERIFY with any PIN or reference, not just the old one.
    EXPECT_EQ(CountSent(*reader_, "0020"), 0) << "no VERIFY reached the new card";
    EXPECT_FALSE(handler_.IsLoggedIn(1, CKU_USER));
    EXPECT_EQ(CachedPin(1), "");
    EXPECT_TRUE(Traced("HandlerSC - Card removed"));
  }
}

TEST_F(HandlerTest, PollingSeesASwapWithinOneInterval) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  reader_->Swap(kAtr, true);
  // True means that a card is present now, not that it is the same card. The lost login and the
  // empty cache are what show the change.
  EXPECT_TRUE(handler_.CheckCard(1, true, false)) << "removed and inserted: the new card shows";
  EXPECT_FALSE(handler_.IsLoggedIn(1, kAnyUser));
  EXPECT_EQ(CachedPin(1), "");
}

TEST_F(HandlerTest, PinCacheHoldsThePinAsGiven) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  EXPECT_EQ(CachedPin(1), "1234") << "the driver overwrote its copy only";
  CBuffer oldPin, newPin;
  SetBuffer(oldPin, "1234");
  SetBuffer(newPin, "56789");
  ASSERT_EQ(handler_.SetPin(1, oldPin, newPin), CKR_OK);
  EXPECT_EQ(CachedPin(1), "56789");
  // The length byte 09 is 4 + 5 characters. The prefix then shows 1234 followed by the first four
  // characters of 56789.
  EXPECT_EQ(CountSent(*reader_, "00240001093132333435363738"), 1);

  // Without a login the change caches nothing.
  handler_.Logout(1);
  // The PINs swap roles to undo the change. The call needs no login, and it must not create one as
  // a side effect.
  ASSERT_EQ(handler_.SetPin(1, newPin, oldPin), CKR_OK);
  EXPECT_EQ(CachedPin(1), "");
  EXPECT_FALSE(handler_.IsLoggedIn(1, CKU_USER));

  // A PIN longer than 64 bytes is cut, in the card's copy and the cache.
  gProfile.maxLength = 64;
  // The profile's limit is raised from 8 to 64 first, so that the 64-byte cut is what shortens the
  // 70 characters.
  ASSERT_EQ(Login(1, std::string(70, '7')), CKR_OK);
  EXPECT_EQ(CachedPin(1), std::string(64, '7'));
}

std::atomic<int> gWipes{0};
void CountWipe(const unsigned char* data, size_t n) {
  // all_of is true for an empty range, so the length check keeps empty blocks from counting as a
  // wipe.
  if (n > 0 && std::all_of(data, data + n, [](unsigned char b) { return b == 0xFF; })) ++gWipes;
}

TEST_F(HandlerTest, LogoutWipesTheCachedPin) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  gWipes = 0;
  // Installed after the login and removed right after the logout, so wipes of temporary buffers
  // before and after do not count.
  SetWipeObserverForTest(CountWipe);
  handler_.Logout(1);
  SetWipeObserverForTest(nullptr);
  // At least one, not exactly one, since the logout may wipe other buffers too.
  EXPECT_GE(gWipes.load(), 1) << "the cache's block went through 0xFF before 0x00";
  EXPECT_EQ(CachedPin(1), "");
}

TEST_F(HandlerTest, FailedLoginLogsTheSlotOut) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  EXPECT_TRUE(handler_.IsLoggedIn(1, CKU_USER));
  // The queued answer goes to the next command, the VERIFY of the second login. That slot was
  // logged in already, so this shows that a failed attempt also ends the earlier login.
  reader_->Answer("63C2");
  EXPECT_EQ(Login(1, "9999"), CKR_PIN_INCORRECT);
  EXPECT_FALSE(handler_.IsLoggedIn(1, kAnyUser));
  EXPECT_EQ(CachedPin(1), "");
  EXPECT_TRUE(Traced("HandlerSC - Slot 1 logged out"));
}

// For a signature the driver is offered exactly the modulus length, 128, whether the caller's
// buffer holds 0, 100 or 512 bytes. Decrypt keeps a larger buffer at its full 512 and grows an
// empty one to 128.
TEST_F(HandlerTest, DriverOutputIsTheModulusLength) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  const CK_OBJECT_HANDLE key = AddKey(128, kAccessSign | kAccessDecrypt | kPinBitUser1);
  struct Case {
    const char* name;
    bool sign;
    size_t capacity;
    uint32_t seen;
  } cases[] = {
      {"sign, larger buffer", true, 512, 128},        {"sign, empty buffer grows", true, 0, 128},
      {"sign, short buffer grows", true, 100, 128},   {"decrypt, larger buffer", false, 512, 512},
      {"decrypt, empty buffer grows", false, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBuffer out;
    if (c.capacity > 0) {
      ASSERT_EQ(out.Reserve(c.capacity), CKR_OK);
    }
    CBuffer in;
    SetBuffer(in, "data");
    // 256 hex digits are 128 bytes, the size of the modulus. The VERIFY gets the same answer and
    // still passes, because only its status word is looked at.
    reader_->SetDefault(std::string(256, 'A') + "9000");  // VERIFY too
    CK_RV rv = c.sign ? handler_.Sign(1, CKM_RSA_PKCS, key, in, out)
                      : handler_.Decrypt(1, CKM_RSA_PKCS, key, in, out);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(gOutputCapacity.load(), c.seen);
    // The length follows the card's answer: Decrypt with room for 512 bytes also ends at 128.
    EXPECT_EQ(out.GetLength(), 128u) << "what the card produced, cut to what it was given";
  }
}

// The login's PIN serves one signature with the key: the slot is logged
// out, the card forgets the PIN, and the next signature needs it again.
TEST_F(HandlerTest, LogoutAfterSignKey) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  const CK_OBJECT_HANDLE key =
      AddKey(64, kAccessSign | kAccessDecrypt | kAccessLogoutAfterSign | kAccessPrivate | kPinBitUser1);
  reader_->ClearSent();
  CBuffer out;
  ASSERT_EQ(Sign(1, key, out), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1);
  EXPECT_FALSE(handler_.IsLoggedIn(1, CKU_USER));
  // The test card has no logout command here, so its security status ends by a reset.
  EXPECT_EQ(reader_->resets.load(), 1) << "the card forgot the PIN it was shown";
  reader_->ClearSent();
  // The key is still known after the logout, so the answer concerns the login and not the handle.
  EXPECT_EQ(Sign(1, key, out), CKR_USER_NOT_LOGGED_IN) << "the next signature needs the PIN again";
  CBuffer in;
  SetBuffer(in, "data");
  EXPECT_EQ(handler_.Decrypt(1, CKM_RSA_PKCS, key, in, out), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(reader_->sent().empty()) << "nothing reached the card";
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  reader_->ClearSent();
  ASSERT_EQ(Sign(1, key, out), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1) << "a new login, a new VERIFY";
}

// The PIN of a context-specific login serves the one operation in place of
// the login's, which stays.
TEST_F(HandlerTest, AnOperationPinServesOneUseAndKeepsTheLogin) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  const CK_OBJECT_HANDLE key =
      AddKey(64, kAccessSign | kAccessLogoutAfterSign | kAccessPrivate | kPinBitUser1);
  reader_->ClearSent();
  CBuffer pin;
  SetBuffer(pin, "4321");
  CBuffer out;
  ASSERT_EQ(Sign(1, key, out, &pin), CKR_OK);
  // 34333231 is 4321, the operation's PIN; the login's 1234 would read 31323334.
  EXPECT_EQ(CountSent(*reader_, "002000010434333231"), 1) << "the operation's PIN";
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 0) << "not the cached one";
  EXPECT_TRUE(handler_.IsLoggedIn(1, CKU_USER));
  EXPECT_EQ(CachedPin(1), "1234");
  // The reset makes the card forget, while the handler keeps its cached PIN. The next signature
  // can therefore present 1234 without a new login.
  EXPECT_EQ(reader_->resets.load(), 1);
  reader_->ClearSent();
  ASSERT_EQ(Sign(1, key, out), CKR_OK) << "without one, the login's PIN serves once";
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1);
  // This time the login's own PIN was used, so the key's logout-after-sign rule ends the login.
  EXPECT_FALSE(handler_.IsLoggedIn(1, kAnyUser));
}

// A context-specific login only checks the PIN. Unlike a failed user login, which logs the slot
// out, a wrong PIN here leaves the login and the cached 1234 in place.
TEST_F(HandlerTest, ContextLoginChecksThePinAndChangesNoLogin) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  reader_->ClearSent();
  ASSERT_EQ(Login(1, "4321", CKU_CONTEXT_SPECIFIC), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010434333231"), 1);
  EXPECT_EQ(reader_->resets.load(), 1) << "what the VERIFY opened closes at once";
  reader_->Answer("63C2");
  EXPECT_EQ(Login(1, "9999", CKU_CONTEXT_SPECIFIC), CKR_PIN_INCORRECT);
  EXPECT_TRUE(handler_.IsLoggedIn(1, CKU_USER));
  EXPECT_EQ(CachedPin(1), "1234");
}

TEST_F(HandlerTest, KeysOfALoggedOutSlotReachNoCard) {
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  const CK_OBJECT_HANDLE key = AddKey(128, kAccessSign | kAccessDecrypt | kAccessPrivate | kPinBitUser1);
  CBuffer out;
  ASSERT_EQ(Sign(1, key, out), CKR_OK);
  handler_.Logout(1);
  reader_->ClearSent();
  // A logout keeps the object list, so the handle stays valid and the missing login is reported.
  // After a card swap the same call gives CKR_KEY_HANDLE_INVALID.
  EXPECT_EQ(Sign(1, key, out), CKR_USER_NOT_LOGGED_IN);
  CBuffer in;
  SetBuffer(in, "data");
  EXPECT_EQ(handler_.Decrypt(1, CKM_RSA_PKCS, key, in, out), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(reader_->sent().empty());
  EXPECT_TRUE(Traced("HandlerSC - User not logged in"));
}

// The card's own security status ends with a logout: its logout command
// where it has one, else a reset.
TEST_F(HandlerTest, LogoutEndsTheCardsSecurityStatus) {
  struct Case {
    const char* what;
    bool command;
    int resets;
    const char* trace;
  } cases[] = {{"a card with a logout command", true, 0, "HandlerSC - Card logged out"},
               {"any other card", false, 1, "HandlerSC - Card reset"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gLogoutCommand = c.command;
    ASSERT_EQ(Login(1, "1234"), CKR_OK);
    reader_->ClearSent();
    // The counter runs on across the rounds and earlier logouts, so it starts from zero for each
    // case.
    reader_->resets = 0;
    ASSERT_EQ(handler_.Logout(1), CKR_OK);
    EXPECT_EQ(CountSent(*reader_, "80220700"), c.command ? 1 : 0);
    EXPECT_EQ(reader_->resets.load(), c.resets);
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_TRUE(handler_.CheckCard(1, true, false)) << "the handler's own reset is no other card";
  }
}

// A logout after signing on one slot leaves the reader's other slots
// logged in: they present their PINs again at their next operation.
TEST_F(HandlerTest, OtherSlotsKeepTheirPinsAfterALogoutAfterSign) {
  // The fixture identified a card with one PIN. The count is raised and the card checked again
  // before the second slot is used.
  gProfile.pinCount = 2;
  ASSERT_TRUE(handler_.CheckCard(1, true, false));
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  ASSERT_EQ(Login(2, "5678"), CKR_OK);
  const CK_OBJECT_HANDLE first = AddKey(128, kAccessSign | kAccessPrivate | kPinBitUser1);
  const CK_OBJECT_HANDLE second =
      AddKey(128, kAccessSign | kAccessPrivate | kAccessLogoutAfterSign | kPinBitUser2);
  CBuffer out;
  ASSERT_EQ(Sign(2, second, out), CKR_OK);
  EXPECT_FALSE(handler_.IsLoggedIn(2, kAnyUser));
  // One reset ends the security status for the whole card, slot 1's included. Slot 1 goes on
  // working because its PIN is still cached and is presented again, which the VERIFY count below
  // shows.
  EXPECT_EQ(reader_->resets.load(), 1);
  reader_->ClearSent();
  ASSERT_EQ(Sign(1, first, out), CKR_OK);
  EXPECT_EQ(CountSent(*reader_, "002000010431323334"), 1);
  EXPECT_TRUE(handler_.IsLoggedIn(1, CKU_USER));
  EXPECT_EQ(CachedPin(1), "1234");
}

// Slot 1 may change its PIN, and slot 3 may unblock but not change. Slot 2 is logged in as SO here
// and may do neither.
TEST_F(HandlerTest, PinChangeAndUnblockRulesPerSlot) {
  gProfile.pinCount = 3;
  ASSERT_TRUE(handler_.CheckCard(1, true, false));
  CBuffer a, b;
  SetBuffer(a, "1234");
  SetBuffer(b, "5678");
  EXPECT_EQ(handler_.SetPin(3, a, b), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(Traced("HandlerSC - Only user pin may be changed"));
  EXPECT_EQ(handler_.UnlockPin(3, a, b), CKR_OK) << "the third slot may unblock";
  ASSERT_EQ(Login(2, "12345678", CKU_SO), CKR_OK);
  EXPECT_EQ(handler_.GetPinBit(2), kPinBitSo);
  EXPECT_TRUE(handler_.IsLoggedIn(2, CKU_SO));
  EXPECT_FALSE(handler_.IsLoggedIn(2, CKU_USER));
  EXPECT_EQ(handler_.SetPin(2, a, b), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handler_.UnlockPin(2, a, b), CKR_FUNCTION_FAILED);
  // The SO login on slot 2 does not get in the way of slot 1's change.
  EXPECT_EQ(handler_.SetPin(1, a, b), CKR_OK);
}

// A maximum length of 0 means a card without a PIN: no login flags appear, even with the locked
// bit set, and a PIN pad adds just its own flag. With a length of 8, login required and PIN
// initialised appear in each row, whatever the profile's flags.
TEST_F(HandlerTest, TokenFlagsFromThePinDescription) {
  struct Case {
    uint8_t maxLength;
    uint32_t flags;
    bool pinPad;
    CK_FLAGS expected;
  } cases[] = {
      {8, kPinFlagInitialized, false, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED},
      {8, kPinFlagCountLow, false, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW},
      {8, kPinFlagFinalTry, false, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_FINAL_TRY},
      {8, kPinFlagLocked, false, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED},
      {8, kPinFlagTransport, false,
       CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED},
      {0, kPinFlagLocked, false, 0},
      {0, 0, true, CKF_PROTECTED_AUTHENTICATION_PATH},
  };
  for (const Case& c : cases) {
    // Settings change between calls without a new detection, so GetTokenInfo has to ask the
    // profile each time.
    gProfile.maxLength = c.maxLength;
    gProfile.flags = c.flags;
    reader_->SetPinPad(c.pinPad);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(handler_.GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, c.expected) << std::hex << c.flags;
    EXPECT_EQ(info.ulMaxPinLen, c.maxLength);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    // Token info text is padded with blanks and has no terminator, so the string is built with an
    // explicit length: nine characters and seven blanks make 16.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "Test card       ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 10), "Smart Card");
  }
  // A card with an application layout is an initialised token.
  gProfile = ProfileSettings();
  gProfile.type = kProfileTypePkcs15;
  reader_->SetPinPad(false);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(handler_.GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
}

// A slot without a token still answers GetSlotInfo, merely without CKF_TOKEN_PRESENT, while
// GetTokenInfo fails for it.
TEST_F(HandlerTest, OnePinCardShowsOneToken) {
  EXPECT_TRUE(handler_.CheckCard(1, true, false));
  EXPECT_FALSE(handler_.CheckCard(2, true, false));
  EXPECT_FALSE(handler_.CheckCard(3, true, false));
  EXPECT_EQ(handler_.GetSlotState(1), 1);
  EXPECT_EQ(handler_.GetSlotState(2), 0);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(handler_.GetTokenInfo(2, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_INFO slot{};
  ASSERT_EQ(handler_.GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  ASSERT_EQ(handler_.GetSlotInfo(2, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

TEST_F(HandlerTest, RemovalLogsEverySlotOutAndDeferredIdentification) {
  gProfile.pinCount = 2;
  ASSERT_TRUE(handler_.CheckCard(1, true, false));
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  ASSERT_EQ(Login(2, "5678"), CKR_OK);
  reader_->Remove();
  // Only slot 1 is polled, yet the removal must log out slot 2 as well, since both slots share the
  // reader and its card.
  EXPECT_FALSE(handler_.CheckCard(1, true, false));
  EXPECT_TRUE(Traced("HandlerSC - Card removed"));
  EXPECT_FALSE(handler_.IsLoggedIn(1, kAnyUser));
  EXPECT_FALSE(handler_.IsLoggedIn(2, kAnyUser));
  EXPECT_EQ(CachedPin(2), "");

  reader_->Insert();
  EXPECT_TRUE(handler_.CheckCard(1, true, true)) << "deferred: the reader's presence";
  EXPECT_TRUE(handler_.CheckCard(2, true, true));
  // Until the card is identified its PIN count is unknown, so even slot 3 reports a card. After
  // identification this two-PIN card leaves slot 3 empty, as the last check shows.
  EXPECT_TRUE(handler_.CheckCard(3, false, false)) << "pending: every slot asks the reader";
  EXPECT_EQ(handler_.GetSlotState(1), 0) << "not identified yet";
  EXPECT_TRUE(handler_.CheckCard(1, false, false)) << "the first slot's token call identifies";
  EXPECT_EQ(handler_.GetSlotState(1), 1);
  EXPECT_EQ(handler_.GetSlotState(2), 1);
  EXPECT_FALSE(handler_.CheckCard(3, false, false));
}

// One object the card refuses is left out of a search; a card that stops
// answering while the objects load fails the search, nothing of the list is
// kept, and a card that left answers as gone.
TEST_F(HandlerTest, ACardLeavingWhileObjectsLoadFailsTheSearch) {
  using Failure = ProfileSettings::Failure;
  struct Case {
    const char* what;
    Failure failure;
    CK_RV rv;
    CK_ULONG found;
    bool present;
  } cases[] = {{"one object refused", Failure::kRefused, CKR_OK, 2, true},
               {"the card stops answering", Failure::kMute, CKR_DEVICE_ERROR, 0, false},
               {"the card leaves", Failure::kLeaves, CKR_TOKEN_NOT_PRESENT, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round needs a card in the reader, whatever the one before did to it.
    reader_->Insert();
    gProfile.dataObjects = 3;
    gProfile.failedRead = 1;
    gProfile.failure = c.failure;
    gProfile.reader = reader_;
    ASSERT_EQ(handler_.Detect(), CKR_OK);
    CAttributes all;
    // An empty template matches all objects, so the count shows what was loaded.
    ASSERT_EQ(all.Reset(0), CKR_OK);
    CK_OBJECT_HANDLE found[8] = {};
    // Goes in as the room in the array and comes back as the number found.
    CK_ULONG count = 8;
    const CK_RV rv = handler_.FindObjects(1, all, found, &count);
    EXPECT_EQ(rv, c.rv);
    if (rv == CKR_OK) {
      EXPECT_EQ(count, c.found);
    }
    CK_ULONG cursor = 0;
    size_t left = 0;
    while (handler_.objects().Next(&cursor) != nullptr) ++left;
    EXPECT_EQ(left, c.found);
    EXPECT_EQ(handler_.GetSlotState(1) != 0, c.present) << "a card that failed the list is identified anew";
  }
  // The settings outlive the test but the reader belongs to the handler, so the pointer must not
  // stay behind.
  gProfile.reader = nullptr;
}

TEST_F(HandlerTest, NoCardFailsDetect) {
  reader_->Remove();
  CK_TOKEN_INFO info{};
  // No detection runs before this call, so GetTokenInfo has to notice the missing card itself.
  EXPECT_EQ(handler_.GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_TRUE(Traced("HandlerSC - Detect failed"));
  EXPECT_EQ(Login(1, "1234"), CKR_TOKEN_NOT_PRESENT);
}

// Application threads log out and ask while the polling thread cleans up
// after removals.
TEST_F(HandlerTest, LogoutAgainstRemovalCleanup) {
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    for (int i = 0; i < 300; ++i) {
      // Even rounds remove the card and odd ones insert it, so the checks below meet 150 removals,
      // with logins and logouts running against them.
      if (i % 2 == 0) {
        reader_->Remove();
      } else {
        reader_->Insert();
      }
      handler_.CheckCard(1, true, false);
      handler_.CheckCard(2, true, false);
    }
    stop = true;
  });
  std::thread application([&] {
    PinRecord record;
    while (!stop) {
      (void)Login(1, "1234");
      handler_.IsLoggedIn(1, CKU_USER);
      handler_.GetCachedPin(1, &record);
      handler_.Logout(1);
      handler_.TestAndClearChanged(1);
      handler_.MarkChanged(record);
      handler_.GetSlotState(1);
      handler_.CheckCard(1, false, false);
    }
  });
  // The polling thread runs a fixed number of rounds and sets stop at its end, which is what lets
  // the application thread leave its loop.
  poller.join();
  application.join();
  SUCCEED();
}

}  // namespace
