#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "common/base/brand.h"
#include "common/base/resource.h"
#include "platform/folders.h"
#include "tests/lang/run_command.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kBrandRes = std::string(VRN_LANG_TESTS) + "/brandres/";
const std::string kOwnRes = std::string(VRN_LANG_TESTS) + "/ownres/";

std::string Bytes(const BrandImage& image) {
  return image ? std::string(image->begin(), image->end()) : "<none>";
}

// What `file` makes of image bytes: an oracle for the icons we cut out.
std::string FileType(const testsupport::TempTree& tree, const BrandImage& image) {
  std::string path = tree.Path("image.bin");
  WriteFile(path, Bytes(image));
  return RunCommand("file -b '" + path + "'");
}

class BrandResources : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = tree_.Path("marker");
    setenv("VRN_BRAND_MARKER", marker_.c_str(), 1);
    fs::create_directories(tree_.Path("app"));
    install_ = platform::DefaultInstallFolder();  // under the test root
    fs::create_directories(install_);
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(marker_)) << "the branding module was run or loaded";
    unsetenv("VRN_BRAND_MARKER");
  }
  void PlaceFixture(const std::string& path) { fs::copy_file(VRN_BRAND_FIXTURE, path); }

  testsupport::TempTree tree_;
  std::string marker_;
  std::string install_;
};

TEST_F(BrandResources, TheFixtureWouldLeaveItsMark) {
  // Proof that the marker check catches a run: running the fixture leaves it.
  int status = std::system(
      ("VRN_BRAND_MARKER='" + tree_.Path("ran") + "' '" VRN_BRAND_FIXTURE "' 2>/dev/null").c_str());
  EXPECT_NE(status, 0);
  EXPECT_TRUE(fs::exists(tree_.Path("ran")));
}

TEST_F(BrandResources, BrandingModuleBesideTheDeliverable) {
  PlaceFixture(tree_.Path("app/abc"));
  BrandInitializeFrom(tree_.Path("app/abcxtest"));
  BrandInfo b = Brand();
  EXPECT_EQ(b.prefix, "abc");
  EXPECT_EQ(b.productName, "Testmarke Ärger");
  EXPECT_EQ(b.companyName, "Probe & Söhne AG");
  char buffer[32];
  EXPECT_STREQ(BrandGetProductName(buffer), "Testmarke Ärger");
  EXPECT_EQ(Bytes(BrandGetBitmap(false)), ReadFile(kBrandRes + "bitmap/133.bmp"));
  // What the branding module lacks comes from the own resources.
  EXPECT_EQ(Bytes(BrandGetBitmap(true)), ReadFile(kOwnRes + "bitmap/134.bmp"));
  // Icon 116 of the own resources holds a 16- and a 48-pixel image: the
  // state icon is a one-image file of the first.
  const std::string own116 = ReadFile(kOwnRes + "icon/116.ico");
  ASSERT_GE(own116.size(), 22u);
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(own116[at + k]);
    return v;
  };
  ASSERT_EQ(own116[6], 16);
  const std::string small116 = std::string("\0\0\1\0\1\0", 6) + own116.substr(6, 12) +
                               std::string("\x16\0\0\0", 4) + own116.substr(le32(18), le32(14));
  EXPECT_EQ(Bytes(BrandGetStateIcon(6)), small116);                   // icon 116, own
  EXPECT_NE(BrandGetStateIcon(2), nullptr);                           // icon 124, branding
  EXPECT_EQ(BrandGetStateIcon(1), nullptr);                           // icon 123, nowhere
  EXPECT_EQ(Bytes(BrandGetStateIcon(0)), Bytes(BrandGetIcon(true)));  // the product icon
  EXPECT_EQ(BrandGetStateIcon(7), nullptr);
  EXPECT_EQ(BrandGetStateIcon(-1), nullptr);
}

TEST_F(BrandResources, IconsAreCutToTheSizeAskedFor) {
  PlaceFixture(tree_.Path("app/abc"));
  BrandInitializeFrom(tree_.Path("app/abcxtest"));
  EXPECT_NE(FileType(tree_, BrandGetIcon(true)).find("1 icon, 16x16"), std::string::npos)
      << FileType(tree_, BrandGetIcon(true));
  EXPECT_NE(FileType(tree_, BrandGetIcon(false)).find("1 icon, 32x32"), std::string::npos);
  // 116 holds 16 and 48 pixels: the state icon takes 16.
  EXPECT_NE(FileType(tree_, BrandGetStateIcon(6)).find("1 icon, 16x16"), std::string::npos);
  // The pixels are the branding module's (its icon 110 is filled with 0x11).
  BrandImage small = BrandGetIcon(true);
  ASSERT_EQ(small->size(), 22u + 40 + 16 * 16 * 4 + 16 * 4);
  EXPECT_EQ((*small)[22 + 40], 0x11);
}

