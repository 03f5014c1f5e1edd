// The administration program as shipped, its file operations included,
// plus the scripted dialog hook ($VRN_TEST_UI_SCRIPT), so that process
// checks walk the file-operation wizard's real pages without a person.
#include "admin/admin_list.h"
#include "admin/admin_start.h"
#include "admin/admin_view.h"
#include "admin/fileop/fileop_wizard.h"
#include "admin/xadmin.h"
#include "main/ui/ui_script.h"

int main(int argc, char** argv) {
  UiInstallScriptedHook();
  AdminParts parts;
  parts.makeList = [](QWidget* parent) -> QWidget* { return new CAdminList(*TheAdminApp(), parent); };
  parts.makeView = [](QWidget* parent) -> QWidget* { return new CAdminView(*TheAdminApp(), parent); };
  parts.runFileOperation = FileOpRun;
  return AdminRun(argc, argv, parts);
}
