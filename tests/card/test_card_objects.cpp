// The handler's card objects over card images: what a search finds before
// and after login, the values read, one public key per certificate and key
// file, and the private objects of one PIN hidden from another PIN's login.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "p11/attributes.h"
#include "p11/card/card_drivers.h"
#include "p11/card/token/handler_sc.h"
#include "tests/card/card_fixture.h"
#include "tests/card/profile_card.h"
#include "tests/support/scripted_reader.h"

namespace {

// Runs CHandlerSC over a simulated card and compares the objects it lists with the files of the
// card image. Open loads an image into gFiles, registers MakeImageCard as the driver and opens a
// scripted reader that answers with the ATR below, so the handler works on a CImageCard holding
// those files. Find, Value and Listed turn the handler's handles into class, hex id and label. The
// tests list a slot before or after Login to see which objects that slot shows at that moment.
const char* const kAtr = "3B9F96801FC00068104405014649534531C80100008F";
// MakeImageCard has no parameter for an image, so the files reach it through this global. It must
// be filled before the reader is opened.
std::map<std::string, std::vector<uint8_t>> gFiles;

std::unique_ptr<CCard> MakeImageCard(CReader* reader, const uint8_t*, size_t) {
  auto card = std::make_unique<CImageCard>(reader);
  card->files = gFiles;
  return card;
}

struct Found {
  CK_OBJECT_CLASS objectClass;
  std::string id;
  std::string label;
};

class CardObjectsTest : public CardTest {
 protected:
  void Open(const std::string& image) {
    gFiles = CImageCard::Files(image);
    ASSERT_FALSE(gFiles.empty());
    // The mask is kAtr without its last byte, closed by a semicolon. It is registered before
    // OpenReader so that the card found there gets the image driver.
    CardFactorySetTestDriver("3B9F96801FC00068104405014649534531C8010000;", MakeImageCard);
    ASSERT_EQ(handler_.OpenReader(std::make_unique<testsupport::CScriptedReader>(1, kAtr)), CKR_OK);
  }
  void TearDown() override {
    // The handler is closed while the base fixture is still up. Clearing the driver afterwards
    // keeps this image from reaching later tests.
    handler_.Close();
    CardFactorySetTestDriver(nullptr, nullptr);
    CardTest::TearDown();
  }
  // ~0UL stands for "any class": the search template then stays empty. The count goes in as the
  // capacity of 64 handles and comes back as the number found.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass = ~0UL) {
    CAttributes search;
    if (objectClass != ~0UL) search.SetULong(CKA_CLASS, objectClass);
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 64;
    EXPECT_EQ(handler_.FindObjects(slot, search, handles, &count), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
  }
  // Reads in two steps: a template entry without a buffer names the wanted type for the handler,
  // then the collected value is copied into the local buffer. Failures come back as text in angle
  // brackets, so a comparison with the expected value fails and shows the reason.
  std::string Value(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    uint8_t buffer[4096];
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CAttributes attributes;
    attributes.SetTemplate(&attribute, 1);
    CK_RV rv = handler_.GetAttributeValue(slot, handle, attributes, false);
    if (rv != CKR_OK) return "<failed " + std::to_string(rv) + ">";
    CK_ATTRIBUTE out = {type, buffer, sizeof buffer};
    if (attributes.GetAttributeValue(&out, 1, true) != CKR_OK) return "<none>";
    return std::string(reinterpret_cast<const char*>(buffer), out.ulValueLen);
  }
  std::vector<Found> Listed(CK_SLOT_ID slot) {
    std::vector<Found> out;
    for (CK_OBJECT_HANDLE h : Find(slot)) {
      std::string cls = Value(slot, h, CKA_CLASS);
      CK_OBJECT_CLASS objectClass = 0;
      // The value holds the raw bytes of a CK_OBJECT_CLASS. The size test keeps the short error
      // texts of Value from being copied as a class.
      if (cls.size() == sizeof objectClass) std::memcpy(&objectClass, cls.data(), sizeof objectClass);
      out.push_back({objectClass, oracle::Hex(Value(slot, h, CKA_ID)), Value(slot, h, CKA_LABEL)});
    }
    return out;
  }
  CK_RV Login(CK_SLOT_ID slot, const char* pin) {
    CBuffer buffer;
    buffer.Assign(pin, std::strlen(pin));
    return handler_.Login(slot, CKU_USER, buffer);
  }
  static size_t Count(const std::vector<Found>& found, CK_OBJECT_CLASS objectClass) {
    size_t n = 0;
    for (const Found& f : found) n += f.objectClass == objectClass ? 1 : 0;
    return n;
  }

