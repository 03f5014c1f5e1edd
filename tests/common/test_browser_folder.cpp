// Browser install folders as the registry names them.
#include <gtest/gtest.h>

#include <string>

#include "common/base/browser_folder.h"
#include "common/base/registry_helpers.h"
#include "tests/support/support.h"

namespace {

// The lookup takes two steps: CurrentVersion under the browser's key, then Install Directory under
// that version's Main key. The version text is used whole as a key name, blank and parentheses
// included.
TEST(BrowserFolder, TheInstallDirectoryOfTheCurrentVersionWithASeparatorAtItsEnd) {
  testsupport::TempTree tree;
  const char* firefox = "SOFTWARE\\Mozilla\\Mozilla Firefox";
  const char* mozilla = "SOFTWARE\\mozilla.org\\Mozilla";
  const char* netscape = "SOFTWARE\\Netscape\\Netscape";
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, firefox, "CurrentVersion", "115.0 (en-US)"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (en-US)\\Main",
                              "Install Directory", "/opt/fire fox"),
            0);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, mozilla, "CurrentVersion", "1.7"), 0);
  // The backslash at the end must come back as one '/', while the Firefox folder above, stored
  // without a separator, gets a '/' added.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\mozilla.org\\Mozilla\\1.7\\Main",
                              "Install Directory", "/opt/mozilla\\"),
            0);
  // A version without its Main key, and one whose folder is empty.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, netscape, "CurrentVersion", "7.2"), 0);
  ASSERT_EQ(
      RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Browser", "CurrentVersion", "8"),
      0);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Netscape\\Netscape Browser\\8\\Main",
                              "Install Directory", ""),
            0);
  // Kinds 1 and 2 fail on the incomplete Netscape entries, so an empty folder counts as not found.
  struct Case {
    int kind;
    bool found;
    std::string folder;
  } cases[] = {{4, true, "/opt/fire fox/"},
               {3, true, "/opt/mozilla/"},
               {1, false, ""},
               {2, false, ""},
               {0, false, ""},
               {5, false, ""},
               {-1, false, ""}};
  for (const Case& c : cases) {
    // The old text shows that a failed lookup empties the buffer instead of leaving it alone.
    char folder[kBrowserFolderSize] = "stale";
    EXPECT_EQ(GetBrowserInstallDir(c.kind, folder), c.found) << c.kind;
    EXPECT_EQ(std::string(folder), c.folder) << c.kind;
  }
  EXPECT_STREQ(BrowserRegistryKey(4), firefox);
  // An unknown kind gives an empty string, not null.
  EXPECT_STREQ(BrowserRegistryKey(9), "");
}

}  // namespace
