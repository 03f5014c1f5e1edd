// The profile factory and the PKCS #15 profile over card images: the bench's
// SetCOS image and a two-PIN card built by the asn1crypto oracle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "p11/card/profile_pkcs15.h"
#include "tests/card/profile_card.h"
#include "tests/support/scripted_reader.h"

using pkcs15test::Bytes;
using pkcs15test::Hex;

namespace {

// Each test puts files on a simulated card, lets a profile read them and compares what the profile
// reports with fixed values. The fixture tests call Load first, since the profile pointer is null
// until then, and then query the profile; list calls go through ListAll, which turns the entries
// into plain strings. The remaining tests work without the fixture: they build a profile directly,
// or call the factory on a card holding at most a directory file, and run a table of cases. Card
// state such as remaining tries or PINs shown can be set or inspected behind the profile's back,
// which is how the tests tell what reached the card.
const std::string kSetcosImage = VRN_SOURCE_DIR "/tests/sim/cards/setcos441.json";

// Token fields are blank-padded and carry no terminator, so the size bounds the text. For a field
// of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, which yields an empty
// string.
std::string Field(const CK_UTF8CHAR* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string Text(const DataBlob& blob) {
  return std::string(reinterpret_cast<const char*>(blob.data), blob.count);
}
std::string HexOf(const DataBlob& blob) { return Hex(DerValue{blob.data, blob.count}); }
std::string PathOf(const CardPath& path) { return Hex(DerValue{path.bytes(), path.size()}); }

// Holds copies as text, so an entry stays valid after the next list call has overwritten the
// ProfileObjectEntry it came from.
struct Listed {
  uint32_t type;
  std::string path;
  uint32_t index;
  std::string id;
  std::string label;
  uint32_t access;
};

// Works with any of the profile's list methods wrapped in a lambda. The end of a list and a real
// error look the same here, as both merely stop the loop, so callers assert the size before they
// index the result.
template <typename List>
std::vector<Listed> ListAll(List list) {
  std::vector<Listed> out;
  // One entry serves the whole walk because it carries the list position between calls; a new
  // entry per call would return the first object again and again.
  ProfileObjectEntry entry;
  // The cap of 300 keeps a list method that never reports its end from hanging the test run.
  for (int guard = 0; guard < 300 && list(entry) == CKR_OK; ++guard)
    out.push_back({entry.type, PathOf(entry.reference), entry.reference.index, HexOf(entry.id),
                   Text(entry.label), entry.access});
  return out;
}

// The profile gets a raw pointer to the card, and the fixture owns both. Members are destroyed in
// reverse order of declaration, so declaring card_ before profile_ keeps the card alive until the
// profile is gone.
class ProfileTest : public ::testing::Test {
 protected:
  // Takes either the path of a JSON image or the name of a built-in card such as "two-pin".
  void Load(const std::string& image) {
    card_ = std::make_unique<CImageCard>();
    card_->files = CImageCard::Files(image);
    // Separates an image that could not be loaded from a card the factory did not recognise.
    ASSERT_FALSE(card_->files.empty());
    profile_ = CProfile::Identify(card_.get(), nullptr);
    ASSERT_NE(profile_, nullptr);
    ASSERT_EQ(profile_->GetType(), kProfileTypePkcs15);
    ASSERT_EQ(profile_->Initialize(), CKR_OK);
  }
  // The static_cast is unchecked; it relies on Load having asserted the PKCS #15 type.
  CProfilePkcs15& pkcs15() { return static_cast<CProfilePkcs15&>(*profile_); }

  std::unique_ptr<CImageCard> card_;
  std::unique_ptr<CProfile> profile_;
};

TEST_F(ProfileTest, TheBenchImageGivesItsTokenInformation) {
  Load(kSetcosImage);
  // 3f00 is the master file, 5015 the application directory and 5031 the object directory file,
  // the standard's usual place.
  EXPECT_EQ(Hex(DerValue{pkcs15().odfPath().GetData(), pkcs15().odfPath().GetLength()}), "3f0050155031");
  EXPECT_EQ(Hex(DerValue{pkcs15().tokenInfoPath().GetData(), pkcs15().tokenInfoPath().GetLength()}),
            "3f0050155032");
  CK_UTF8CHAR field[32];
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser1, field, sizeof field), CKR_OK);
  EXPECT_EQ(Field(field, sizeof field), "Simulated SetCOS");
  ASSERT_EQ(profile_->GetManufacturerId(field, sizeof field), CKR_OK);
  EXPECT_EQ(Field(field, sizeof field), "Setec");
  ASSERT_EQ(profile_->GetSerialNumber(field, 16), CKR_OK);
  EXPECT_EQ(Field(field, 16), "000012340441");
  // The minor version starts at 9 because the expected value is 0: a call that left it untouched
  // would otherwise pass.
  uint8_t major = 0, minor = 9;
  profile_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(profile_->GetPinCount(), 1u);
  EXPECT_FALSE(profile_->HasPin(kPinBitUser2));
  PinInfo info;
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser1, &info), CKR_OK);
  EXPECT_EQ(info.minLength, 4);
  EXPECT_EQ(info.maxLength, 8);
  EXPECT_EQ(info.storedLength, 8);
  // Compared as a whole, so an extra flag fails too; the transport and tries-left flags must be
  // absent here.
  EXPECT_EQ(info.flags, kPinFlagInitialized | kPinFlagNeedsPadding | kPinFlagDigits);
  EXPECT_STREQ(info.label, "User PIN");
  EXPECT_EQ(PathOf(info.path), "3f00");
  uint8_t reference = 0;
  profile_->GetPinReference(kPinBitUser1, &reference);
  EXPECT_EQ(reference, 1);
  // The EF(DIR) identifier was selected.
  ASSERT_FALSE(card_->selectedAids.empty());
  EXPECT_EQ(card_->selectedAids[0], "a000000063504b43532d3135");
}

