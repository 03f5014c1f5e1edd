// The administration program vrnxadm.
#include "admin/admin_list.h"
#include "admin/admin_start.h"
#include "admin/admin_view.h"
#include "admin/fileop/fileop_wizard.h"
#include "admin/search/dlg_search_cert.h"
#include "admin/search/search_cert.h"
#include "admin/settings/dlg_settings.h"
#include "admin/xadmin.h"
#include "common/base/host_services.h"
#include "common/signature/signature.h"

// Setup verifies every program it installs and runs.
VRN_SIGNED_FILE_SLOT();

int main(int argc, char** argv) {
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
