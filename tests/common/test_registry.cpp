#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/brand.h"
#include "common/registry.h"
#include "common/trace.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { BrandInitializeFrom("/usr/lib/vrn/vrn.so"); }
  void TearDown() override { TraceSetFile(nullptr); }

  // The value as a text, or "error N".
  static std::string Query(RegistryRoot root, const char* key, const char* name) {
    char buffer[512];
    size_t size = sizeof buffer;
    int32_t result = RegistryQueryValue(root, key, name, buffer, &size);
    if (result != 0) return "error " + std::to_string(result);
    return std::string(buffer, size > 0 ? size - 1 : 0);
  }

  platform::CRegistry store_{"vrn"};
  testsupport::TempTree tree_;
};

TEST_F(RegistryTest, RootFromName) {
  struct {
    const char* name;
    RegistryRoot root;
  } const cases[] = {
      {"HKEY_CLASSES_ROOT\\CLSID", HKEY_CLASSES_ROOT},
      {"HKEY_CURRENT_USER\\Software\\Vrn", HKEY_CURRENT_USER},
      {"hkey_current_user", HKEY_CURRENT_USER},
      {"HKEY_USERS\\.DEFAULT", HKEY_USERS},
      {"HKEY_LOCAL_MACHINE\\Software", HKEY_LOCAL_MACHINE},
      {"HKLM\\Software", HKEY_LOCAL_MACHINE},
      {"HKCU\\Software", HKEY_LOCAL_MACHINE},  // abbreviations are not root names
      {"HKEY_CURRENT", HKEY_CURRENT_USER},     // the shorter text decides the length
      {"-HKEY_CURRENT_USER\\Software", HKEY_LOCAL_MACHINE},
      {"Software", HKEY_LOCAL_MACHINE},
      {"", HKEY_LOCAL_MACHINE},
      {nullptr, HKEY_LOCAL_MACHINE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryRootFromName(c.name), c.root) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST_F(RegistryTest, SetsAreTracedAndStored) {
  std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", 10), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", "Path", "C:\\x"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", nullptr, "default"), 0);
  std::string lines = ReadFile(trace);
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Count'=10\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Path'=C:\\x\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\'=default\n"), std::string::npos) << lines;

  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(store_.QueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegDword);
  EXPECT_EQ(data, (std::vector<uint8_t>{10, 0, 0, 0}));
  ASSERT_EQ(store_.QueryValue(HKEY_CURRENT_USER, "Software\\Vrn", "Path", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegSz);
  EXPECT_EQ(data, (std::vector<uint8_t>{'C', ':', '\\', 'x', 0}));
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn", ""), "default");
}

TEST_F(RegistryTest, QueryFollowsTheBufferSize) {
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", "abcd"), 0);
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", 0x01020304), 0);
  size_t size = 0;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  char buffer[8] = "zzzzzzz";
  size = 4;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size),
            platform::kRegistryMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  size = 5;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size), 0);
  EXPECT_STREQ(buffer, "abcd");
  uint32_t number = 0;
  size = sizeof number;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", &number, &size), 0);
  EXPECT_EQ(number, 0x01020304u);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Missing"), "error 2");
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Missing", "Text"), "error 2");
  // A stored text without its NUL still comes back terminated.
  const uint8_t bare[] = {'h', 'i'};
  ASSERT_EQ(store_.SetValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare", platform::kRegSz, bare), 0);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare"), "hi");
}

TEST_F(RegistryTest, ExpandableTextsAreExpanded) {
  setenv("VRN_REG_TEST", "value", 1);
  unsetenv("VRN_REG_UNSET");
  std::string home = tree_.Path("home");
  struct {
    const char* stored;
    std::string expanded;
  } const cases[] = {
      {"%HOME%/x", home + "/x"},
      {"%VRN_REG_TEST%%VRN_REG_TEST%", "valuevalue"},
      {"a %VRN_REG_UNSET% b", "a %VRN_REG_UNSET% b"},
      {"100% %VRN_REG_TEST%", "100% value"},
      {"50%", "50%"},
      {"%%", "%%"},
  };
  for (const auto& c : cases) {
    std::string stored = c.stored;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored.c_str()), stored.size() + 1);
    ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, "Env", "e"), c.expanded) << c.stored;
  }
  // The needed size covers the expansion; a buffer that holds only the
  // stored text gets the stored text.
  const char stored[] = "%VRN_REG_TEST%%VRN_REG_TEST%%VRN_REG_TEST%";  // 42 characters
  setenv("VRN_REG_TEST", std::string(20, 'v').c_str(), 1);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored), sizeof stored);
  ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
  size_t size = 0;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", nullptr, &size), 0);
  EXPECT_EQ(size, 61u);
  char buffer[61];
  size = sizeof stored;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_STREQ(buffer, stored);
  EXPECT_EQ(size, sizeof stored);
  size = sizeof buffer;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer), std::string(60, 'v'));
  unsetenv("VRN_REG_TEST");
}

TEST_F(RegistryTest, DeleteRemovesAValueOrTheLastKey) {
  for (const char* key : {"Software\\Vrn", "Software\\Vrn\\Sub", "Software\\Vrn\\Sub\\Deeper", "Top"}) {
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, "v", key), 0);
  }
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 0);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), "error 2");
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 2);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Top", "v"), 0);

  // A path without '\' deletes nothing.
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, "Software", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 0);
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, ("Software\\" + std::string(250, 'k')).c_str(), nullptr), 0);

  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub\\Deeper"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn"), 0);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 2);
  // Deleting never creates the key it names.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Gone\\Key", "v"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Gone"), 2);
}

}  // namespace