TEST_F(ProfileTest, TheBenchImageListsItsKeyAndCertificate) {
  Load(kSetcosImage);
  PinRecord pin;
  // The PIN record stays empty: listing private keys needs no PIN on this card.
  auto keys = ListAll([&](ProfileObjectEntry& e) { return profile_->ListPrivateKeys(e, pin); });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, "45");
  EXPECT_EQ(keys[0].label, "User key");
  EXPECT_EQ(keys[0].path, "3f0050154b01");
  EXPECT_EQ(keys[0].index, 0u);  // its key reference
  // The last term holds two PIN bytes. The high byte is the object's own PIN bit and the low byte
  // that of the slot it belongs to, both 1 on a card with one PIN.
  EXPECT_EQ(keys[0].access, kAccessPrivate | kAccessSensitive | kAccessPublicFromKey |
                                kAccessAlwaysSensitive | kAccessNeverExtractable | kAccessLocal |
                                kAccessDecrypt | kAccessSign | kAccessUnwrap | 0x0101);
  auto certificates = ListAll([&](ProfileObjectEntry& e) { return profile_->ListCertificates(e); });
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].label, "User certificate");
  EXPECT_EQ(certificates[0].id, "45");
  EXPECT_EQ(certificates[0].path, "3f0050154331");
  EXPECT_EQ(certificates[0].access, 0x0101u);
  // No PuKDF: the certificate gives the key's public key.
  auto publicKeys = ListAll([&](ProfileObjectEntry& e) { return profile_->ListPublicKeys(e); });
  ASSERT_EQ(publicKeys.size(), 1u);
  // Same path and id as the certificate above, so a reader of this public key has to take it out
  // of the certificate.
  EXPECT_EQ(publicKeys[0].path, "3f0050154331");
  EXPECT_EQ(publicKeys[0].id, "45");
  auto data = ListAll([&](ProfileObjectEntry& e) { return profile_->ListDataObjects(e); });
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].label, "Card Serial Number");
  // Three bytes cannot be a chain of two-byte file identifiers, so this path names no file on the
  // card. The SEIS profile lists its serial number object under the same path.
  EXPECT_EQ(data[0].path, "ffff00");
  EXPECT_EQ(data[0].access, 0xFFu);
  // This image lists no UpdateCount object and the count is 0; the two-PIN card further down lists
  // one and gives 7.
  EXPECT_EQ(profile_->GetUpdateCount(), 0);
}

