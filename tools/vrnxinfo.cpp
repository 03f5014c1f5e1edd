// Shows what the suite derives on this machine: its brand, sibling names and
// folders.
#include <cstdio>

#include "common/brand.h"
#include "platform/folders.h"

namespace {

void Show(const char* what, const std::string& value) { std::printf("  %-24s %s\n", what, value.c_str()); }

}  // namespace

int main() {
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
  Show("private temporary", platform::PrivateTempFolder(b.prefix));
  return 0;
}
