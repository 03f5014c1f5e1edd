// The PKCS #15 profile's write side over a card image that takes writes:
// keys found by their key reference, untouched entries kept byte for byte,
// and the refusals that leave the card as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "p11/card/profile_pkcs15.h"
#include "tests/card/profile_card.h"

using pkcs15test::Hex;

namespace {

// The two-PIN card's application; relative paths are under it.
constexpr char kApplication[] = "3F005015";

class CWritableCard : public CImageCard {
 public:
  int writes = 0;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord&) override {
    std::string name = Hex(DerValue{path.bytes(), path.size()});
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name.size() == 4) name = kApplication + name;
    auto file = files.find(name);
    if (file == files.end()) return CKR_DEVICE_ERROR;
    std::vector<uint8_t>& bytes = file->second;
    if (bytes.size() < path.index + data.count) bytes.resize(path.index + data.count);
    std::copy(data.data, data.data + data.count, bytes.begin() + path.index);
    ++writes;
    return CKR_OK;
  }
};

class ProfileWrite : public ::testing::Test {
 protected:
  void SetUp() override { Load(CImageCard::Files("two-pin")); }
  void Load(const std::map<std::string, std::vector<uint8_t>>& files) {
    card_ = std::make_unique<CWritableCard>();
    card_->files = files;
    profile_ = CProfile::Identify(card_.get(), nullptr);
    ASSERT_NE(profile_, nullptr);
    ASSERT_EQ(profile_->Initialize(), CKR_OK);
    card_->writes = 0;
  }
  // The private keys as listed: label to reference.
  std::map<std::string, CardPath> Keys() {
    std::map<std::string, CardPath> keys;
    ProfileObjectEntry entry;
    PinRecord none;
    while (profile_->ListPrivateKeys(entry, none) == CKR_OK)
      keys[std::string(reinterpret_cast<const char*>(entry.label.data), entry.label.count)] = entry.reference;
    return keys;
  }
  static DataBlob Blob(const std::string& text) {
    return DataBlob{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()))};
  }
  std::unique_ptr<CWritableCard> card_;
  std::unique_ptr<CProfile> profile_;
  PinRecord pin_;
};

TEST_F(ProfileWrite, AKeyWithAKeyReferenceIsRenamedAndTheOtherEntryKeepsItsBytes) {
  const std::vector<uint8_t> before = card_->files.at("3F0050154401");
  auto keys = Keys();
  ASSERT_EQ(keys.count("Authentication key"), 1u);
  CardPath reference = keys.at("Authentication key");
  ASSERT_EQ(reference.index, 2u) << "listed with its key reference";
  std::string label = "Renamed key";
  ASSERT_EQ(profile_->SetObjectLabel(reference, Blob(label), pin_), CKR_OK);
  EXPECT_EQ(card_->writes, 1);
  const std::vector<uint8_t>& after = card_->files.at("3F0050154401");
  // The first entry (the signature key) is the same TLV as before.
  size_t head = 0;
  int64_t content = DerGetLength(before.data(), before.size(), &head);
  ASSERT_GT(content, 0);
  size_t first = head + static_cast<size_t>(content);
  ASSERT_GE(after.size(), first);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(first), after.begin()));
  // A profile reading the written card sees both keys, one renamed.
  std::map<std::string, std::vector<uint8_t>> files = card_->files;
  Load(files);
  keys = Keys();
  EXPECT_EQ(keys.count("Signature key"), 1u);
  EXPECT_EQ(keys.count("Renamed key"), 1u);
  EXPECT_EQ(keys.count("Authentication key"), 0u);
}

TEST_F(ProfileWrite, ChangesThatNeedNoWriteOrAreRefusedLeaveTheCard) {
  auto keys = Keys();
  CardPath reference = keys.at("Signature key");
  std::string same = "Signature key";
  EXPECT_EQ(profile_->SetObjectLabel(reference, Blob(same), pin_), CKR_OK);
  // The key's path index is not its key reference: no such object.
  CardPath byIndex = reference;
  byIndex.index = 0;
  std::string other = "Other";
  EXPECT_EQ(profile_->SetObjectLabel(byIndex, Blob(other), pin_), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(profile_->DestroyPublicKey(reference, pin_), CKR_FUNCTION_FAILED);
  CardPath created;
  std::string label = "Empty";
  EXPECT_EQ(profile_->CreateDataObject(kObjectTypeOpaqueData, Blob(label), Blob(label), DataBlob{}, DataBlob{},
                                       kAccessModifiable, pin_, created),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(profile_->CreateCertificate(CKC_X_509 + 1, Blob(label), Blob(label), Blob(label), 0, pin_, created),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_->writes, 0);
}

}  // namespace
