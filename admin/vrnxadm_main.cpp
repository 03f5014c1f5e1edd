// The administration program vrnxadm.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin_list.h"
#include "admin/admin_start.h"
#include "admin/admin_view.h"
#include "admin/fileop/fileop_wizard.h"
#include "admin/res/text_ids.h"
#include "admin/search/dlg_search_cert.h"
#include "admin/search/search_cert.h"
#include "admin/settings/dlg_settings.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/host_services.h"
#include "common/base/language.h"
#include "common/signature/signature.h"
#include "platform/folders.h"
#include "platform/process.h"

// Setup verifies every program it installs and runs.
VRN_SIGNED_FILE_SLOT();

namespace {

constexpr int kUsageError = 2;

// The usage in the configured language, the program's name in it.
std::string Usage(const char* program) {
  return TextFillIn(LanguageText(AdminText::kUsage), "%s", {platform::FileNameOf(program)}) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Options that name no command get the usage (the window is no answer to
  // a mistyped option); "--help" asks for it.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    BrandInitialize();
    std::fputs(Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (argc > 1) {
    const std::string line = platform::JoinCommandText(std::vector<std::string>(argv + 1, argv + argc));
    if (!AdminParseCommandLine(line.c_str()).known) {
      BrandInitialize();
      const std::string program(platform::FileNameOf(argv[0]));
      std::fputs(
          (TextFillIn(LanguageText(AdminText::kUnknownCommand), "%s", {program, argv[1]}) + "\n").c_str(),
          stderr);
      std::fputs(Usage(argv[0]).c_str(), stderr);
      return kUsageError;
    }
  }
  // Filter templates ask the program for card serial numbers.
  HostServices services = HostServicesGet();
  services.cardSerial = SearchCardSerial;
  HostServicesInstall(services);
  AdminParts parts;
  parts.makeList = [](QWidget* parent) -> QWidget* { return new CAdminList(*TheAdminApp(), parent); };
  parts.makeView = [](QWidget* parent) -> QWidget* { return new CAdminView(*TheAdminApp(), parent); };
  parts.runSettings = SettingsRun;
  parts.runFileOperation = FileOpRun;
  parts.runCertificateSearch = [](WindowHandle parent) { SearchCertRun(parent); };
  return AdminRun(argc, argv, parts);
}
