// The provider library's load and unload, its signature slot and its
// administration entry. Linked into the deliverable only, so test programs
// that drive the provider's code keep their own brand and trace.
#include <cstring>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/resource.h"
#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "csp/csp_exports.h"
#include "csp/csp_pin.h"
#include "platform/module.h"

VRN_SIGNED_FILE_SLOT();

namespace {

constexpr size_t kVersionSize = 64;

__attribute__((constructor)) void CspProcessAttach() {
  BrandInitialize();
  HelperInitTrace("csp");
  Trace("CSP - Calling application: '%s'", platform::ProgramFilePath().c_str());
  char version[kVersionSize] = {};
  HelperGetFileVersion(platform::OwnFilePath().c_str(), 4, false, true, false, version, sizeof version);
  Trace("CSP - Version %s", version);
  CspInstallPinPrompt();
}

__attribute__((destructor)) void CspProcessDetach() { TraceSetFile(""); }

}  // namespace

// The first of these options decides; registration comes with the
// provider's registration commands (issue 51), and until then none is
// written.
int EntryAdmin(void*, void*, const char* commandLine, int) {
  char value[4] = {};
  const char* line = commandLine != nullptr ? commandLine : "";
  if (HelperGetOption(line, "-install", value, sizeof value)) return -1;
  if (HelperGetOption(line, "-uninstall", value, sizeof value)) return -1;
  return 0;
}