TEST_F(ProfileTest, TwoPinsGiveTwoSlotsWithTheirLabelsAndKeys) {
  Load("two-pin");
  EXPECT_EQ(profile_->GetPinCount(), 2u);
  EXPECT_TRUE(profile_->HasPin(kPinBitUser2));
  EXPECT_FALSE(profile_->HasPin(kPinBitUser3));
  CK_UTF8CHAR field[32];
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser1, field, sizeof field), CKR_OK);
  // With more than one PIN the slot's PIN label follows the token label in parentheses, so that
  // the slots can be told apart. The one-PIN image above shows its token label alone.
  EXPECT_EQ(Field(field, sizeof field), "Card (Signature)");
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser2, field, sizeof field), CKR_OK);
  EXPECT_EQ(Field(field, sizeof field), "Card (Authentication)");
  ASSERT_EQ(profile_->GetSerialNumber(field, 16), CKR_OK);
  EXPECT_EQ(Field(field, 16), "12345678");

  PinInfo info;
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser2, &info), CKR_OK);
  EXPECT_STREQ(info.label, "Authentication");
  EXPECT_NE(info.flags & kPinFlagTransport, 0u);
  // The PUK bit is combined with a user's bit to ask for the PUK that belongs to that user's PIN.
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser1 | kPinBitPuk, &info), CKR_OK);
  EXPECT_STREQ(info.label, "PUK");
  EXPECT_NE(info.flags & kPinFlagUnblockingPin, 0u);
  ASSERT_EQ(profile_->GetPinInfo(kPinBitSo, &info), CKR_OK);
  EXPECT_STREQ(info.label, "Security officer");
  uint8_t reference = 0;
  profile_->GetPinReference(kPinBitUser2, &reference);
  EXPECT_EQ(reference, 2);

  PinRecord pin;
  auto keys = ListAll([&](ProfileObjectEntry& e) { return profile_->ListPrivateKeys(e, pin); });
  ASSERT_EQ(keys.size(), 2u);
  // The mask drops the usage flags and leaves the two PIN bytes.
  EXPECT_EQ(keys[0].access & 0xFFFF, 0x0101u);
  EXPECT_EQ(keys[1].access & 0xFFFF, 0x0202u);
  // The index carries the key reference, 2 for the authentication key, and not a position in a
  // file.
  EXPECT_EQ(keys[1].index, 2u);
  EXPECT_NE(keys[0].access & kAccessNonRepudiation, 0u);
  // Certificates without authId: their own PIN bit is 1, the key's PIN below.
  auto certificates = ListAll([&](ProfileObjectEntry& e) { return profile_->ListCertificates(e); });
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].access & 0xFFFF, 0x0101u);
  // The high byte 01 is the certificate's own PIN bit, while the low byte 02 comes from its key,
  // listed above as 0x0202. That low byte places the certificate in the second slot, next to the
  // key.
  EXPECT_EQ(certificates[1].access & 0xFFFF, 0x0102u);
  EXPECT_EQ(certificates[1].label, "Authentication certificate");

  auto data = ListAll([&](ProfileObjectEntry& e) { return profile_->ListDataObjects(e); });
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].label, "UpdateCount");
  EXPECT_EQ(profile_->GetUpdateCount(), 7);
}

TEST_F(ProfileTest, ATransportPinStopsBeingOneOnceChanged) {
  Load("two-pin");
  PinInfo info;
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser2, &info), CKR_OK);
  EXPECT_NE(info.flags & kPinFlagTransport, 0u);
  // The same profile object must answer differently right after this call, with no second
  // Initialize, so the transport state may not be a value fixed at load time.
  ASSERT_EQ(profile_->SetPinChangeTime(kPinBitUser2), CKR_OK);
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser2, &info), CKR_OK);
  EXPECT_EQ(info.flags & kPinFlagTransport, 0u);
}

TEST_F(ProfileTest, TriesLeftShowInThePinFlags) {
  Load("two-pin");
  // Each count maps to at most one flag: a locked PIN is not also reported as being on its final
  // try, and from three tries up none is set.
  struct Case {
    uint32_t tries;
    uint32_t flag;
  } cases[] = {{0, kPinFlagLocked}, {1, kPinFlagFinalTry}, {2, kPinFlagCountLow}, {3, 0}};
  for (const Case& c : cases) {
    // Changed on the card after Initialize, so the profile passes only if GetPinInfo looks at the
    // current count.
    card_->triesLeft[1] = c.tries;
    PinInfo info;
    ASSERT_EQ(profile_->GetPinInfo(kPinBitUser1, &info), CKR_OK);
    EXPECT_EQ(info.flags & (kPinFlagLocked | kPinFlagFinalTry | kPinFlagCountLow), c.flag) << c.tries;
  }
}

