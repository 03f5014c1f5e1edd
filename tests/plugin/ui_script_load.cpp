// The test form of the main library: its load hook as shipped plus the
// scripted dialog hook ($VRN_TEST_UI_SCRIPT), so that a browser's control
// in a test container has its PIN typed into the real PIN dialog.
#include "main/ui/ui_script.h"

namespace {

__attribute__((constructor)) void InstallScriptedHook() { UiInstallScriptedHook(); }

}  // namespace