  CHandlerSC handler_;
};

TEST_F(CardObjectsTest, BeforeLoginOnlyPublicObjectsAndAfterItTheKey) {
  Open(VRN_SOURCE_DIR "/tests/sim/cards/setcos441.json");
  std::vector<Found> before = Listed(1);
  EXPECT_EQ(Count(before, CKO_CERTIFICATE), 1u);
  EXPECT_EQ(Count(before, CKO_PUBLIC_KEY), 1u) << "the certificate and the key file give one public key";
  EXPECT_EQ(Count(before, CKO_PRIVATE_KEY), 0u);
  EXPECT_EQ(Count(before, CKO_DATA), 1u);
  for (const Found& f : before) {
    if (f.objectClass == CKO_CERTIFICATE) {
      EXPECT_EQ(f.label, "User certificate");
      EXPECT_EQ(f.id, "45");
    }
    if (f.objectClass == CKO_DATA) {
      EXPECT_EQ(f.label, "Card Serial Number");
    }
  }
  ASSERT_EQ(Login(1, "1234"), CKR_OK);
  std::vector<Found> after = Listed(1);
  // An ASSERT, because with no private key in the list the loop below would check nothing and
  // still pass.
  ASSERT_EQ(Count(after, CKO_PRIVATE_KEY), 1u);
  for (const Found& f : after) {
    if (f.objectClass == CKO_PRIVATE_KEY) {
      EXPECT_EQ(f.label, "User key");
      EXPECT_EQ(f.id, "45");
    }
  }
}

TEST_F(CardObjectsTest, TheCertificateValueIsTheCardFile) {
  Open(VRN_SOURCE_DIR "/tests/sim/cards/setcos441.json");
  std::vector<CK_OBJECT_HANDLE> certificates = Find(1, CKO_CERTIFICATE);
  ASSERT_EQ(certificates.size(), 1u);
  // The image's files are keyed by their full path in hex, here 3F00, 5015 and 4331. The value
  // must match that file byte for byte, and no login is needed to read it.
  const std::vector<uint8_t>& file = gFiles["3F0050154331"];
  EXPECT_EQ(Value(1, certificates[0], CKA_VALUE), std::string(file.begin(), file.end()));
  std::vector<CK_OBJECT_HANDLE> keys = Find(1, CKO_PUBLIC_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Value(1, keys[0], CKA_MODULUS_BITS).size(), sizeof(CK_ULONG));
  CK_ULONG bits = 0;
  std::string value = Value(1, keys[0], CKA_MODULUS_BITS);
  std::memcpy(&bits, value.data(), sizeof bits);
  EXPECT_EQ(bits, 1024u);
}

TEST_F(CardObjectsTest, TheKeyOfPinTwoIsHiddenFromALoginWithPinOne) {
  Open("two-pin");
  ASSERT_EQ(Login(1, "1111"), CKR_OK);
  std::vector<Found> first = Listed(1);
  ASSERT_EQ(Count(first, CKO_PRIVATE_KEY), 1u);
  for (const Found& f : first) {
    if (f.objectClass == CKO_PRIVATE_KEY) {
      EXPECT_EQ(f.label, "Signature key");
    }
  }
  // Slot 1 stays logged in while slot 2 logs in with its own PIN, so the last check also shows
  // that the second login adds nothing to slot 1.
  ASSERT_EQ(Login(2, "2222"), CKR_OK);
  std::vector<Found> second = Listed(2);
  ASSERT_EQ(Count(second, CKO_PRIVATE_KEY), 1u);
  for (const Found& f : second) {
    if (f.objectClass == CKO_PRIVATE_KEY) {
      EXPECT_EQ(f.label, "Authentication key");
    }
  }
  // Slot 1 still sees only its own key.
  EXPECT_EQ(Count(Listed(1), CKO_PRIVATE_KEY), 1u);
}

}  // namespace

namespace {

TEST_F(CardObjectsTest, TheTwoPinImageGivesEachSlotItsOwnKey) {
  Open(VRN_SOURCE_DIR "/tests/sim/cards/setcos441-two-pin.json");
  // Each slot shows the certificate and public key of its own PIN's key.
  for (CK_SLOT_ID slot : {1, 2}) {
    std::vector<Found> before = Listed(slot);
    EXPECT_EQ(Count(before, CKO_CERTIFICATE), 1u) << slot;
    EXPECT_EQ(Count(before, CKO_PUBLIC_KEY), 1u) << slot;
    EXPECT_EQ(Count(before, CKO_PRIVATE_KEY), 0u) << slot;
    for (const Found& f : before) {
      if (f.objectClass == CKO_CERTIFICATE) {
        EXPECT_EQ(f.label, slot == 1 ? "Signature certificate" : "Authentication certificate");
      }
    }
  }
  // Only slot 2 logs in here, so the final check on slot 1 expects no private key at all.
  ASSERT_EQ(Login(2, "5678"), CKR_OK);
  std::vector<Found> second = Listed(2);
  ASSERT_EQ(Count(second, CKO_PRIVATE_KEY), 1u);
  for (const Found& f : second) {
    if (f.objectClass == CKO_PRIVATE_KEY) {
      EXPECT_EQ(f.label, "Authentication key");
      EXPECT_EQ(f.id, "46");
    }
  }
  EXPECT_EQ(Count(Listed(1), CKO_PRIVATE_KEY), 0u) << "slot 1 is not logged in";
}

}  // namespace