TEST_F(ProfileTest, VerifyPinSendsThePaddedPinWithItsReference) {
  Load(kSetcosImage);
  PinRecord pin;
  pin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("1234"), 4);
  ASSERT_EQ(profile_->VerifyPin(pin, true), CKR_OK);
  ASSERT_EQ(card_->verified.size(), 1u);
  // The four ASCII digits 31 32 33 34 are followed by four zero bytes, up to the stored length of
  // 8.
  EXPECT_EQ(card_->verified[0], "3132333400000000");
  // The caller set only the role and the digits; VerifyPin filled in the reference from the PIN's
  // description.
  EXPECT_EQ(pin.reference, 1);
  PinRecord shortPin;
  shortPin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("123"), 3);
  // Three characters are below the card's minimum of four.
  EXPECT_EQ(profile_->VerifyPin(shortPin, true), CKR_PIN_LEN_RANGE);
  PinRecord letters;
  letters.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("12a4"), 4);
  EXPECT_EQ(profile_->VerifyPin(letters, true), CKR_PIN_INVALID);
  // Still one: both bad PINs were turned down before the card saw them, so a typing error of this
  // kind uses up no try.
  EXPECT_EQ(card_->verified.size(), 1u);
}

// FormatPin over a profile whose one PIN the test describes.
class CDescribedProfile : public CProfile {
 public:
  // The card may be null because the PIN description comes from the override below; the pin-pad
  // test passes a real one, as FormatPin then depends on the reader.
  explicit CDescribedProfile(CCard* card = nullptr) : CProfile(card, nullptr) {}
  PinInfo pin;
  // Ignores which PIN is asked for, so one description stands for every role. A test has to fill
  // in the pin member before it calls FormatPin.
  CK_RV GetPinInfo(uint8_t, PinInfo* info) override {
    *info = pin;
    return CKR_OK;
  }
};

// With BCD, "12345" gives five nibbles and the pad character's nibble f fills the sixth: 12345f.
// The padding flag extends that to eight bytes. Without the case-sensitive flag letters are
// upper-cased, so "abc1" becomes 41424331. Trailing pad characters in the input are dropped, as
// 1234 followed by two ff bytes shows. The half-nibble flag keeps the low four bits of each
// character, so 'A', 41, becomes 01.
TEST(ProfileFormatPin, ConvertsAsThePinDescriptionSays) {
  struct Case {
    const char* pin;
    uint32_t flags;
    uint8_t pad;
    // The last row's 65 is refused even though its PIN is within the limits and no padding is
    // asked for.
    uint8_t stored;
    CK_RV rv;
    const char* formatted;
  } cases[] = {
      {"12345", kPinFlagDigits | kPinFlagBcd | kPinFlagInitialized, 0xFF, 8, CKR_OK, "12345f"},
      {"12345", kPinFlagDigits | kPinFlagBcd | kPinFlagNeedsPadding | kPinFlagInitialized, 0xFF, 8, CKR_OK,
       "12345fffffffffff"},
      {"abc1", kPinFlagInitialized, 0, 8, CKR_OK, "41424331"},
      {"abc1", kPinFlagCaseSensitive | kPinFlagInitialized, 0, 8, CKR_OK, "61626331"},
      {"abc1", kPinFlagDigits | kPinFlagInitialized, 0, 8, CKR_PIN_INVALID, ""},
      {"1234\xff\xff", kPinFlagInitialized, 0xFF, 8, CKR_OK, "31323334"},
      {"ABCD", kPinFlagHalfNibble | kPinFlagInitialized, 0, 8, CKR_OK, "01020304"},
      {"1", kPinFlagInitialized, 0, 8, CKR_PIN_LEN_RANGE, ""},
      {"123456789", kPinFlagInitialized, 0, 8, CKR_PIN_LEN_RANGE, ""},
      {"12", kPinFlagTransport | kPinFlagInitialized, 0, 8, CKR_OK,
       "3132"},  // no minimum for a transport PIN
      {"1234", kPinFlagInitialized, 0, 65, CKR_GENERAL_ERROR, ""},
  };
  for (const Case& c : cases) {
    CDescribedProfile profile;
    profile.pin.minLength = 4;
    profile.pin.maxLength = 8;
    profile.pin.storedLength = c.stored;
    profile.pin.padChar = c.pad;
    profile.pin.flags = c.flags;
    PinRecord pin;
    // strlen ends at the first zero byte, so a table PIN cannot contain one.
    pin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>(c.pin), std::strlen(c.pin));
    ASSERT_EQ(profile.FormatPin(kFormatPinCurrent, pin), c.rv) << c.pin;
    if (c.rv == CKR_OK) {
      // FormatPin converts in place: the record's bytes and length now hold the form meant for the
      // card. After a refusal they are not compared.
      EXPECT_EQ(Hex(DerValue{pin.pin, pin.length}), c.formatted) << c.pin;
    }
  }
}