TEST_F(BrandResources, InstallFolderCandidatesInOrder) {
  // Only <install>/<prefix>.so: the third candidate.
  PlaceFixture(install_ + "abc.so");
  BrandInitializeFrom(tree_.Path("app/abcp11.so"));
  EXPECT_EQ(Brand().productName, "Testmarke Ärger");
  // <install>/<prefix> comes before it.
  PlaceFixture(install_ + "abc");
  ASSERT_TRUE(HelperSetResourceString((install_ + "abc").c_str(), 100, "Install Brand", 0x400));
  BrandInitializeFrom(tree_.Path("app/abcp11.so"));
  EXPECT_EQ(Brand().productName, "Install Brand");
  // And the deliverable's own folder before both.
  PlaceFixture(tree_.Path("app/abc"));
  ASSERT_TRUE(HelperSetResourceString(tree_.Path("app/abc").c_str(), 100, "Own Folder Brand", 0x400));
  BrandInitializeFrom(tree_.Path("app/abcp11.so"));
  EXPECT_EQ(Brand().productName, "Own Folder Brand");
  EXPECT_EQ(Brand().companyName, "Probe & Söhne AG");
}

TEST_F(BrandResources, OwnResourcesWithoutBrandingModule) {
  BrandInitializeFrom(tree_.Path("app/abcxtest"));
  EXPECT_EQ(Brand().productName, "Own Product");
  EXPECT_EQ(Brand().companyName, "Own Company");
  EXPECT_EQ(Bytes(BrandGetBitmap(false)), ReadFile(kOwnRes + "bitmap/133.bmp"));
  EXPECT_EQ(BrandGetIcon(true), nullptr);  // no icon 110 anywhere
  // A path without a folder skips the branding module and the prefix rule.
  PlaceFixture(tree_.Path("app/abc"));
  BrandInitializeFrom("abcxtest");
  EXPECT_EQ(Brand().prefix, "vrn");
  EXPECT_EQ(Brand().productName, "Own Product");
}

TEST_F(BrandResources, NoBrandingModuleByARelativeName) {
  PlaceFixture(tree_.Path("app/abc"));
  fs::path before = fs::current_path();
  fs::current_path(tree_.root());
  BrandInitializeFrom("app/abcxtest");
  fs::current_path(before);
  EXPECT_EQ(Brand().prefix, "abc");
  EXPECT_EQ(Brand().productName, "Own Product");
}

TEST_F(BrandResources, UnreadableBrandingModuleIsPassedOver) {
  std::string broken = tree_.Path("app/abc");
  PlaceFixture(broken);
  std::string bytes = ReadFile(broken);
  bytes[bytes.size() - 24] ^= 0x55;  // the trailer no longer fits the file
  WriteFile(broken, bytes);
  PlaceFixture(install_ + "abc.so");
  ASSERT_TRUE(HelperSetResourceString((install_ + "abc.so").c_str(), 100, "Second Candidate", 0x400));
  BrandInitializeFrom(tree_.Path("app/abcxtest"));
  EXPECT_EQ(Brand().productName, "Second Candidate");
}

TEST_F(BrandResources, ProductNameIsCutAtACharacterBoundary) {
  PlaceFixture(tree_.Path("app/abc"));
  // 30 ASCII characters and a two-byte one: 32 bytes do not fit 31.
  ASSERT_TRUE(HelperSetResourceString(tree_.Path("app/abc").c_str(), 100,
                                      "abcdefghijklmnopqrstuvwxyz0123\xc3\xa4", 0x400));
  BrandInitializeFrom(tree_.Path("app/abcxtest"));
  EXPECT_EQ(Brand().productName, "abcdefghijklmnopqrstuvwxyz0123");
}

TEST_F(BrandResources, DamagedIconsGiveNoImage) {
  PlaceFixture(tree_.Path("app/abc"));
  const std::string icon = ReadFile(kBrandRes + "icon/110.ico");
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::string bad = icon;
    // Damage the directory (count, sizes, lengths, offsets) or cut the file.
    for (int i = 0; i < 3; ++i) bad[random() % 38] = static_cast<char>(random());
    if (round % 3 == 0) bad.resize(random() % bad.size());
    ASSERT_TRUE(HelperUpdateResource(tree_.Path("app/abc").c_str(), platform::kResourceIcon, 110, bad.data(),
                                     bad.size(), 0x400));
    BrandInitializeFrom(tree_.Path("app/abcxtest"));
    for (const BrandImage& image : {BrandGetIcon(true), BrandGetIcon(false)}) {
      if (!image) continue;
      // A one-image icon whose entry names exactly the bytes behind it.
      ASSERT_GE(image->size(), 22u);
      EXPECT_EQ((*image)[4], 1);
      uint32_t length =
          (*image)[14] | (*image)[15] << 8 | (*image)[16] << 16 | static_cast<uint32_t>((*image)[17]) << 24;
      EXPECT_EQ(image->size(), 22u + length);
    }
  }
}

}  // namespace
