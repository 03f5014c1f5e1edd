// The two fixed-layout profiles, SEIS and ePassport, over a card that serves
// a few files: identification, the SEIS serial number forms, the fixed
// object lists and the PIN formats.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card.h"
#include "p11/card/profile.h"
#include "p11/card/profile_passport.h"
#include "p11/card/profile_seis.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* b, size_t n) { return CScriptedReader::Hex(b, n); }
std::string Hex(const DataBlob& b) { return Hex(b.data, b.count); }
Bytes B(const std::string& hex) { return CScriptedReader::Bytes(hex); }
std::string Text(const DataBlob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.count); }

// Files by path (hex), the AIDs it accepts, the PINs it was shown.
class CFileCard : public CCard {
 public:
  // No reader stands behind this card; the three overrides below answer from its maps and lists
  // instead.
  CFileCard() : CCard(nullptr) {}
  std::map<std::string, Bytes> files;
  std::vector<std::string> aids;
  std::vector<std::string> reads;
  std::vector<std::string> verified;

  // The comparison is on text, so an entry in aids must be upper-case hex without spaces to match.
  CK_RV SelectAid(const uint8_t* aid, size_t length) override {
    for (const std::string& a : aids) {
      if (a == Hex(aid, length)) return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
  }
  // data.count is the buffer's capacity on entry and the number of bytes copied on return. The
  // path's index is ignored: a read starts at the beginning of the file.
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord&, uint32_t) override {
    const std::string name = Hex(path.bytes(), path.size());
    // Recorded before the lookup, so that a failed read counts too and tests can prove that no
    // read took place.
    reads.push_back(name);
    auto file = files.find(name);
    if (file == files.end()) return CKR_DEVICE_ERROR;
    const size_t n = std::min<size_t>(file->second.size(), data.count);
    std::memcpy(data.data, file->second.data(), n);
    data.count = static_cast<uint32_t>(n);
    return CKR_OK;
  }
  // Accepts any PIN and keeps the bytes as they arrive, that is, after the profile has formatted
  // them.
  CK_RV VerifyPin(PinRecord& pin) override {
    verified.push_back(Hex(pin.pin, pin.length));
    return CKR_OK;
  }
};

constexpr char kPassportAid[] = "A0000002471001";

// The field is filled with 'x' first, so a position the profile leaves unwritten shows up in the
// result. The padding is not trimmed, and expected values therefore include their blanks.
std::string Serial(CProfile& profile, size_t size = 16) {
  std::vector<CK_UTF8CHAR> field(size, 'x');
  EXPECT_EQ(profile.GetSerialNumber(field.data(), field.size()), CKR_OK);
  return std::string(field.begin(), field.end());
}

// ----- identification ------------------------------------------------------------------

TEST(ProfileIdentify, SeisByItsDirectoryRecordAndPassportByItsAid) {
  CFileCard seis;
  // Length 0F covers 13 bytes of identifier object and the 2 bytes of an empty label.
  seis.files["3F002F00"] = B("610F4F0BA000000037454944 2D3031 5000");
  std::unique_ptr<CProfile> profile = CProfile::Identify(&seis, nullptr);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->GetType(), kProfileTypeSeis);
  // Checks the class as well as the type number, since the number alone would not show which
  // object the factory built.
  EXPECT_NE(dynamic_cast<CProfileSEIS*>(profile.get()), nullptr);

  CFileCard passport;  // EF(DIR) cannot be read before BAC
  // The file map stays empty, so reading EF(DIR) fails and only selecting the identifier can lead
  // to this profile.
  passport.aids = {kPassportAid};
  profile = CProfile::Identify(&passport, nullptr);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->GetType(), kProfileTypePassport);
  EXPECT_NE(dynamic_cast<CProfilePassport*>(profile.get()), nullptr);
}

// ----- SEIS -------------------------------------------------------------------------------------