// On a pin-pad reader the application gives no PIN; the card command gets a
// block of pad characters of the stored length for the reader to fill.
TEST(ProfileFormatPin, PinPadTakesNoPinAndGetsABlankBlock) {
  // With padding, the blank block is eight bytes of pad character 0; without it the block is
  // empty. A PIN from the application is refused as out of range although its four characters fit
  // the limits of 4 to 8.
  struct Case {
    const char* pin;
    uint32_t flags;
    CK_RV rv;
    const char* formatted;
  } cases[] = {
      {"", kPinFlagNeedsPadding | kPinFlagInitialized, CKR_OK, "0000000000000000"},
      {"", kPinFlagInitialized, CKR_OK, ""},
      {"1234", kPinFlagNeedsPadding | kPinFlagInitialized, CKR_PIN_LEN_RANGE, ""},
  };
  for (const Case& c : cases) {
    // Reader, card and profile each point to the one before, so they are declared in this order
    // and destroyed in the opposite one.
    testsupport::CScriptedReader reader(1, testsupport::CScriptedReader::kAtr);
    reader.SetPinPad(true);
    CCard card(&reader);
    CDescribedProfile profile(&card);
    profile.pin.minLength = 4;
    profile.pin.maxLength = 8;
    profile.pin.storedLength = 8;
    profile.pin.padChar = 0;
    profile.pin.flags = c.flags;
    PinRecord pin;
    pin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>(c.pin), std::strlen(c.pin));
    ASSERT_EQ(profile.FormatPin(kFormatPinCurrent, pin), c.rv) << c.pin;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Hex(DerValue{pin.pin, pin.length}), c.formatted) << c.flags;
    }
  }
}

// The first byte may be a digit count followed by packed digits: 03 12 3f gives "123". Bytes left
// over must be ff filler, so 0170ff gives "7", but 01020a, with 0a after its digit byte, comes out
// whole as hex. The same happens when the count is 0 or asks for more than is there: 0a wants ten
// digits and 1234 holds four.
TEST(ProfilePkcs15, SerialNumbersAsText) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"03123f", "123"},
      {"01020a", "01020A"},
      {"0170ff", "7"},
      {"00001234002a", "00001234002A"},
      {"0812345678", "12345678"},
      {"05123456ffff", "12345"},
      {"0a1234", "0A1234"},  // too few digit bytes
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Bytes(c.bytes);
    char text[64];
    size_t length = 0;
    ASSERT_EQ(CProfilePkcs15::SerialToText(bytes.data(), bytes.size(), text, sizeof text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), c.text) << c.bytes;
  }
}

