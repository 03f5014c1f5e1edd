#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/base/brand.h"
#include "tests/support/support.h"

namespace {

struct PrefixCase {
  const char* path;
  const char* prefix;
};

const PrefixCase kPrefixCases[] = {
    {"/usr/lib/vrn/vrnp11.so", "vrn"},
    {"/usr/lib/vrn/vrncsp.so", "vrn"},
    {"/usr/lib/mozilla/plugins/npvrnplg.so", "vrn"},
    {"/usr/bin/vrnxadm", "vrn"},
    {"/usr/lib/vrn/vrn.so", "vrn"},
    {"/opt/abc/abc.so", "abc"},
    {"/opt/abc/abcp11.so", "abc"},
    {"/opt/abcdefghijklmnopqrst", "abcdefghijklmno"},  // 20 characters, no '.'
    {"/srv/xtools/vrnplg.so", "vrn"},                  // the folder is not looked at
    {"/usr/bin/vrn", "vrn"},
    {"/usr/bin/x.so", "vrn"},  // nothing left
    {"/opt/NPABCPLG.SO", "ABC"},
    {"/opt/vrnxinfo", "vrn"},
};

TEST(Brand, PrefixFromOwnFileName) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.path);
    BrandInitializeFrom(c.path);
    EXPECT_EQ(Brand().prefix, c.prefix);
  }
}

TEST(Brand, SiblingNamesFollowThePrefix) {
  BrandInitializeFrom("/opt/abc/abc.so");
  BrandInfo b = Brand();
  EXPECT_EQ(b.mainLibrary, "abc.so");
  EXPECT_EQ(b.pkcs11Module, "abcp11.so");
  EXPECT_EQ(b.languageLibrary, "abclang.so");
  EXPECT_EQ(b.cspLibrary, "abccsp.so");
  EXPECT_EQ(b.pluginLibrary, "abcplg.so");
  EXPECT_EQ(b.logonModule, "abcxgina.so");
  EXPECT_EQ(b.hostProgram, "abc");
  EXPECT_EQ(b.adminProgram, "abcxadm");
  EXPECT_EQ(b.configFile, "abc.ini");
  EXPECT_EQ(b.tempPrefix, "~abc");
  EXPECT_EQ(b.configVariable, "configabc");
  EXPECT_EQ(b.mimeTypes, "application/x-abc;text/x-text-to-sign");
  // The derived names give the prefix back.
  for (const std::string& name :
       {b.mainLibrary, b.pkcs11Module, b.cspLibrary, b.pluginLibrary, b.adminProgram}) {
    EXPECT_EQ(BrandDerivePrefix(name), "abc") << name;
  }
}

TEST(Brand, BuiltInTextsWithoutBranding) {
  testsupport::TempTree tree;  // no branding module in the install folder
  BrandInitializeFrom(tree.Path("vrnp11.so"));
  EXPECT_EQ(Brand().productName, "Varnel");
  EXPECT_EQ(Brand().companyName, "Strelmo Group");
  char buffer[32];
  EXPECT_STREQ(BrandGetProductName(buffer), "Varnel");
  EXPECT_STREQ(BrandGetProductName(nullptr), "Varnel");
  EXPECT_EQ(BrandGetBitmap(false), nullptr);
  EXPECT_EQ(BrandGetIcon(true), nullptr);
}

// BrandInitialize finds its own file: the test program, named
// <folder>_test_brand (no 'x', no '.', none of the removed parts), gives the
// first 15 characters of its name, and the sibling names follow it.
TEST(Brand, OwnFileOfTheTestProgram) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string name = std::strrchr(self, '/') + 1;
  ASSERT_EQ(name.find_first_of("xX."), std::string::npos) << name;
  BrandInitialize();
  EXPECT_EQ(Brand().prefix, name.substr(0, 15));
  EXPECT_EQ(Brand().configFile, name.substr(0, 15) + ".ini");
  EXPECT_EQ(Brand().configVariable, "config" + name.substr(0, 15));
}

}  // namespace
