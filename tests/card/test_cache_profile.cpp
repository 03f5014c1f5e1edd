// The PKCS #15 profile reading through the card file cache: a second
// insertion is answered from the cache, a counter changed on the card
// elsewhere sends every read back to the card, and files read under a PIN
// are never kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "p11/card/cache.h"
#include "p11/card/profile_pkcs15.h"
#include "tests/card/profile_card.h"
#include "tests/support/support.h"

namespace {

class CacheProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = CImageCard::Files("two-pin"); }

  // One insertion: a new card object and profile, initialised; the card's
  // reads of it.
  std::vector<std::string> Insert() {
    card_ = std::make_unique<CImageCard>();
    card_->files = files_;
    profile_ = CProfile::Identify(card_.get(), &cache_);
    EXPECT_NE(profile_, nullptr);
    if (profile_ == nullptr) return {};
    card_->reads.clear();  // EF(DIR), read by every insertion to find the application
    EXPECT_EQ(profile_->Initialize(), CKR_OK);
    ProfileObjectEntry entry;
    while (profile_->ListCertificates(entry) == CKR_OK) {
    }
    ProfileObjectEntry data;
    while (profile_->ListDataObjects(data) == CKR_OK) {
    }
    return card_->reads;
  }
  static size_t Count(const std::vector<std::string>& reads, const std::string& file) {
    return static_cast<size_t>(std::count(reads.begin(), reads.end(), file));
  }
  std::string CacheText() {
    CBuffer id;
    id.Assign("12345678", 8);
    char name[260];
    EXPECT_EQ(cache_.GetFileName(id, name, sizeof name), CKR_OK);
    return testsupport::ReadFile(name);
  }

  testsupport::TempTree tree_;
  CCache cache_{1440};
  std::map<std::string, std::vector<uint8_t>> files_;
  std::unique_ptr<CImageCard> card_;
  std::unique_ptr<CProfile> profile_;
};

TEST_F(CacheProfileTest, ASecondInsertionReadsOnlyTheIdentityAndTheCounter) {
  std::vector<std::string> first = Insert();
  // A card with a counter and no cache file yet: what was read is read
  // again once the counter is stored (the file might have been stale).
  EXPECT_GE(Count(first, "3F0050155031"), 1u);  // EF(ODF)
  EXPECT_GE(Count(first, "3F0050154404"), 1u);  // the AODF
  EXPECT_EQ(Count(first, "3F0050154403"), 1u);  // the CDF
  std::string text = CacheText();
  EXPECT_NE(text.find("[12345678]"), std::string::npos);
  EXPECT_NE(text.find("UpdateCount=7"), std::string::npos);
  EXPECT_NE(text.find("3F0050155031="), std::string::npos);

  std::vector<std::string> second = Insert();
  // EF(TokenInfo) names the card, the counter says whether the cache holds;
  // nothing else comes from the card.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"3F0050155032", "3F0050155040"}));
  CK_UTF8CHAR label[32];
  ASSERT_EQ(profile_->GetTokenLabel(kPinBitUser1, label, sizeof label), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 4), "Card");
}

TEST_F(CacheProfileTest, ACounterChangedElsewhereSendsTheReadsBackToTheCard) {
  Insert();
  // Another system changes the CDF and bumps the counter.
  files_["3F0050154403"] = {0x00, 0x00};
  files_["3F0050155040"] = {0x02, 0x01, 0x08};
  std::vector<std::string> reads = Insert();
  EXPECT_GE(Count(reads, "3F0050155031"), 1u);
  EXPECT_GE(Count(reads, "3F0050154403"), 1u);
  ProfileObjectEntry entry;
  EXPECT_NE(profile_->ListCertificates(entry), CKR_OK);  // the new, empty CDF
  EXPECT_NE(CacheText().find("UpdateCount=8"), std::string::npos);
  EXPECT_EQ(CacheText().find("UpdateCount=7"), std::string::npos);
}

TEST_F(CacheProfileTest, FilesReadUnderAPinAreNotKept) {
  Insert();
  PinRecord pin;
  const uint8_t digits[] = {'1', '2', '3', '4'};
  pin.Set(kPinBitUser1, digits, sizeof digits);
  ASSERT_TRUE(pin.HasPin());
  uint8_t buffer[64];
  DataBlob data{sizeof buffer, buffer};
  const uint8_t file[] = {0x3F, 0x00, 0x50, 0x15, 0x43, 0x31};
  CardPath path(file, sizeof file);
  ASSERT_EQ(profile_->ReadFile(path, data, pin, 0), CKR_OK);
  EXPECT_EQ(CacheText().find("3F0050154331="), std::string::npos);
  PinRecord none;
  data.count = sizeof buffer;
  ASSERT_EQ(profile_->ReadFile(path, data, none, 0), CKR_OK);
  EXPECT_NE(CacheText().find("3F0050154331="), std::string::npos);
}

}  // namespace
