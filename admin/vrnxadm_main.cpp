// The administration program vrnxadm.
#include "admin/admin_list.h"
#include "admin/admin_start.h"
#include "admin/admin_view.h"
#include "admin/dlg_settings.h"
#include "admin/xadmin.h"

int main(int argc, char** argv) {
  AdminParts parts;
  parts.makeList = [](QWidget* parent) -> QWidget* { return new CAdminList(*TheAdminApp(), parent); };
  parts.makeView = [](QWidget* parent) -> QWidget* { return new CAdminView(*TheAdminApp(), parent); };
  parts.runSettings = SettingsRun;
  return AdminRun(argc, argv, parts);
}