// EF(DIR) contents and the profile the factory answers; the label shows
// which record became the application template.
TEST(ProfileIdentify, TheApplicationDirectoryChoosesTheProfile) {
  // Tag 61 with length 12 hex, 18 bytes: 14 for the application identifier under tag 4f and 4 for
  // the label "AB" under tag 50.
  const std::string pkcs15Record =
      "61124f0ca000000063504b43532d3135500241"
      "42";
  // The second row holds the SEIS identifier only in its second record, and the first record's
  // identifier decides for ISO 7816. A record with a label but no identifier still counts as PKCS
  // #15. Without EF(DIR) the factory has to try selecting identifiers, and when the card accepts
  // none it returns no profile.
  struct Case {
    std::string dir;  // empty: no EF(DIR)
    std::vector<std::string> accepted;
    bool profile;
    uint32_t type;
    std::string label;  // empty: no template label
  } cases[] = {
      {pkcs15Record, {}, true, kProfileTypePkcs15, "AB"},
      {"61094f05e828bd080f5000610d4f0ba0000000374549442d3031", {}, true, kProfileTypeIso7816, ""},
      {"6108500641424344454600", {}, true, kProfileTypePkcs15, "ABCDEF"},
      {"", {"a000000063504b43532d3135"}, true, kProfileTypePkcs15, ""},
      {"", {}, false, 0, ""},
      // The PKCS #15 record need not come first.
      {"61065004414243444546" + pkcs15Record, {}, true, kProfileTypePkcs15, "AB"},
      // A head whose length runs past the bytes read gives no template.
      {"61404f0ca000000063504b43532d3135", {}, true, kProfileTypePkcs15, ""},
  };
  for (Case& c : cases) {
    CImageCard card;
    // An empty string leaves the file out altogether instead of storing an empty one, so reading
    // it fails.
    if (!c.dir.empty()) card.files["3F002F00"] = Bytes(c.dir);
    card.acceptedAids = c.accepted;
    std::unique_ptr<CProfile> profile = CProfile::Identify(&card, nullptr);
    ASSERT_EQ(profile != nullptr, c.profile) << c.dir;
    if (!c.profile) continue;
    EXPECT_EQ(profile->GetType(), c.type) << c.dir;
    if (c.type == kProfileTypeIso7816) {
      EXPECT_EQ(card.selectedAids.front(), "e828bd080f");
      continue;
    }
    (void)profile->Initialize();  // no ODF on these cards
    CK_UTF8CHAR field[32];
    CK_RV rv = profile->GetTokenLabel(kPinBitUser1, field, sizeof field);
    // These cards hold at most EF(DIR), so there is no token information to read and the template
    // is the only source of a label. Without one the call has to fail.
    if (c.label.empty()) {
      EXPECT_EQ(rv, CKR_GENERAL_ERROR) << c.dir;
    } else {
      ASSERT_EQ(rv, CKR_OK) << c.dir;
      EXPECT_EQ(Field(field, sizeof field), c.label) << c.dir;
    }
  }
}

TEST(ProfilePkcs15, DdoPathsJoinTheApplicationPath) {
  // Path 3F00 5015, DDO odfPath 4401 and no tokenInfoPath.
  std::vector<uint8_t> bytes = Bytes(
      "6129"
      "4f0ca000000063504b43532d3135"
      "51043f005015"
      "7313"
      "06052b06010203"
      "300404024401"
      "a10404025033");
  CImageCard card;
  CProfilePkcs15 profile(&card, nullptr, bytes.data(), bytes.size());
  // The card has no files, so the result is not checked; the paths must be set from the template
  // all the same.
  profile.Initialize();
  // The DDO gives only 4401, which is relative, and so it is appended to the template's path
  // 3f005015.
  EXPECT_EQ(Hex(DerValue{profile.odfPath().GetData(), profile.odfPath().GetLength()}), "3f0050154401");
  // The path 5033 in the template carries tag a1, the DDO's unused-space path, and must not be
  // mistaken for the token information. That falls back to 5032 under the application path.
  EXPECT_EQ(Hex(DerValue{profile.tokenInfoPath().GetData(), profile.tokenInfoPath().GetLength()}),
            "3f0050155032");
}

}  // namespace

namespace {

TEST_F(ProfileTest, TheTwoPinImageNamesBothSlots) {
  Load(VRN_SOURCE_DIR "/tests/sim/cards/setcos441-two-pin.json");
  EXPECT_EQ(profile_->GetPinCount(), 2u);
  CK_UTF8CHAR field[32];
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser1, field, sizeof field), CKR_OK);
  // Fills the field exactly: 18 characters up to and including the opening parenthesis, 13 for
  // "Signature PIN" and 1 to close.
  EXPECT_EQ(Field(field, sizeof field), "Simulated SetCOS (Signature PIN)");
  // The PIN's label is cut so that the whole fits the field.
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser2, field, sizeof field), CKR_OK);
  // The same sum leaves 13 characters for the PIN's label, so "Authentication" loses its last
  // letter and the closing parenthesis is kept.
  EXPECT_EQ(Field(field, sizeof field), "Simulated SetCOS (Authenticatio)");
  PinInfo info;
  ASSERT_EQ(profile_->GetPinInfo(kPinBitUser2, &info), CKR_OK);
  EXPECT_NE(info.flags & kPinFlagTransport, 0u);
  uint8_t reference = 0;
  profile_->GetPinReference(kPinBitUser2, &reference);
  EXPECT_EQ(reference, 2);
}

}  // namespace