TEST(ProfileSeis, SerialNumberForms) {
  // After tag 5A comes a length, then a digit count, then packed digits: in 5A 04 04 123456 the
  // count 4 takes "1234" and leaves 56. In 5A 31 12 the second byte exceeds the single byte that
  // follows, so it is taken as the count, and only the two digits present are returned. A nibble
  // that is no digit ends the number: F2 at the start gives an empty serial, which is still a
  // success. A wrong tag or a lone tag is an error.
  const struct {
    const char* file;
    CK_RV rv;
    const char* serial;
  } cases[] = {
      {"5A0915123456789012345F", CKR_OK, "123456789012345"},
      // The length byte is larger than what follows: it is the count.
      {"5A15123456789012345F", CKR_OK, "123456789012345"},
      {"5A0404123456", CKR_OK, "1234"},
      // A count above 31 is cut to 31; digits never come from past the file.
      {"5A0399123456", CKR_OK, "123456"},
      {"5A3112", CKR_OK, "12"},
      {"5A0405F23456", CKR_OK, ""},
      {"5B0915123456789012345F", CKR_DEVICE_ERROR, ""},
      {"5A", CKR_DEVICE_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = B(c.file);
    // Room for the largest count, 31 digits, and one byte more.
    char text[32] = {};
    // Starts at a wrong value so that the failing rows also prove the length is set to 0.
    size_t length = 99;
    EXPECT_EQ(CProfileSEIS::SerialFromFile(file.data(), file.size(), text, &length), c.rv);
    EXPECT_EQ(std::string(text, length), c.serial);
  }
}

TEST(ProfileSeis, InitializeReadsTheSerialOnceAndTheTokenShowsIt) {
  CFileCard card;
  card.files["3F001000"] = B("5A0915123456789012345F");
  CProfileSEIS profile(&card, nullptr);
  EXPECT_EQ(profile.Initialize(), CKR_OK);
  EXPECT_EQ(Serial(profile), "123456789012345 ");
  // A short field keeps the last characters.
  EXPECT_EQ(Serial(profile, 8), "89012345");
  char text[64];
  // Capacity on entry, number of digits on return.
  size_t length = sizeof text;
  EXPECT_EQ(profile.ReadSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "123456789012345");
  // One read for the three queries above: Initialize stored the serial, and later calls must not
  // go back to the card.
  EXPECT_EQ(card.reads.size(), 1u);
  uint8_t major = 0, minor = 9;
  profile.GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

TEST(ProfileSeis, ABadSerialFileLeavesNoSerialButInitializes) {
  CFileCard card;
  // The file can be read but starts with the wrong tag, so the failure lies in parsing and not in
  // the card access.
  card.files["3F001000"] = B("5B0915123456789012345F");
  CProfileSEIS profile(&card, nullptr);
  EXPECT_EQ(profile.Initialize(), CKR_OK);
  EXPECT_TRUE(profile.initialized());
  // GetSerialNumber still succeeds and gives sixteen blanks, as Serial checks the return code
  // itself.
  EXPECT_EQ(Serial(profile), std::string(16, ' '));
}

TEST(ProfileSeis, TwoKeysPairedWithTheirCertificatesByPath) {
  CFileCard card;
  CProfileSEIS profile(&card, nullptr);
  PinRecord pin;
  ProfileObjectEntry entry;
  ASSERT_EQ(profile.ListPrivateKeys(entry, pin), CKR_OK);
  EXPECT_EQ(entry.type, static_cast<uint32_t>(CKK_RSA));
  EXPECT_EQ(Hex(entry.reference.bytes(), entry.reference.size()), "3F005E155E03");
  // The key's id is the path of its certificate. That is the whole pairing: 5E03 goes with 5E04,
  // and below 5E01 goes with 5E05, so the file numbers do not run in parallel.
  EXPECT_EQ(Hex(entry.id), "3F005E155E04");
  EXPECT_EQ(entry.label.count, 0u);
  EXPECT_EQ(entry.access, 0x3CD10001u);
  ASSERT_EQ(profile.ListPrivateKeys(entry, pin), CKR_OK);
  EXPECT_EQ(Hex(entry.reference.bytes(), entry.reference.size()), "3F005E155E01");
  EXPECT_EQ(Hex(entry.id), "3F005E155E05");
  EXPECT_EQ(entry.access, 0x18D10001u);
  EXPECT_EQ(profile.ListPrivateKeys(entry, pin), CKR_DEVICE_ERROR);
  // The call that found nothing moved the cursor as well: two keys and one failure make 3.
  EXPECT_EQ(entry.cursor, 3u);

  // A fresh entry, because the one used for the keys already stands past its end.
  ProfileObjectEntry certificate;
  const char* labels[] = {"Digital Signature", "Non Repudiation"};
  const char* ids[] = {"3F005E155E04", "3F005E155E05"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(profile.ListCertificates(certificate), CKR_OK);
    EXPECT_EQ(certificate.type, static_cast<uint32_t>(CKC_X_509));
    EXPECT_EQ(Hex(certificate.reference.bytes(), certificate.reference.size()), ids[i]);
    EXPECT_EQ(Hex(certificate.id), ids[i]);
    // These labels count their terminating zero, unlike the label of the serial number object in
    // the next test. The check below confirms the zero before EXPECT_STREQ relies on it.
    EXPECT_EQ(certificate.label.count, std::strlen(labels[i]) + 1);
    EXPECT_EQ(certificate.label.data[certificate.label.count - 1], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(certificate.label.data), labels[i]);
    EXPECT_EQ(certificate.access, 0x20001u);
  }
  EXPECT_EQ(profile.ListCertificates(certificate), CKR_DEVICE_ERROR);
}

TEST(ProfileSeis, TheSerialDataObjectReadsAsTheSerialText) {
  CFileCard card;
  card.files["3F001000"] = B("5A15123456789012345F");
  CProfileSEIS profile(&card, nullptr);
  ASSERT_EQ(profile.Initialize(), CKR_OK);
  ProfileObjectEntry entry;
  ASSERT_EQ(profile.ListDataObjects(entry), CKR_OK);
  EXPECT_EQ(entry.type, kObjectTypeOpaqueData);
  EXPECT_EQ(Hex(entry.reference.bytes(), entry.reference.size()), "FFFF00");
  // The declared length is the size to allow for and not the length of the text, which is 15 here.
  EXPECT_EQ(entry.reference.length, 32u);
  EXPECT_EQ(Text(entry.label), "Card Serial Number");
  EXPECT_EQ(Text(entry.application), "SEIS S1 v1.0");
  EXPECT_EQ(entry.objectId.count, 0u);
  EXPECT_EQ(entry.access, 0xFFu);
  uint8_t value[32];
  DataBlob data{sizeof value, value};
  PinRecord none;
  // The card has no file FFFF00 and would answer with an error, so the profile itself must supply
  // the serial it stored.
  ASSERT_EQ(profile.ReadFile(entry.reference, data, none, 0), CKR_OK);
  EXPECT_EQ(Text(data), "123456789012345");
  EXPECT_EQ(profile.ListDataObjects(entry), CKR_DEVICE_ERROR);
}

TEST(ProfileSeis, AFourDigitPinIsPaddedWithZerosToEight) {
  CFileCard card;
  CProfileSEIS profile(&card, nullptr);
  PinRecord pin;
  pin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("1234"), 4);
  ASSERT_EQ(profile.VerifyPin(pin, true), CKR_OK);
  ASSERT_EQ(card.verified.size(), 1u);
  EXPECT_EQ(card.verified[0], "3132333400000000");
  PinRecord shortPin;
  shortPin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("123"), 3);
  // Three digits and, below, nine are both refused, which puts the limits inside 4 to 8.
  EXPECT_EQ(profile.VerifyPin(shortPin, true), CKR_PIN_LEN_RANGE);
  PinRecord longPin;
  longPin.Set(kPinBitUser1, reinterpret_cast<const uint8_t*>("123456789"), 9);
  EXPECT_EQ(profile.VerifyPin(longPin, true), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(profile.GetPinCount(), 1u);
}

// ----- ePassport ----------------------------------------------------------------------------------

TEST(ProfilePassport, FixedSerialBlankPadded) {
  CFileCard card;
  CProfilePassport profile(&card, nullptr);
  ASSERT_EQ(profile.Initialize(), CKR_OK);
  EXPECT_EQ(Serial(profile), "111112222233333 ");
  CK_UTF8CHAR small[15];
  // The serial has 15 characters, yet 15 bytes are not enough: this profile wants the full 16-byte
  // field, whereas SEIS shortens the number to fit.
  EXPECT_EQ(profile.GetSerialNumber(small, sizeof small), CKR_BUFFER_TOO_SMALL);
  // The serial is a constant, so neither Initialize nor the queries may touch the card.
  EXPECT_TRUE(card.reads.empty());
}

TEST(ProfilePassport, FourDataGroupsForTheOfficerOnly) {
  CFileCard card;
  CProfilePassport profile(&card, nullptr);
  const char* labels[] = {"EF.COM", "EF.SOD", "EF.DG1", "EF.DG2"};
  const char* fids[] = {"011E", "011D", "0101", "0102"};
  ProfileObjectEntry entry;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(profile.ListDataObjects(entry), CKR_OK);
    EXPECT_EQ(entry.type, kObjectTypeOpaqueData);
    EXPECT_EQ(Text(entry.label), labels[i]);
    // Two bytes only: these are bare file identifiers, without the 3F00 prefix that the SEIS paths
    // carry.
    EXPECT_EQ(Hex(entry.reference.bytes(), entry.reference.size()), fids[i]);
    EXPECT_EQ(entry.reference.index, 0u);
    EXPECT_EQ(entry.reference.length, 65536u);
    EXPECT_EQ(Text(entry.application), "ePassport");
    EXPECT_EQ(entry.access, 0x10080u);
  }
  EXPECT_EQ(profile.ListDataObjects(entry), CKR_DEVICE_ERROR);
  PinRecord pin;
  ProfileObjectEntry key;
  // Any error will do; what matters is that no private key is listed.
  EXPECT_NE(profile.ListPrivateKeys(key, pin), CKR_OK);
}

