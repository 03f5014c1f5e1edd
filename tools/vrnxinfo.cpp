// Shows what the suite derives on this machine: its brand, sibling names,
// folders and the configuration as read.
#include <cstdio>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/os.h"
#include "platform/folders.h"

namespace {

// Pads the label to 24 columns so that the values line up; a longer label is printed in full.
void Show(const char* what, const std::string& value) { std::printf("  %-24s %s\n", what, value.c_str()); }

// One file's path, whether it is there, and every key line in file order.
void ShowFile(const char* what, ConfigFile which) {
  // Starts as an empty string, so the line below has terminated text to print even if no path is
  // filled in.
  char path[260] = "";
  bool exists = ConfigExists(which, path, sizeof path);
  std::printf("  %s file %s (%s)\n", what, path, exists ? "exists" : "missing");
  if (!exists) return;
  CConfig config;
  config.OpenOne(false, which);
  std::string section, key, value, shown;
  bool first = true;
  // The loop never changes index itself: EnumEntries gets its address and moves the position on.
  // Any result other than kConfigOk ends the listing.
  for (int32_t index = 0; config.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;) {
    // A heading is printed when the section differs from the previous entry's, so sections in the
    // order a, b, a give three headings. first is needed because shown starts empty and would hide
    // the heading of an unnamed first section.
    if (first || section != shown) std::printf("    [%s]\n", section.c_str());
    std::printf("      %s=%s\n", key.c_str(), value.c_str());
    shown = section;
    first = false;
  }
}

}  // namespace

int main() {
  // Runs before Brand(), whose fields supply the names below and the prefix for the folder
  // lookups.
  BrandInitialize();
  BrandInfo b = Brand();
  std::printf("Brand\n");
  Show("prefix", b.prefix);
  Show("product", b.productName);
  Show("company", b.companyName);
  std::printf("Sibling names\n");
  Show("main library", b.mainLibrary);
  Show("PKCS #11 module", b.pkcs11Module);
  Show("CryptoAPI provider", b.cspLibrary);
  Show("browser plug-in", b.pluginLibrary);
  Show("host program", b.hostProgram);
  Show("administration program", b.adminProgram);
  Show("configuration file", b.configFile);
  Show("temporary-file prefix", b.tempPrefix);
  Show("configuration variable", b.configVariable);
  Show("MIME types", b.mimeTypes);
  std::printf("Folders\n");
  Show("machine configuration", platform::MachineConfigFolder(b.prefix));
  Show("user configuration", platform::UserConfigFolder(b.prefix));
  Show("install (default)", platform::DefaultInstallFolder());
  std::string refused;
  // Two results: the folder to use, empty if there is none, and through refused a folder that was
  // turned down. Both can be shown in one run.
  std::string temporary = platform::PrivateTempFolder(b.prefix, &refused);
  if (!refused.empty()) Show("refused temporary", refused + " is not a private folder of this user");
  Show("private temporary", temporary.empty() ? "none" : temporary);
  std::printf("Configuration as read\n");
  ShowFile("user", ConfigFile::User);
  ShowFile("machine", ConfigFile::Machine);
  char install[kOSPathSize] = "";
  OSGetInstallDirectory(install, sizeof install);
  Show("install folder", install);
  return 0;
}