TEST(ProfilePassport, TheMrzGoesToTheCardUpperCased) {
  CFileCard card;
  CProfilePassport profile(&card, nullptr);
  PinRecord pin;
  // Nine characters of document number, six of birth date and six of expiry date, each followed by
  // its check digit, make 24.
  const char* mrz = "l898902c<369080619406236";
  // The text is passed as the security officer's PIN, the role under which this profile takes it.
  pin.Set(kPinBitSo, reinterpret_cast<const uint8_t*>(mrz), std::strlen(mrz));
  ASSERT_EQ(profile.VerifyPin(pin, true), CKR_OK);
  ASSERT_EQ(card.verified.size(), 1u);
  EXPECT_EQ(card.verified[0], Hex(reinterpret_cast<const uint8_t*>("L898902C<369080619406236"), 24));
  PinInfo info;
  ASSERT_EQ(profile.GetPinInfo(kPinBitSo, &info), CKR_OK);
  EXPECT_EQ(info.maxLength, 100);
  // The absent flags explain the result above: not case-sensitive, so l and c become capitals; no
  // digits flag, so letters and the filler are allowed; no padding flag, so 24 characters are sent
  // as 24 bytes.
  EXPECT_EQ(info.flags, kPinFlagInitialized);
}

}  // namespace
